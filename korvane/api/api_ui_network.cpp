// The console's network list (one page of table "netstat") and network detail (the node tree
// the first scheduling service holds).
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "basilo/lang.h"
#include "basilo/pager.h"
#include "guardo/guardo.h"
#include "keepo/ttl.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/conf.h"
#include "korvane/peers/b2s.h"
#include "korvane/peers/ccs.h"
#include "korvane/peers/hub_token.h"
#include "korvane/peers/members.h"
#include "korvane/peers/schedulers.h"
#include "korvane/peers/selection.h"
#include "korvane/tasks/netstat.h"
#include "restiva/restiva.h"
#include "sqlino/sqlino.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

using Json = restiva::Json;

// The same eight keys that networkSortColumn maps; a key listed here but missing there would make
// the query raise.
const std::vector<std::string> kSortKeys = {"netid",  "online",        "offline",      "disable",
                                            "uptime", "short_off_cnt", "long_off_cnt", "lastrpt"};

// ---- owner names ---------------------------------------------------------------------------

using OwnerCache = keepo::TtlCache<uint64_t, std::string>;

// Any failure while loading is caught and gives an empty result, as does an unknown user; the row
// then shows "-".
std::optional<std::string> loadOwnerName(const uint64_t& id, OwnerCache::Duration&) {
  std::optional<std::string> name;
  guardo::Catch([&] {
    if (usermgr::UserPtr u = usermgr::LoadUser(id)) name = u->Name;
  });
  return name;
}

OwnerCache& ownerNameCache() {
  // Function-local static: one cache for the process, with names kept for an hour.
  static OwnerCache cache({.lifetime = std::chrono::hours(1), .loader = loadOwnerName});
  return cache;
}

// ---- list rows -----------------------------------------------------------------------------

struct netStats {
  // Fields left at zero or empty when the stored object lacks them.
  std::string version;
  int64_t uptime = 0, online = 0, offline = 0, disable = 0, short_off_cnt = 0, long_off_cnt = 0;
};

// The stats column as the collector stored it; a NULL column or one that is not such an object
// is an error. Keys the list does not read are ignored, null values read as missing.
std::pair<netStats, base::Error> decodeStats(const Json* column) {
  // The column must be a string holding JSON text. Parsing without exceptions marks bad text as
  // discarded instead of raising.
  if (!column || !column->is_string()) return {{}, base::NewError("stats: no statistics")};
  Json j = Json::parse(column->get_ref<const std::string&>(), nullptr, false);
  if (j.is_discarded()) return {{}, base::NewError("stats: not a JSON text")};
  if (!j.is_object()) return {{}, base::NewError("stats: not a JSON object")};
  netStats s;
  if (const auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return {{}, base::NewError("stats: \"version\" is not a text")};
    s.version = it->get<std::string>();
  }
  // Each key is paired with the member it fills, so one loop checks all six counters the same way.
  for (auto [key, field] : {std::pair{"uptime", &netStats::uptime}, {"online", &netStats::online},
                            {"offline", &netStats::offline}, {"disable", &netStats::disable},
                            {"short_off_cnt", &netStats::short_off_cnt}, {"long_off_cnt", &netStats::long_off_cnt}}) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    // Integers only, and only those a signed 64-bit number holds.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
      return {{}, base::NewError(std::string("stats: \"") + key + "\" is not an integer")};
    s.*field = it->get<int64_t>();
  }
  return {s, nullptr};
}

// Master versions of one page: each distinct version is asked of the CCS once. A failed lookup
// shows "-" and is logged once. Once the caller has gone the rest show "-", unasked.
class versionLookup {
 public:
  explicit versionLookup(PeerCaller caller) : caller_(std::move(caller)) {}

  // Empty and "-" never trigger a lookup. Every answered version, failures included, is kept in
  // seen_, so each distinct version is asked at most once per page.
  std::string operator()(const std::string& version) {
    if (version.empty() || version == "-") return "-";
    auto it = seen_.find(version);
    if (it != seen_.end()) return it->second;
    // The "-" returned here is not stored.
    if (caller_.Gone()) return "-";
    std::string text = "-";
    base::Error err;
    guardo::Catch(
        [&] {
          // A missing CCS raises here and becomes a logged failure showing "-".
          guardo::Assert(config.CCS.has_value(), "no CCS is configured");
          text = GetMasertVer(*config.CCS, caller_, version);
        },
        [&](base::Error raised) -> base::Error {
          // A lookup cut short by the caller's leaving is no failure of the CCS.
          if (raised && caller_.Gone()) return nullptr;
          // err keeps the failure so it can be logged below; a failure caused by the caller
          // leaving leaves err empty.
          return err = raised;
        });
    if (err) {
      text = "-";
      guardo::Log("/api/ui/network: master version of '%s' not found: %s", version, err->Error());
    }
    // Returns the stored copy, which is the same text later calls get.
    return seen_.emplace(version, text).first->second;
  }

