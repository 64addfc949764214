#include "tests/fakes/b2s.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/timefmt.h"
#include "base/http/io.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/json.h"

namespace fakes {
namespace {

// code is always present; data is left out when null and mesg when empty.
std::string Envelope(int code, const Json& data, std::string_view mesg = {}) {
  Json env = Json::object();
  env["code"] = code;
  if (!data.is_null()) env["data"] = data;
  if (!mesg.empty()) env["mesg"] = std::string(mesg);
  return base::json::MarshalIndent(env, {.trailing_newline = true});
}

// Wall-clock seconds, so sample data and traffic times move with the real clock.
int64_t NowSec() { return static_cast<int64_t>(std::time(nullptr)); }

std::string DayText(std::time_t t) { return base::FormatLocal(t, "%Y-%m-%d"); }

std::string DateTimeText(std::time_t t) { return base::FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

// Noon of a "YYYY-MM-DD" day, local time; -1 when it does not parse.
std::time_t NoonOf(const std::string& day) {
  std::tm tm{};
  // tm_isdst = -1 lets mktime decide daylight saving. Noon keeps whole-day steps of 86400 s on the
  // intended calendar day across an hour's shift.
  if (!strptime(day.c_str(), "%Y-%m-%d", &tm)) return -1;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The whole text must be a number: "12" gives 12, while "12x", "" or an out-of-range value give
// dflt.
int64_t ToInt(const std::string& s, int64_t dflt) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(s, &used);
    return used == s.size() ? v : dflt;
  } catch (...) {
    return dflt;
  }
}

// Zero or empty fields mean the switch is off; Serve checks them in the order failure, refusal,
// answer.
struct Switches {
  std::chrono::milliseconds delay{0};
  int failure = 0;
  int refusal = 0;
  std::string mesg;
  std::optional<Json> answer;
};

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string disposition;
  std::string body;
  // With blob at 0 or more, that many 'x' bytes are streamed and body is ignored.
  int64_t blob = -1;  // streamed bytes instead of body
};

Answer Ok(const Json& data) { return {200, "application/json", "", Envelope(200, data)}; }
// The refusal code travels in the envelope while the HTTP status stays 200.
Answer Refuse(int code, std::string_view mesg) { return {200, "application/json", "", Envelope(code, nullptr, mesg)}; }

}  // namespace

B2SData SampleB2SData(int first_id, int networks, std::vector<int64_t> owners, std::string today) {
  B2SData d;
  // An empty owner list means every network belongs to owner 1; otherwise owners are dealt
  // round-robin.
  if (owners.empty()) owners = {1};
  const int64_t now = NowSec();
  static const char* kVersions[] = {"1.2.0", "1.3.1", "-", "2.0.4"};
  static const char* kStates[] = {"1", "1", "0", "-1"};
  for (int i = 0; i < networks; ++i) {
    const int id = first_id + i;
    B2SNetwork n;
    n.name = "B:" + std::to_string(id);
    n.title = "项目" + std::to_string(id);
    n.owner = owners[static_cast<size_t>(i) % owners.size()];
    // Example: i = 0 gives 3600 s and i = 1 gives 7261 s.
    n.uptime = 3600LL * (i + 1) + 61 * i;
    n.lastrpt = now - 30 * i;
    // updated is in milliseconds, one second apart per network, so netstat's cursor order follows
    // the index.
    n.updated = (now - 600 + i) * 1000;
    n.stats = Json{{"version", kVersions[i % 4]}, {"uptime", n.uptime}, {"online", 3 - i % 3},
                   {"offline", i % 3},          {"disable", i % 2},   {"short_off_cnt", i},
                   {"long_off_cnt", i / 2}};
    d.networks.push_back(n);
    // Four nodes per network: node 1 is the root (parent 0), nodes 2 and 3 hang under it, and node
    // 4 is a waif (parent -1) with online "-".
    for (int k = 1; k <= 4; ++k) {
      B2SNode node;
      node.serial = "SN" + std::to_string(id) + "-" + std::to_string(k);
      node.network = n.name;
      node.node_no = k;
      node.parent = k == 1 ? 0 : (k == 4 ? -1 : 1);
      node.node_type = k == 1 ? "0" : "1";
      node.ip_type = k % 2 ? "0" : "1";
      node.online = k == 4 ? "-" : kStates[(i + k) % 4];
      node.created = DateTimeText(static_cast<std::time_t>(now - 86400LL * (10 + k)));
      node.ap_uptime = 7200 + 60 * k;
      node.packet_loss = k - 1;
      node.mcu_uptime = 9000 + 30 * k;
      for (int h = 0; h < 3; ++h) {
        const int64_t t = (now - 3600LL * (3 - h)) * 1000 + 123;
        node.stats_hist.push_back(Json{{"stat", kStates[h % 4]}, {"created", t}, {"updated", t + 60000}});
      }
      d.nodes.push_back(node);
    }
  }
  // Without a date the days count back from the current moment, not from noon.
  std::time_t base = today.empty() ? static_cast<std::time_t>(now) : NoonOf(today);
  if (base < 0) throw std::invalid_argument("SampleB2SData: today is no date: " + today);
  for (int back = 30; back >= 1; --back) {
    const int k = 31 - back;
    // Thirty days, oldest first; the first, k = 1, gets counts 1, 3 and 5.
    d.days.push_back({DayText(base - 86400LL * back), k % 4, (k * 3) % 7, (k * 5) % 11});
  }
  return d;
}

