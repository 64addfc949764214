/*
 * Answers the questions the scheduler-facing endpoints share: whom a scheduling service vouches
 * for, which active service holds a network, which service a user is bound to, and at what level
 * an account stands. The active services are read from the scheduler table on each call and asked
 * one by one over b2s, each with a login of its own; a service whose login or reply fails is
 * logged and skipped. Each reply-returning step runs under trapped, so a raised failure becomes
 * code 500 with its text.
 */
#include "korvane/selection.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "guardo/guardo.h"
#include "korvane/b2s.h"
#include "korvane/conf.h"
#include "korvane/schedulers.h"
#include "restiva/trace.h"
#include "scribo/scribo.h"
#include "sqlino/sqlino.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;
using restiva::internal::FinalReply;

// Bits 0 to 39: uid (5<<40)|7 masks to account 7.
constexpr uint64_t kIdMask = (uint64_t(1) << 40) - 1;

// Runs body under a trap: a failure becomes a reply of code 500 with its text.
template <class Body>
ReplyPtr trapped(Body&& body) {
  // Stays null unless body completes; on a trapped failure the 500 reply is returned instead.
  ReplyPtr out;
  base::Error err = guardo::Catch([&] { out = body(); });
  if (err) return FinalReply(500, false, err->Error());
  return out;
}

struct service {
  std::string ident;
  std::string addr;
};

std::vector<service> activeServices() {
  std::vector<service> out;
  sqlino::Rows rows = db->Query("SELECT ident, host, port FROM scheduler WHERE status=0");
  while (rows.Next()) {
    const auto& c = rows.Current();
    scheduler s{c.at(0).value_or(""), c.at(1).value_or(""), 0};
    const std::string port = c.at(2).value_or("");
    // A port cell without leading digits leaves Port at 0.
    std::from_chars(port.data(), port.data() + port.size(), s.Port);
    out.push_back({s.Ident, s.Addr()});
  }
  return out;
}

// The count reply as the service's record: no data and absent members count 0; a reply of
// another shape is that service's failure, not the whole walk's.
base::Error readCounts(const std::string& addr, const Json& data, int64_t& total, int64_t& count) {
  // Cleared first, so a null reply or an absent or null member counts 0.
  total = count = 0;
  if (data.is_null()) return nullptr;
  if (!data.is_object())
    return base::NewError(base::Sprintf("network counts of %s are not an object: %s", {addr, base::json::Marshal(data, {.escape_html = false})}));
  for (auto [key, out] : {std::pair{"total", &total}, std::pair{"count", &count}}) {
    if (!data.contains(key) || data[key].is_null()) continue;
    const Json& v = data[key];
    // Only integers that fit int64 pass: 5 and -1 do, while 2^63 and 3.0 fail.
    if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))) {
      *out = v.get<int64_t>();
      continue;
    }
    return base::NewError(base::Sprintf("network counts of %s: '%s' is not an integer: %s", {addr, key, base::json::Marshal(v, {.escape_html = false})}));
  }
  return nullptr;
}

// Asks one service for its network counts; false (logged) when the login or the query fails.
bool queryNetworks(const std::string& traceparent, const std::string& token, const std::string& addr,
                   const char* key, const std::string& value, int64_t& total, int64_t& count) {
  // Each service gets its own login with the given token; the service token it returns is the t
  // parameter of the query.
  auto [stoken, lerr] = b2sLogin(traceparent, token, addr);
  if (lerr) {
    svcLog("b2s login failed", "error", lerr->Error());
    return false;
  }
  base::http::Values q;
  q.Add("t", stoken);
  q.Add(key, value);
  Json data;
  base::Error err = b2sGet(traceparent, addr, "/api/net/query", q, data);
  if (!err) err = readCounts(addr, data, total, count);
  if (err) {
    svcLog("b2s get networks failed", "error", err->Error());
    return false;
  }
  return true;
}

}  // namespace

std::string traceparentOf(const base::http::Request& r) {
  const restiva::TraceContext* tc = restiva::GetTraceContext(r);
  return tc ? tc->Traceparent() : "";
}

ReplyPtr validateScheduler(const std::string& traceparent, const std::string& ident, const std::string& token,
                           const basilo::Localizer& ll) {
  return trapped([&]() -> ReplyPtr {
    std::string host;
    int64_t port = 0;
    if (!sqlino::Scan(db->QueryRow("SELECT host,port FROM scheduler WHERE ident=?", {ident}), host, port))
      return FinalReply(403, false, ll("unknown_id", ident));
    const std::string addr = host + ":" + std::to_string(port);
    scribo::Dbg("validateScheduler: {{addr}}", "addr", addr);
    base::http::Values q;
    q.Add("t", token);
    Json data;
    // A failed call is raised, so the trap answers 500 with its text.
    guardo::Assert(b2sGet(traceparent, addr, "/api/auth", q, data));
    std::string text;
    if (data.is_object()) {
      // Keys match "uid" case-insensitively and the last match wins; a numeric or absent value
      // leaves text empty.
      for (const auto& [k, v] : data.items()) {
        std::string low = k;
        for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (low == "uid" && v.is_string()) text = v.get<std::string>();
      }
    }
    uint64_t uid = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // The whole text must be decimal digits: "42" gives 42, while "", "42a" or "-1" are raised.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size())
      guardo::Raise("invalid uid '" + text + "' from scheduler " + ident);
    return restiva::internal::Reply::Make(200, false)->WithData(Json(uid));
  });
}