 private:
  PeerCaller caller_;
  std::map<std::string, std::string> seen_;
};

// The header's sort flags match the sort table: title, version and owner are not sortable.
Json columns() {
  Json h = Json::array();
  for (auto [key, label, sort] : {std::tuple{"netid", "项目ID", true},
                                  {"title", "项目名", false},
                                  {"version", "主节点版本号", false},
                                  {"online", "正常", true},
                                  {"offline", "离线", true},
                                  {"disable", "未入网", true},
                                  {"short_off_cnt", "短离线次数", true},
                                  {"long_off_cnt", "长离线次数", true},
                                  {"uptime", "稳定运行时长", true},
                                  {"owner", "负责人", false},
                                  {"lastrpt", "最后上报时间", true}}) {
    h.push_back(Json{{"key", key}, {"label", label}, {"sort", sort}});
  }
  return h;
}

// The ordering expression of a sort key, from a fixed table: no text of the request reaches SQL.
// JSON members are compared as texts, so "9" sorts after "10".
std::pair<std::string, bool> networkSortColumn(const std::string& key, std::optional<bool> desc) {
  // Built once on first use; C++ makes this static initialisation run only once even across
  // threads.
  static const std::map<std::string, std::string> expr = [] {
    std::map<std::string, std::string> m{{"netid", "name"}, {"lastrpt", "lastrpt"}};
    for (const char* k : {"online", "offline", "disable", "uptime", "short_off_cnt", "long_off_cnt"})
      m.emplace(k, std::string("JSON_UNQUOTE(JSON_EXTRACT(stats, '$.") + k + "'))");
    return m;
  }();
  const auto it = expr.find(key);
  if (it == expr.end()) guardo::Raise("networkSortColumn: sort key '" + key + "' is not allowed");
  // No direction given means ascending.
  return {it->second, desc.value_or(false)};
}

class rowBuilder {
 public:
  explicit rowBuilder(PeerCaller caller) : versions_(std::move(caller)) {}

  // now is the request's Unix time, shared by all rows so every uptime is judged against the same
  // moment.
  Json operator()(const sqlino::Record& rec, int64_t now) {
    const std::string netid = rec.Str("name");
    auto [stats, err] = decodeStats(rec.Find("stats"));
    if (err) {
      // One row's broken statistics must not hide the rest of the list.
      guardo::Log("/api/ui/network: statistics of network '%s': %s", netid, err->Error());
      // Zeros and an empty version, which the lookup turns into "-".
      stats = netStats{};
    }
    const int64_t lastrpt = rec.Int("lastrpt");
    // Keys are written in alphabetical order. A lastrpt of 0 or less shows "-".
    return Json{{"disable", stats.disable},
                {"lastrpt", lastrpt > 0 ? base::FormatLocal(lastrpt, "%Y-%m-%d %H:%M:%S") : "-"},
                {"long_off_cnt", stats.long_off_cnt},
                {"netid", netid},
                {"offline", stats.offline},
                {"online", stats.online},
                {"owner", owner(rec.Uint("owner"))},
                {"short_off_cnt", stats.short_off_cnt},
                {"title", rec.Str("title")},
                {"uptime", uptimeText(stats.uptime, double(now - lastrpt))},
                {"version", versions_(stats.version)}};
  }

 private:
  // The per-request map asks the shared cache only once for each owner id on a page.
  std::string owner(uint64_t id) {
    auto it = owners_.find(id);
    if (it == owners_.end()) it = owners_.emplace(id, ownerNameCache().Get(id).value_or("-")).first;
    return it->second;
  }

  versionLookup versions_;
  std::map<uint64_t, std::string> owners_;  // this request's, unknown owners included
};