struct FakeB2S::Impl {
  std::string ident;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  B2SData data;
  // Caps each /api/hub/netstat page.
  size_t page_size = 1000;
  std::string login_token;  // when set, the only token /api/login accepts
  // Filled by IssueUserToken and checked by /api/auth.
  std::map<std::string, uint64_t> user_tokens;
  // Every token /api/login issued; /api/net/query accepts only these.
  std::vector<std::string> login_tokens;
  std::vector<B2SCall> calls;
  // Keyed by path; the "" entry applies to any path that has none of its own.
  std::map<std::string, Switches> switches;
  bool stopping = false;
  // One counter for login and user tokens, so no two tokens of one fake share a number.
  int64_t issued = 0;
  std::unique_ptr<base::http::Server> server;

  Switches SwitchFor(const std::string& path) {
    auto it = switches.find(path);
    if (it == switches.end()) it = switches.find("");
    // Returned as a copy so Serve can act on it after releasing the lock.
    return it == switches.end() ? Switches{} : it->second;
  }

  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    // Recorded before any switch applies, so delayed, failed and refused calls are counted too.
    B2SCall call{r.method, r.url.path, r.url.raw_query, r.Query(), r.header, {}};
    (void)base::http::ReadAll(r.Body(), call.body);
    Switches sw;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      sw = SwitchFor(call.path);
    }
    // Wakes WaitFor callers waiting for this call.
    cv.notify_all();
    if (sw.delay.count() > 0) {
      std::unique_lock lock(mu);
      // Stopping ends the delay early, and the handler returns without writing an answer.
      if (cv.wait_for(lock, sw.delay, [&] { return stopping; })) return;
    }
    Answer a;
    if (sw.failure) {
      a = {sw.failure, "text/plain; charset=utf-8", "", "fake failure\n"};
    } else if (sw.refusal) {
      a = Refuse(sw.refusal, sw.mesg);
    } else if (sw.answer) {
      a = Ok(*sw.answer);
    } else {
      std::lock_guard lock(mu);
      // Route reads and changes the shared data and token lists, so it runs under the lock.
      a = Route(call);
    }
    w.Header().Set("Content-Type", a.content_type);
    if (!a.disposition.empty()) w.Header().Set("Content-Disposition", a.disposition);
    w.WriteHeader(a.status);
    if (a.blob < 0) {
      (void)w.Write(a.body);
      return;
    }
    const std::string piece(64 * 1024, 'x');
    for (int64_t left = a.blob; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
      // A failed write, such as a closed connection, ends the stream early.
      if (w.Write(std::string_view(piece).substr(0, n))) return;
      left -= static_cast<int64_t>(n);
    }
  }

  // Deleted networks are invisible to lookups by name.
  const B2SNetwork* FindNet(const std::string& name) const {
    for (const auto& n : data.networks)
      if (n.name == name && !n.deleted) return &n;
    return nullptr;
  }
  const B2SNode* FindNode(const std::string& serial) const {
    for (const auto& n : data.nodes)
      if (n.serial == serial) return &n;
    return nullptr;
  }

  // Recursive: children are nodes of the same network whose parent is this node's number. Node 1
  // gathers nodes 2 and 3, while a waif with parent -1 is never anyone's child.
  Json NodeTree(const B2SNode& n) const {
    Json j{{"props",
            {{"ip_type", n.ip_type}, {"node_name", "节点" + n.serial}, {"node_type", n.node_type},
             {"online", n.online}, {"worktime", "3h"}}},
           {"serial", n.serial},
           {"node_no", n.node_no},
           {"parent", n.parent}};
    Json kids = Json::array();
    for (const auto& c : data.nodes)
      if (c.network == n.network && c.parent == n.node_no && c.node_no != n.node_no) kids.push_back(NodeTree(c));
    if (!kids.empty()) j["children"] = kids;
    return j;
  }

  static Json StatsPage(const Json& list, const Json& header) {
    return Json{{"list", list}, {"header", header}, {"total", list.size()}};
  }

  Answer Route(const B2SCall& c) {
    const auto& q = c.query;
    const std::string t = q.Get("t");
    if (c.path == "/api/login") {
      if (t.empty()) return Refuse(401, "missing token");
      // With no fixed login token set, any non-empty token logs in.
      if (!login_token.empty() && t != login_token) return Refuse(401, "invalid token");
      std::string tok = ident + "-login-" + std::to_string(++issued);
      login_tokens.push_back(tok);
      return Ok(Json{{"token", tok}});
    }
    if (c.path == "/api/auth") {
      auto it = user_tokens.find(t);
      if (it == user_tokens.end()) return Refuse(401, "invalid token");
      // The uid is sent as a string.
      return Ok(Json{{"uid", std::to_string(it->second)}});
    }
    if (c.path == "/api/net/query") {
      if (std::find(login_tokens.begin(), login_tokens.end(), t) == login_tokens.end())
        return Refuse(401, "invalid token");
      int64_t total = 0, count = 0;
      // With an owner parameter, count matches that owner (an unparsable one becomes -1);
      // otherwise it matches the network named by net. total counts every network that is not
      // deleted.
      const bool by_owner = q.Has("owner");
      const int64_t owner = ToInt(q.Get("owner"), -1);
      for (const auto& n : data.networks) {
        if (n.deleted) continue;
        ++total;
        if (by_owner ? n.owner == owner : n.name == q.Get("net")) ++count;
      }
      return Ok(Json{{"total", total}, {"count", count}});
    }
    // Unknown paths outside /api/hub/ get a real HTTP 404 instead of an envelope.
    if (!c.path.starts_with("/api/hub/")) return {404, "text/plain; charset=utf-8", "", "404 page not found\n"};
    // Hub calls need some token but accept any non-empty one.
    if (t.empty()) return Refuse(401, "missing token");

    if (c.path == "/api/hub/netstat") {
      std::vector<const B2SNetwork*> after;
      const int64_t cu = ToInt(q.Get("updated"), 0);
      const std::string cn = q.Get("name");
      for (const auto& n : data.networks)
        if (n.updated > cu || (n.updated == cu && n.name > cn)) after.push_back(&n);
      std::sort(after.begin(), after.end(), [](auto* a, auto* b) {
        return a->updated != b->updated ? a->updated < b->updated : a->name < b->name;
      });
      Json list = Json::array();
      for (size_t i = 0; i < after.size() && i < page_size; ++i) {
        const auto& n = *after[i];
        // stats is sent as JSON text: a string is passed as is, anything else is marshalled.
        list.push_back(Json{{"name", n.name}, {"title", n.title}, {"stats", n.stats.is_string() ? n.stats.get<std::string>() : base::json::Marshal(n.stats)},
                            {"owner", n.owner}, {"uptime", n.uptime}, {"lastrpt", n.lastrpt},
                            {"updated", n.updated}, {"deleted", n.deleted}});
      }
      return Ok(list);
    }
    if (c.path == "/api/hub/network/summary/daily") {
      const std::string date = q.Get("date");
      // Day texts compare correctly as strings, so this picks the first day on or after the
      // requested date; past the last day the counts are zero.
      for (const auto& d : data.days)
        if (d.date >= date)
          return Ok(Json{{"date", d.date}, {"net_cnt", d.net_cnt}, {"act_cnt", d.act_cnt}, {"con_cnt", d.con_cnt}});
      return Ok(Json{{"date", date}, {"net_cnt", 0}, {"act_cnt", 0}, {"con_cnt", 0}});
    }
    if (c.path == "/api/hub/network") {
      const B2SNetwork* n = FindNet(q.Get("net"));
      if (!n) return Refuse(404, "unknown network");
      Json tree = Json::array(), waif = Json::array();
      for (const auto& node : data.nodes) {
        if (node.network != n->name) continue;
        if (node.parent == 0) tree.push_back(NodeTree(node));
        if (node.parent == -1) waif.push_back(NodeTree(node));
      }
      const size_t tree_cnt = tree.size(), waif_cnt = waif.size();
      // updated is stored in milliseconds and shown as local date and time.
      return Ok(Json{{"netid", n->name}, {"title", n->title}, {"updated", DateTimeText(n->updated / 1000)},
                     {"work_time", "1h 0m"}, {"tree", tree}, {"waif", waif}, {"tree_cnt", tree_cnt},
                     {"waif_cnt", waif_cnt}});
    }
    if (c.path == "/api/hub/node") {
      if (q.Has("serial")) {
        const B2SNode* n = FindNode(q.Get("serial"));
        if (!n) return Refuse(404, "unknown device");
        return Ok(Json{{"base",
                        {{"serial", n->serial}, {"node_stats", n->online}, {"node_type", n->node_type},
                         {"network", n->network}, {"created", n->created}}},
                       {"log", n->stats_hist},
                       {"inspect",
                        {{"ap_uptime", n->ap_uptime}, {"packet_loss", n->packet_loss}, {"mcu_uptime", n->mcu_uptime}}}});
      }
      const std::string query = q.Get("query");
      // page and limit are at least 1, defaulting to 1 and 10; page 2 with limit 10 lists hits 10
      // to 19.
      const int64_t page = std::max<int64_t>(1, ToInt(q.Get("page"), 1));
      const int64_t limit = std::max<int64_t>(1, ToInt(q.Get("limit"), 10));
      std::vector<const B2SNode*> hits;
      for (const auto& n : data.nodes) {
        const B2SNetwork* net = FindNet(n.network);
        // An empty query matches every node; otherwise a substring of the serial, the network name
        // or a live network's title matches.
        if (query.empty() || n.serial.find(query) != std::string::npos || n.network.find(query) != std::string::npos ||
            (net && net->title.find(query) != std::string::npos))
          hits.push_back(&n);
      }
      Json list = Json::array();
      for (int64_t i = (page - 1) * limit; i < static_cast<int64_t>(hits.size()) && i < page * limit; ++i) {
        const B2SNode& n = *hits[static_cast<size_t>(i)];
        // "-" becomes null, any other state its integer value.
        Json stats = n.online == "-" ? Json(nullptr) : Json(ToInt(n.online, 0));
        list.push_back(Json{{"serial", n.serial}, {"stats", stats}, {"node_type", n.node_type},
                            {"network", n.network}, {"created", n.created}});
      }
      Json header = Json::array({Json{{"key", "serial"}, {"label", "SN号"}, {"sort", false}},
                                 Json{{"key", "stats"}, {"label", "状态"}, {"sort", false}},
                                 Json{{"key", "network"}, {"label", "所属项目"}, {"sort", false}}});
      return Ok(Json{{"list", list}, {"header", header}, {"total", hits.size()}});
    }
    if (c.path == "/api/hub/node/stats/hist") {
      const B2SNode* n = FindNode(q.Get("serial"));
      // An unknown serial gives an empty list, not a refusal.
      return Ok(n ? Json(n->stats_hist) : Json::array());
    }
    if (c.path == "/api/hub/node/trafic") {
      const B2SNode* n = FindNode(q.Get("serial"));
      if (!n) return Refuse(404, "unknown device");
      // period is clamped to 1..30 days with default 30, so there are always at least 24 hourly
      // points and time[1] exists for the marks.
      const int64_t days = std::clamp<int64_t>(ToInt(q.Get("period"), 30), 1, 30);
      const int64_t scale = q.Get("unit") == "K" ? 1024 : 1;
      Json time = Json::array(), up = Json::array(), down = Json::array();
      const int64_t now = NowSec();
      // Hourly points run oldest first, ending one hour before now; rates are sent as strings.
      for (int64_t h = days * 24; h > 0; --h) {
        time.push_back(DateTimeText(static_cast<std::time_t>(now - 3600 * h)));
        up.push_back(std::to_string((h % 7 + 1) * scale));
        down.push_back(std::to_string((h % 5 + 2) * scale));
      }
      Json marks = Json::array({Json::array({Json{{"itemStyle", {{"color", "#f5222d"}}}, {"xAxis", time[0]}},
                                              Json{{"xAxis", time[1]}}})});
      return Ok(Json{{"time", time}, {"rate_up", up}, {"rate_down", down}, {"marks", marks}});
    }
    if (c.path == "/api/hub/data/province") {
      // The first entry counts every stored network, deleted ones included.
      return Ok(Json{{"list", Json::array({Json{{"name", "浙江"}, {"value", data.networks.size()}},
                                          Json{{"name", "江苏"}, {"value", 1}}})}});
    }
    if (c.path == "/api/hub/network/summary") {
      int64_t online = 0, offline = 0;
      for (const auto& n : data.networks) {
        // Missing online or offline counts add 0.
        online += n.stats.value("online", 0);
        offline += n.stats.value("offline", 0);
      }
      return Ok(Json{{"networks", data.networks.size()}, {"online", online}, {"offline", offline}});
    }
    if (c.path == "/api/hub/inspect") {
      if (q.Get("dl") == "true") {
        std::string csv = "serial,ap_uptime,packet_loss\n";
        for (const auto& n : data.nodes)
          csv += n.serial + "," + std::to_string(n.ap_uptime) + "," + std::to_string(n.packet_loss) + "\n";
        return {200, "text/csv; charset=utf-8", "attachment; filename=\"inspect.csv\"", csv};
      }
      Json list = Json::array();
      for (const auto& n : data.nodes)
        list.push_back(Json{{"sn", n.serial}, {"ap_uptime", n.ap_uptime}, {"packet_loss", n.packet_loss}});
      return Ok(StatsPage(list, Json::array({Json{{"key", "sn"}, {"label", "SN号"}}})));
    }
    if (c.path == "/api/hub/oplog") {
      Json list = Json::array();
      for (const auto& n : data.networks)
        list.push_back(Json{{"net", n.name}, {"act", "create"}, {"created", DateTimeText(n.lastrpt)}});
      return Ok(StatsPage(list, Json::array({Json{{"key", "act"}, {"label", "行为"}}})));
    }
    if (c.path == "/api/hub/debug/data") {
      const std::string sn = q.Get("sn");
      return Ok(Json::array({Json{{"name", "20261201.log"}, {"url", "/dl/" + sn + "/20261201.log"}},
                             Json{{"name", "20261202.log"}, {"url", "/dl/" + sn + "/20261202.log"}}}));
    }
    if (c.path == "/api/hub/blob") {
      Answer a{200, "application/octet-stream", "attachment; filename=\"blob.bin\"", ""};
      // A negative or unparsable size streams nothing.
      a.blob = std::max<int64_t>(0, ToInt(q.Get("size"), 0));
      return a;
    }
    return Refuse(404, "unknown call");
  }
};