ReplyPtr findSchedulerByNetwork(const std::string& traceparent, const std::string& network,
                                const basilo::Localizer& ll) {
  return trapped([&]() -> ReplyPtr {
    const auto services = activeServices();
    if (services.empty()) return FinalReply(404, false, ll("no_scheduler"));
    // One token snapshot serves the whole walk, so a renewal during it does not mix tokens.
    const auto token = bToken();
    for (const auto& s : services) {
      int64_t total = 0, count = 0;
      if (!queryNetworks(traceparent, *token, s.addr, "net", network, total, count)) continue;
      // The first service in query order reporting a count above 0 wins; services whose query
      // failed are skipped.
      if (count > 0) return restiva::internal::Reply::Make(200, false)->WithData(Json(s.addr));
    }
    return restiva::internal::Reply::Make(200, false);
  });
}

ReplyPtr chooseScheduler(const std::string& traceparent, const std::string& token, uint64_t uid,
                         const basilo::Localizer& ll) {
  return trapped([&]() -> ReplyPtr {
    std::string host;
    int64_t port = 0;
    // A binding answers whatever the bound service's status: a user stays with its service.
    if (sqlino::Scan(db->QueryRow("SELECT s.host, s.port FROM user_sche u JOIN scheduler s ON s.ident = u.ident "
                                  "WHERE u.user_id = ?",
                                  {uid}),
                     host, port))
      return restiva::internal::Reply::Make(200, false)->WithData(Json(host + ":" + std::to_string(port)));

    // Reached only without a binding; this list holds active services only.
    const auto services = activeServices();
    if (services.empty()) return FinalReply(404, false, ll("no_scheduler"));
    const service* chosen = nullptr;
    const service* best = nullptr;
    // Starts at the uint32 maximum, so a service reporting a total at or above it never becomes
    // best; ties keep the earlier service.
    int64_t best_total = std::numeric_limits<uint32_t>::max();
    for (const auto& s : services) {
      int64_t total = 0, count = 0;
      if (!queryNetworks(traceparent, token, s.addr, "owner", std::to_string(uid), total, count)) continue;
      // A service already holding the user's networks wins outright and ends the walk.
      if (count > 0) {
        chosen = &s;
        break;
      }
      if (total < best_total) {
        best_total = total;
        best = &s;
      }
    }
    if (!chosen) chosen = best;
    // Reached when no query succeeded or every total was at least the starting bound.
    if (!chosen) guardo::Raise("获取scheduler信息失败");
    // REPLACE overwrites any earlier binding of uid, so the next call answers from the binding.
    sqlino::Exec(*db, "REPLACE INTO user_sche (user_id, ident) VALUE (?,?)", {uid, chosen->ident});
    return restiva::internal::Reply::Make(200, false)->WithData(Json(chosen->addr));
  });
}

std::pair<ReplyPtr, uint64_t> identifyCaller(const std::string& traceparent, const std::string& sched,
                                             const std::string& token, const basilo::Localizer& ll) {
  if (!sched.empty()) {
    ReplyPtr res = validateScheduler(traceparent, sched, token, ll);
    // A refusal from validateScheduler (403 or 500) is passed on as it is, with uid 0.
    if (res->Code != 200) return {res, 0};
    // A 200 from validateScheduler always carries the uid as JSON data.
    return {nullptr, std::get<Json>(res->Data).get<uint64_t>()};
  }
  usermgr::TokenInfo ti = usermgr::CheckToken(token);
  // Without sched the token must be one usermgr accepts; its error text becomes the 401.
  if (ti.err) return {FinalReply(401, false, ti.err->Error()), 0};
  return {nullptr, ti.uid};
}

std::pair<userLevel, base::Error> checkLevel(uint64_t uid) {
  const uint64_t id = uid & kIdMask;
  usermgr::UserPtr u = usermgr::LoadUser(id);
  if (!u) return {{}, base::NewError(base::Sprintf("unknown user %v", {base::Value(id)}))};
  userLevel lv{u->ID, 2};
  // Only administrators rise above level 2: 0 when the login is in superUsers, else 1.
  if (u->Role.Is(basilo::RoleAdmin)) lv.level = superUsers.contains(u->Login) ? 0 : 1;
  return {lv, nullptr};
}

}  // namespace korvane
