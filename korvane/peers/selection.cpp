/*
 * Picks and checks the scheduling services a request is served by. validateScheduler and
 * identifyCaller turn a token into a user id, either through a named service's auth endpoint or
 * locally through user management. findSchedulerByNetwork and chooseScheduler walk the active
 * services, read afresh, and ask each one for its network counts through queryNetworks. Each
 * public step runs trapped, so a raised failure answers as a refusal of code 500, and a walk whose
 * caller has gone answers "context canceled". chooseScheduler stores its pick as the user's
 * binding, and later calls answer with that binding first.
 */
#include "korvane/peers/selection.h"

#include <charconv>
#include <limits>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "guardo/guardo.h"
#include "guardo/trap.h"
#include "korvane/handles.h"
#include "korvane/peers/b2s.h"
#include "korvane/peers/hub_token.h"
#include "korvane/peers/schedulers.h"
#include "scribo/scribo.h"
#include "sqlino/sqlino.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Outcome<T> accept(T value) {
  Outcome<T> out;
  out.value = std::move(value);
  return out;
}

template <class T>
Outcome<T> refuse(int code, std::string text) {
  Outcome<T> out;
  out.refused = Refusal{code, std::move(text)};
  return out;
}

// What a trapped step answers: a refusal of code 500 with the failure's text.
template <class T>
Outcome<T> failed(const base::Error& err) {
  return refuse<T>(500, err->Error());
}

// What a step answers once its caller has gone.
template <class T>
Outcome<T> abandoned() {
  return refuse<T>(500, "context canceled");
}

// The address of the service whose host and port a query read.
std::string addrOf(std::string host, int64_t port) { return scheduler{"", std::move(host), port}.Addr(); }

// The count reply as the service's record: no data and absent members count 0; a reply of
// another shape is that service's failure, not the whole walk's.
base::Error readCounts(const std::string& addr, const Json& data, int64_t& total, int64_t& count) {
  // Both outputs start at 0, so {"total": 7} reads as total 7 and count 0.
  total = count = 0;
  if (data.is_null()) return nullptr;
  if (!data.is_object())
    return base::NewError(base::Sprintf("network counts of %s are not an object: %s", {addr, base::json::Marshal(data, {.escape_html = false})}));
  for (auto [key, out] : {std::pair{"total", &total}, std::pair{"count", &count}}) {
    if (!data.contains(key) || data[key].is_null()) continue;
    const Json& v = data[key];
    // Only integers pass: a float, a text or an unsigned value above the signed 64-bit maximum is
    // this service's failure, not a wrapped number.
    if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))) {
      *out = v.get<int64_t>();
      continue;
    }
    return base::NewError(base::Sprintf("network counts of %s: '%s' is not an integer: %s", {addr, key, base::json::Marshal(v, {.escape_html = false})}));
  }
  return nullptr;
}

// Asks one service for its network counts; false when the login or the query fails, logged
// unless the caller has gone (the call was cut short, the service did nothing wrong).
bool queryNetworks(const PeerCaller& caller, const std::string& token, const std::string& addr,
                   const char* key, const std::string& value, int64_t& total, int64_t& count) {
  std::string stoken;
  base::Error lerr;
  // A login reply without a token is raised; it fails this service only, logged as a refusal is.
  guardo::Catch([&] { std::tie(stoken, lerr) = b2sLogin(caller, token, addr); },
                [&](base::Error raised) {
                  // A raised login failure replaces lerr, and the empty error returned stops it
                  // from spreading, so it counts like a refused login.
                  if (raised) lerr = raised;
                  return base::Error();
                });
  if (lerr) {
    if (!caller.Gone()) svcLog("b2s login failed", "error", lerr->Error());
    return false;
  }
  base::http::Values q;
  q.Add("t", stoken);
  q.Add(key, value);
  Json data;
  base::Error err = b2sGet(caller, addr, "/api/net/query", q, data);
  // The counts are read only when the GET succeeded; either failure skips this service in the
  // walk.
  if (!err) err = readCounts(addr, data, total, count);
  if (err) {
    if (!caller.Gone()) svcLog("b2s get networks failed", "error", err->Error());
    return false;
  }
  return true;
}

}  // namespace

Outcome<uint64_t> validateScheduler(const PeerCaller& caller, const std::string& ident, const std::string& token,
                                    const basilo::Localizer& ll) {
  return guardo::Trapped([&]() -> Outcome<uint64_t> {
    std::string host;
    int64_t port = 0;
    // An ident with no row, whatever its status, is refused with 403 before any call is made.
    if (!sqlino::Scan(db->QueryRow("SELECT host,port FROM scheduler WHERE ident=?", {ident}), host, port))
      return refuse<uint64_t>(403, ll("unknown_id", ident));
    const std::string addr = addrOf(std::move(host), port);
    scribo::Dbg("validateScheduler: {{addr}}", "addr", addr);
    base::http::Values q;
    q.Add("t", token);
    Json data;
    if (base::Error err = b2sGet(caller, addr, "/api/auth", q, data)) {
      // When the auth call fails for a caller who has gone, the answer is "context canceled";
      // otherwise the error is raised and, once trapped, answers 500 with its text.
      if (caller.Gone()) return abandoned<uint64_t>();
      guardo::Assert(err);
    }
    std::string text;
    if (data.is_object()) {
      // Keys are matched case-insensitively, so "UID" or "Uid" count too; a later matching key
      // overrides an earlier one, and a uid that is not a text is ignored.
      for (const auto& [k, v] : data.items()) {
        std::string low = k;
        for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (low == "uid" && v.is_string()) text = v.get<std::string>();
      }
    }
    uint64_t uid = 0;
    // The uid must be all decimal digits within uint64: "42" gives 42, while "", "42x" or "-1" are
    // raised as an invalid uid.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size())
      guardo::Raise("invalid uid '" + text + "' from scheduler " + ident);
    return accept(uid);
  }, failed<uint64_t>);
}