FakeB2S::FakeB2S() : FakeB2S(Options{}) {}

FakeB2S::FakeB2S(Options o) : impl_(std::make_shared<Impl>()) {
  impl_->ident = std::move(o.ident);
  impl_->data = std::move(o.data);
  std::shared_ptr<Impl> im = impl_;
  // The handler holds its own reference to Impl, so a request still running keeps Impl alive.
  auto h = base::http::MakeHandler([im](base::http::ResponseWriter& w, base::http::Request& r) { im->Serve(w, r); });
  impl_->server = std::make_unique<base::http::Server>(h);
  // Listen or Start failures surface as std::runtime_error from the constructor.
  if (base::Error e = impl_->server->Listen("127.0.0.1:" + std::to_string(o.port))) throw std::runtime_error(e->Error());
  if (base::Error e = impl_->server->Start()) throw std::runtime_error(e->Error());
}

FakeB2S::~FakeB2S() {
  {
    std::lock_guard lock(impl_->mu);
    // Set before Shutdown so delayed handlers wake and return instead of holding the server up for
    // their full delay.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->Shutdown();
}

const std::string& FakeB2S::Ident() const { return impl_->ident; }
uint16_t FakeB2S::Port() const { return impl_->server->Port(); }
std::string FakeB2S::Addr() const { return Host() + ":" + std::to_string(Port()); }

B2SData FakeB2S::Data() const {
  std::lock_guard lock(impl_->mu);
  return impl_->data;
}
void FakeB2S::SetData(B2SData d) {
  std::lock_guard lock(impl_->mu);
  impl_->data = std::move(d);
}
void FakeB2S::AcceptLoginOnly(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->login_token = std::move(token);
}

void FakeB2S::SetPageSize(size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->page_size = n;
}

std::string FakeB2S::IssueUserToken(uint64_t uid) {
  std::lock_guard lock(impl_->mu);
  std::string tok = impl_->ident + "-user-" + std::to_string(++impl_->issued);
  impl_->user_tokens[tok] = uid;
  return tok;
}
std::vector<std::string> FakeB2S::LoginTokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->login_tokens;
}