restiva::Result networkList(restiva::arg::Args& a, base::http::Request& r, const usermgr::user& caller) {
  Json header = columns();
  restiva::Result out;
  guardo::Catch(
      [&] {
        std::vector<std::string> conds;
        sqlino::Args vals;
        // Callers without the admin role are limited to networks they own.
        if (!caller.Role.Is(basilo::RoleAdmin)) {
          conds.push_back("owner=?");
          vals.push_back(sqlino::Arg(caller.ID));
        }
        if (const std::string title = restiva::arg::Get<std::string>(a, "title"); !title.empty()) {
          // A substring match on title or name. A % or _ in the text acts as a LIKE wildcard.
          conds.push_back("(title LIKE ? OR name LIKE ?)");
          vals.push_back(sqlino::Arg("%" + title + "%"));
          vals.push_back(sqlino::Arg("%" + title + "%"));
        }
        const int64_t now = std::time(nullptr);
        if (a.Has("alive")) {
          // alive is a day count, and 0 means no filter.
          if (const int64_t alive = restiva::arg::Get<int64_t>(a, "alive"); alive > 0) {
            conds.push_back("lastrpt>=?");
            vals.push_back(sqlino::Arg(aliveSince(alive, now)));
          }
        }
        std::string stmt = "SELECT * FROM netstat";
        // Joined with WHERE first and then AND; request values reach the statement only as bound
        // arguments.
        for (size_t i = 0; i < conds.size(); ++i) stmt += (i == 0 ? " WHERE " : " AND ") + conds[i];

        basilo::Pager pg = basilo::GetPager(a);
        pg.WithSortFunc(networkSortColumn);
        Json list = Json::array();
        if (std::optional<sqlino::Rows> rows = pg.Query(*db, stmt, vals)) {
          // One builder per page, so its version and owner memos cover the whole page.
          rowBuilder row(callerOf(r));
          for (const sqlino::Record& rec : sqlino::FetchRows(*rows)) list.push_back(row(rec, now));
        }
        out = restiva::Reply(200)->WithData(
            Json{{"list", std::move(list)}, {"header", std::move(header)}, {"total", pg.Total()}});
      },
      [&](base::Error err) -> base::Error {
        // Any raise in the body becomes a 500 carrying the error's text.
        if (err) out = restiva::Refuse(500, err->Error());
        return err;
      });
  return out;
}

// ---- detail --------------------------------------------------------------------------------

// One node as the scheduling service sends it, written with the request's texts, without its
// children.
Json nodeFields(const Json& n, const basilo::Localizer& ll) {
  if (!n.is_object()) guardo::Raise("network detail: a node is not an object");
  static const Json kNone = Json::object();
  const auto p = n.find("props");
  // props that is missing or null is read as an empty object.
  const Json& props = (p == n.end() || p->is_null()) ? kNone : *p;
  if (!props.is_object()) guardo::Raise("network detail: \"props\" is not an object");
  const std::string node_type = TextOf(props, "node_type");
  const std::string online = TextOf(props, "online");
  // ip_type is blank for node_type "1". The localized texts are looked up under keys with a
  // prefix, such as "node_type:" followed by the value.
  Json out{{"node_no", IntOf(n, "node_no")},
           {"serial", TextOf(n, "serial")},
           {"parent", IntOf(n, "parent")},
           {"ip_type", node_type == "1" ? "" : ll("ip_type:" + TextOf(props, "ip_type"))},
           {"node_name", TextOf(props, "node_name")},
           {"node_type", ll("node_type:" + node_type)},
           {"online_txt", ll("node_stats:" + online)},
           {"online", online}};
  return out;
}

Json nodes(const Json& d, const char* key, const basilo::Localizer& ll) {
  const Json& l = ListOf(d, key);
  // A missing or null list stays null in the reply, not an empty array.
  if (l.is_null()) return nullptr;
  Json out = Json::array();
  for (const Json& n : l) out.push_back(detail::networkNode(n, ll));
  return out;
}

Json netDetail(const Json& d, const basilo::Localizer& ll) {
  // No data (missing or null) is an empty record, as the device detail answers it.
  if (!d.is_null() && !d.is_object()) guardo::Raise("network detail: not an object");
  return Json{{"netid", TextOf(d, "netid")},         {"title", TextOf(d, "title")},
              {"updated", TextOf(d, "updated")},     {"work_time", TextOf(d, "work_time")},
              {"tree", nodes(d, "tree", ll)},        {"waif", nodes(d, "waif", ll)},
              {"tree_cnt", IntOf(d, "tree_cnt")},    {"waif_cnt", IntOf(d, "waif_cnt")}};
}

restiva::Result networkDetail(const std::string& netid, base::http::Request& r) {
  TraceAttr(r, "$network", netid);
  const std::shared_ptr<const SchedulerList> list = schedulerList();
  if (list->empty()) return restiva::Refuse(424, "没有找到B2S地址");
  base::http::Values q;
  // The network id is accepted with or without a "B:" prefix, which is added when absent.
  q.Set("net", netid.starts_with("B:") ? netid : "B:" + netid);
  q.Set("t", *bToken());
  Json data;
  // The peer's refusal, or a failure without the token in its text, is the answer.
  guardo::Assert(b2sGet(callerOf(r), list->front().Addr(), "/api/hub/network", q, data));
  Json detail;
  // A badly shaped reply from the peer becomes a 500 with the decoding error's text.
  base::Error err = guardo::Catch([&] { detail = netDetail(data, basilo::L10N(r)); });
  if (err) return restiva::Refuse(500, err->Error());
  return restiva::Reply(200)->WithData(std::move(detail));
}