Outcome<std::optional<std::string>> findSchedulerByNetwork(const PeerCaller& caller, const std::string& network,
                                                           const basilo::Localizer& ll) {
  using Found = std::optional<std::string>;
  return guardo::Trapped([&]() -> Outcome<Found> {
    // Read afresh from the database rather than from the snapshot, so a service added since the
    // last reload is asked too.
    const SchedulerList services = activeSchedulers(*db);
    if (services.empty()) return refuse<Found>(404, ll("no_scheduler"));
    const auto token = bToken();
    for (const auto& s : services) {
      if (caller.Gone()) return abandoned<Found>();
      int64_t total = 0, count = 0;
      // A service that fails its login or query is skipped; the first service whose count is
      // positive wins, in database order.
      if (!queryNetworks(caller, *token, s.Addr(), "net", network, total, count)) continue;
      if (count > 0) return accept<Found>(s.Addr());
    }
    if (caller.Gone()) return abandoned<Found>();
    // When no service holds the network, the answer is the default Outcome, with no refusal.
    return {};
  }, failed<Found>);
}

Outcome<std::string> chooseScheduler(const PeerCaller& caller, const std::string& token, uint64_t uid,
                                     const basilo::Localizer& ll) {
  return guardo::Trapped([&]() -> Outcome<std::string> {
    std::string host;
    int64_t port = 0;
    // A binding answers whatever the bound service's status: a user stays with its service.
    if (sqlino::Scan(db->QueryRow("SELECT s.host, s.port FROM user_sche u JOIN scheduler s ON s.ident = u.ident "
                                  "WHERE u.user_id = ?",
                                  {uid}),
                     host, port))
      return accept(addrOf(std::move(host), port));

    const SchedulerList services = activeSchedulers(*db);
    if (services.empty()) return refuse<std::string>(404, ll("no_scheduler"));
    const scheduler* chosen = nullptr;
    const scheduler* best = nullptr;
    int64_t best_total = std::numeric_limits<uint32_t>::max();
    for (const auto& s : services) {
      if (caller.Gone()) return abandoned<std::string>();
      int64_t total = 0, count = 0;
      // The owner query uses the caller's token, whereas findSchedulerByNetwork uses the hub
      // token.
      if (!queryNetworks(caller, token, s.Addr(), "owner", std::to_string(uid), total, count)) continue;
      if (count > 0) {
        chosen = &s;
        break;
      }
      // When no service already holds the user's networks, the smallest total wins; strict < keeps
      // the earlier service on a tie, so totals 5, 3, 3 pick the second.
      if (total < best_total) {
        best_total = total;
        best = &s;
      }
    }
    // A walk cut short would bind the user for good to whichever service answered before.
    if (caller.Gone()) return abandoned<std::string>();
    if (!chosen) chosen = best;
    // If every service failed, none was chosen, and the raised failure answers 500.
    if (!chosen) guardo::Raise("获取scheduler信息失败");
    // REPLACE rewrites any earlier binding for uid, so the next call for this user takes the
    // binding path above.
    sqlino::Exec(*db, "REPLACE INTO user_sche (user_id, ident) VALUE (?,?)", {uid, chosen->Ident});
    return accept(chosen->Addr());
  }, failed<std::string>);
}

Outcome<uint64_t> identifyCaller(const PeerCaller& caller, const std::string& sched, const std::string& token,
                                 const basilo::Localizer& ll) {
  // A non-empty sched means that service checks the token; otherwise user management checks it,
  // and its failure is refused with 401.
  if (!sched.empty()) return validateScheduler(caller, sched, token, ll);
  usermgr::TokenInfo ti = usermgr::CheckToken(token);
  if (ti.err) return refuse<uint64_t>(401, ti.err->Error());
  return accept(ti.uid);
}

std::pair<userLevel, base::Error> checkLevel(uint64_t uid) {
  // The level is read for the account that AccountOf maps uid to, and lv carries that account's
  // ID.
  const uint64_t id = usermgr::AccountOf(uid);
  usermgr::UserPtr u = usermgr::LoadUser(id);
  if (!u) return {{}, base::NewError(base::Sprintf("unknown user %v", {base::Value(id)}))};
  // Levels: 0 for an administrator whose login is in superUsers, 1 for other administrators, and 2
  // for everyone else.
  userLevel lv{u->ID, 2};
  if (u->Role.Is(basilo::RoleAdmin)) lv.level = superUsers.contains(u->Login) ? 0 : 1;
  return {lv, nullptr};
}

}  // namespace korvane