std::vector<B2SCall> FakeB2S::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}
std::vector<B2SCall> FakeB2S::CallsTo(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<B2SCall> out;
  for (const auto& c : impl_->calls)
    if (c.path == path) out.push_back(c);
  return out;
}
size_t FakeB2S::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls.size();
}
bool FakeB2S::WaitFor(size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mu);
  // True once at least n calls are recorded, counting only those since the last Clear; false on
  // timeout.
  return impl_->cv.wait_for(lock, wait, [&] { return impl_->calls.size() >= n; });
}
void FakeB2S::Clear() {
  std::lock_guard lock(impl_->mu);
  // Only the record is cleared; tokens, data and switches stay.
  impl_->calls.clear();
}

void FakeB2S::SetDelay(std::chrono::milliseconds d, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  // Creates the path's entry on first use with its other switches off; the path "" sets the
  // fallback for all paths.
  impl_->switches[path].delay = d;
}
void FakeB2S::SetFailure(int http_status, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  // A nonzero status here wins over any refusal or answer on the same entry.
  impl_->switches[path].failure = http_status;
}
void FakeB2S::SetRefusal(int code, std::string mesg, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  auto& s = impl_->switches[path];
  s.refusal = code;
  s.mesg = std::move(mesg);
}
void FakeB2S::SetAnswer(Json data, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->switches[path].answer = std::move(data);
}
void FakeB2S::Reset() {
  std::lock_guard lock(impl_->mu);
  // Clears every switch, the fallback included; calls, data and tokens stay.
  impl_->switches.clear();
}

}  // namespace fakes