restiva::Result uiNetwork(restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
  if (a.Has("refresh") && restiva::arg::Get<bool>(a, "refresh")) {
    // Only sets the flag; the request is still answered as a list or detail below.
    forceRefresh.store(true);
    guardo::Log("/api/ui/network: 已强制网络刷新");
  }
  const usermgr::UserPtr caller = usermgr::GetContextualUser(a);
  if (!caller) return restiva::Refuse(401, "no caller");
  const std::string netid = restiva::arg::Get<std::string>(a, "netid");
  // A netid selects the detail view, and the list parameters are then ignored.
  if (!netid.empty()) return networkDetail(netid, r);
  return networkList(a, r, *caller);
}

}  // namespace

namespace detail {

// A node and its descendants; children inherit the localizer of their parent. A tree may be as
// deep as the reader allows: it is walked from a list, in the order a recursive walk takes.
Json networkNode(const Json& root, const basilo::Localizer& ll) {
  Json out;
  // Each entry pairs a source node with the slot its output goes into. out is filled through the
  // first entry's pointer.
  std::vector<std::pair<const Json*, Json*>> todo{{&root, &out}};
  while (!todo.empty()) {
    const auto [from, to] = todo.back();
    todo.pop_back();
    *to = nodeFields(*from, ll);
    const Json* kids = &ListOf(*from, "children");
    // A node without children, or with an empty list, gets no "children" key.
    if (kids->is_null() || kids->empty()) continue;
    auto& written = (*to)["children"] = Json::array();
    auto& list = written.get_ref<Json::array_t&>();
    list.resize(kids->size());  // no more growth: the places stay where they are
    // Children are pushed in reverse so they pop first to last, the order a recursive walk would
    // visit them.
    for (size_t i = kids->size(); i-- > 0;) todo.emplace_back(&(*kids)[i], &list[i]);
  }
  return out;
}

}  // namespace detail

std::string uptimeText(int64_t uptime, double elapsed) {
  // Shown only when the last report is under 3 minutes old; the negated test also yields "-" for
  // NaN. For example, 90061 s gives h=25, m=1, so "1d 1h 1m"; 3599 gives "59m", dropping the
  // seconds.
  if (!(elapsed / 60 < 3) || uptime <= 0) return "-";
  const int64_t h = uptime / 3600, m = uptime % 3600 / 60, s = uptime % 60;
  if (h == 0 && m == 0) return std::to_string(s) + "s";
  if (h == 0) return std::to_string(m) + "m";
  if (h < 24) return std::to_string(h) + "h " + std::to_string(m) + "m";
  return std::to_string(h / 24) + "d " + std::to_string(h % 24) + "h " + std::to_string(m) + "m";
}

int64_t aliveSince(int64_t alive, int64_t now) {
  const std::time_t t = now;
  std::tm tm{};
  localtime_r(&t, &tm);
  // mktime normalises a day below 1. For example, alive=7 at 2024-03-01 10:00 gives 2024-02-24
  // 10:00, keeping the clock time.
  tm.tm_mday -= static_cast<int>(alive - 1);
  // Lets mktime decide whether daylight saving applies on the new date.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

void registerUiNetwork(base::http::ServeMux& mux) {
  (void)ownerNameCache();  // lives from the declaration on
  std::vector<restiva::param::ParamPtr> params = {
      TokenParam(),
      restiva::param::New<std::string>("title")->WithHelp("网络名称(模糊匹配)"),
      restiva::param::New<std::string>("netid")->WithHelp("网络标识"),
      restiva::param::New<int64_t>("alive")
          ->WithCheckers({restiva::param::ValueIsOneOf<int64_t>({0, 2, 7, 30})->WithHelp("只能是0、2、7或30")})
          ->WithHelp("最近活跃天数"),
      restiva::param::New<bool>("refresh")->WithHelp("强制刷新网络列表"),
  };
  // The pager's parameters come with the allowed sort keys, so other keys are refused as
  // parameters.
  for (auto& p : basilo::NewPager().WithSortKeys(kSortKeys).Params()) params.push_back(p);
  auto h = restiva::handler::New("GET")
               ->WithParams(params)
               ->WithHelp("网络列表")
               ->WithActions(usermgr::ValidateToken, usermgr::RoleIs({basilo::RoleAdmin}), uiNetwork);
  Serve(mux, "/api/ui/network", h);
}

}  // namespace korvane
