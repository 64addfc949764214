// The console's device views: a page of devices or one device's detail, a device's state
// history, and its traffic history, which is asked of every active scheduling service at once.
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/thread.h"
#include "base/json.h"
#include "base/strconv.h"
#include "basilo/lang.h"
#include "basilo/role.h"
#include "guardo/guardo.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/peers/b2s.h"
#include "korvane/peers/hub_token.h"
#include "korvane/peers/members.h"
#include "korvane/peers/schedulers.h"
#include "korvane/peers/selection.h"
#include "restiva/restiva.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

using restiva::param::New;
using restiva::arg::Get;
using restiva::Refuse;
using Args = restiva::arg::Args;
using Json = nlohmann::ordered_json;

// ---- decoding the scheduling service's records ----------------------------------------------

// A value of the service in a failure text; the writer walks it without recursion.
std::string shown(const Json& v) { return base::json::Marshal(v, {.escape_html = false}); }

void mustBeObject(const Json& v, const char* what) {
  if (!v.is_null() && !v.is_object()) guardo::Raise(base::Sprintf("%s is not an object: %s", {what, shown(v)}));
}

// Values the service sends as it holds them (any shape) are maps to the console: members in
// ascending order at every depth.
Json sortedKeys(const Json& v) {
  Json out = base::json::Copy(v);
  base::json::SortKeys(out);
  return out;
}

Json labelled(const basilo::Localizer& ll, const char* tag, Json value) {
  return Json{{"label", ll(tag)}, {"value", std::move(value)}};
}

// One state change of a device, as the console shows it.
Json nodeStats(const basilo::Localizer& ll, const Json& in) {
  mustBeObject(in, "state record");
  const std::string stat = TextOf(in, "stat");
  return Json{{"created", LocalTime(IntOf(in, "created"))},
              {"stats", ll("node_stats:" + stat)},
              {"updated", LocalTime(IntOf(in, "updated"))},
              {"v_stats", stat}};
}
Json nodeStatsList(const basilo::Localizer& ll, const Json& list) {
  if (list.is_null()) return list;
  Json out = Json::array();
  for (const Json& e : list) out.push_back(nodeStats(ll, e));
  return out;
}

// A device's detail: its base record and inspection record as labelled rows, its state log.
Json nodeInfo(const basilo::Localizer& ll, const Json& in) {
  mustBeObject(in, "device detail");
  static const Json kNone;
  const Json& base = in.is_object() && in.contains("base") ? in["base"] : kNone;
  const Json& inspect = in.is_object() && in.contains("inspect") ? in["inspect"] : kNone;
  mustBeObject(base, "member 'base'");
  mustBeObject(inspect, "member 'inspect'");
  Json rows = Json::array({labelled(ll, "label:sn", TextOf(base, "serial")),
                           labelled(ll, "label:stats", ll("node_stats:" + TextOf(base, "node_stats"))),
                           labelled(ll, "label:node_type", ll("node_type:" + TextOf(base, "node_type"))),
                           labelled(ll, "label:project", TextOf(base, "network")),
                           labelled(ll, "label:actived", TextOf(base, "created"))});
  Json checks = Json::array({labelled(ll, "label:packet_loss", IntOf(inspect, "packet_loss")),
                             labelled(ll, "label:mcu_uptime", IntOf(inspect, "mcu_uptime")),
                             labelled(ll, "label:ap_uptime", IntOf(inspect, "ap_uptime"))});
  return Json{{"base", std::move(rows)}, {"log", nodeStatsList(ll, ListOf(in, "log"))}, {"inspect", std::move(checks)}};
}

bool emptyValue(const Json& v) { return v.is_null() || ((v.is_array() || v.is_object()) && v.empty()); }

// A page of devices, each device's state translated (unless the page is empty by its total).
Json devicePage(const basilo::Localizer& ll, const Json& in) {
  mustBeObject(in, "device page");
  const Json& got = ListOf(in, "list");
  const int64_t total = IntOf(in, "total");
  Json list = Json::array();
  for (const Json& d : got) {
    if (!d.is_object()) guardo::Raise(base::Sprintf("device is not an object: %s", {shown(d)}));
    Json dev = base::json::Copy(d);
    if (total != 0) {
      const base::Value stats = d.contains("stats") ? base::Value::FromJson(d["stats"]) : base::Value();
      dev["stats"] = ll(base::Sprintf("node_stats:%v", {stats}));
    }
    // Sorted after the state is set: a device that came without one still lists it in order.
    list.push_back(sortedKeys(dev));
  }
  Json page{{"list", std::move(list)}};
  if (in.contains("header") && !emptyValue(in["header"])) page["header"] = sortedKeys(in["header"]);
  page["total"] = total;
  return page;
}

// The traffic history in the console's form: "time", "rate_up", "rate_down", "marks" (when
// any), each mark a pair of anchors {"itemStyle": {"color"} when set, "xAxis"}.
Json textList(const Json& obj, const char* key) {
  const Json& l = ListOf(obj, key);
  if (l.is_null()) return l;
  Json out = Json::array();
  for (const Json& e : l) {
    if (!e.is_string()) guardo::Raise(base::Sprintf("member '%s' holds a non-text: %s", {key, shown(e)}));
    out.push_back(e);
  }
  return out;
}
Json traficStats(const Json& in) {
  mustBeObject(in, "traffic history");
  Json out{{"time", textList(in, "time")}, {"rate_up", textList(in, "rate_up")}, {"rate_down", textList(in, "rate_down")}};
  const Json& marks = ListOf(in, "marks");
  if (marks.empty()) return out;
  Json pairs = Json::array();
  for (const Json& pair : marks) {
    if (!pair.is_array()) guardo::Raise(base::Sprintf("mark is not a list: %s", {shown(pair)}));
    Json anchors = Json::array();
    for (const Json& a : pair) {
      mustBeObject(a, "anchor");
      Json anchor = Json::object();
      if (a.is_object() && a.contains("itemStyle") && !a["itemStyle"].is_null()) {
        mustBeObject(a["itemStyle"], "member 'itemStyle'");
        anchor["itemStyle"] = Json{{"color", TextOf(a["itemStyle"], "color")}};
      }
      anchor["xAxis"] = TextOf(a, "xAxis");
      anchors.push_back(std::move(anchor));
    }
    pairs.push_back(std::move(anchors));
  }
  out["marks"] = std::move(pairs);
  return out;
}

// ---- the traffic fan-out -------------------------------------------------------------------

// The reports of one fan-out: one per worker, a parsed history or a failure. Held by the
// handler and by every worker, so a worker whose report comes too late still has a place to
// put it and nobody waits for it.
struct traficReports {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<std::optional<Json>> queue;

  void Put(std::optional<Json> report) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(report));
    }
    arrived.notify_one();
  }
};

// Workers still running, for tests that must not tear their fakes down under one.
base::Group& workers() {
  static auto* g = new base::Group;  // outlives the last detached worker
  return *g;
}

void traficWorker(const std::shared_ptr<traficReports>& out, const PeerCaller& caller, const std::string& addr,
                  const base::http::Values& query) {
  // What went wrong is written after the report is queued: the handler must count a refusal as
  // one, however slow the log.
  guardo::HoldReports hold;
  std::optional<Json> report;
  guardo::Catch([&] {
    Json data;
    guardo::Assert(b2sGet(caller, addr, "/api/hub/node/trafic", query, data));
    report = traficStats(data);
  });
  try {
    out->Put(std::move(report));
  } catch (...) {
    // No room for the report: the handler's wait runs out instead.
  }
}

// Starts one detached worker per service; a service whose worker the system refuses counts as
// one that failed.
void startTraficWorkers(const std::shared_ptr<traficReports>& out, const SchedulerList& services,
                        const PeerCaller& caller, const base::http::Values& query) {
  for (const scheduler& s : services) {
    const std::string addr = s.Addr();
    base::Error refused =
        workers().Go([out, caller, addr, query] { traficWorker(out, caller, addr, query); });
    if (!refused) continue;
    out->Put(std::nullopt);
    guardo::Log("/api/ui/node/trafic: %s: %v", addr, refused);
  }
}

restiva::Result uiNode(Args& a, base::http::ResponseWriter&, base::http::Request& r) {
  return Trapped([&]() -> restiva::ReplyPtr {
    const basilo::Localizer ll = basilo::L10N(r);
    const std::shared_ptr<const SchedulerList> list = schedulerList();
    if (list->empty()) return EmptyPage();
    base::http::Values q;
    q.Add("t", *bToken());
    Json data;
    if (a.Has("serial")) {
      const std::string serial = Get<std::string>(a, "serial");
      TraceAttr(r, "$device", serial);
      q.Add("serial", serial);
      guardo::Assert(b2sGet(callerOf(r), list->front().Addr(), "/api/hub/node", q, data));
      return restiva::Reply(200)->WithData(nodeInfo(ll, data));
    }
    if (a.Has("query")) q.Add("query", Get<std::string>(a, "query"));
    q.Add("page", base::FormatUint(Get<uint64_t>(a, "page"), 10));
    q.Add("limit", base::FormatUint(Get<uint64_t>(a, "limit"), 10));
    guardo::Assert(b2sGet(callerOf(r), list->front().Addr(), "/api/hub/node", q, data));
    return restiva::Reply(200)->WithData(devicePage(ll, data));
  });
}

restiva::Result uiNodeStatsHist(Args& a, base::http::ResponseWriter&, base::http::Request& r) {
  return Trapped([&]() -> restiva::ReplyPtr {
    const basilo::Localizer ll = basilo::L10N(r);
    const std::shared_ptr<const SchedulerList> list = schedulerList();
    if (list->empty()) return EmptyPage();
    const std::string serial(base::TrimASCIISpace(Get<std::string>(a, "serial")));
    TraceAttr(r, "$device", serial);
    base::http::Values q;
    q.Add("t", *bToken());
    q.Add("serial", serial);
    Json data;
    guardo::Assert(b2sGet(callerOf(r), list->front().Addr(), "/api/hub/node/stats/hist", q, data));
    if (!data.is_null() && !data.is_array()) guardo::Raise(base::Sprintf("state history is not a list: %s", {shown(data)}));
    Json out = nodeStatsList(ll, data);
    return restiva::Reply(200)->WithData(out.is_null() ? Json::array() : out);
  });
}

restiva::Action uiNodeTrafic(std::chrono::milliseconds report_wait) {
  return [report_wait](Args& a, base::http::ResponseWriter&, base::http::Request& r) -> restiva::Result {
    return Trapped([&]() -> restiva::ReplyPtr {
      const basilo::Localizer ll = basilo::L10N(r);
      const std::string serial = Get<std::string>(a, "serial");
      TraceAttr(r, "$device", serial);
      std::string unit = Get<std::string>(a, "unit");
      for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::shared_ptr<const SchedulerList> list = schedulerList();
      if (list->empty()) guardo::Raise(ll("no_scheduler"));

      base::http::Values q;
      q.Add("t", *bToken());
      q.Add("serial", serial);
      q.Add("unit", unit);
      q.Add("period", Get<std::string>(a, "period"));
      auto reports = std::make_shared<traficReports>();
      startTraficWorkers(reports, *list, callerOf(r), q);

      std::unique_lock lock(reports->mu);
      for (size_t i = 0; i < list->size(); ++i) {
        if (!reports->arrived.wait_for(lock, report_wait, [&] { return !reports->queue.empty(); }))
          return Refuse(504, ll("no_sched_reply"));
        std::optional<Json> report = std::move(reports->queue.front());
        reports->queue.pop_front();
        if (report) return restiva::Reply(200)->WithData(std::move(*report));
      }
      return Refuse(404, ll("unknown_device", serial));
    });
  };
}

}  // namespace

EndpointGroup uiNodeEndpoints(std::chrono::milliseconds report_wait) {
  return [report_wait](base::http::ServeMux& mux) {
    const restiva::Action admin = usermgr::RoleIs({basilo::RoleAdmin});
    Serve(mux, "/api/ui/node",
          restiva::handler::GET(
              TokenParam(), New<std::string>("query")->WithHelp("设备序列号(模糊匹配)/网络名称（模糊匹配）/项目标识"),
              New<std::string>("serial")->WithHelp("设备序列号(用于获取详情)"),
              PageParam("返回的页码"), LimitParam("每页返回条数"))
              ->WithHelp("获取设备列表或详情")
              ->WithActions(usermgr::ValidateToken, admin, uiNode));

    Serve(mux, "/api/ui/node/stats/hist",
          restiva::handler::GET(TokenParam(), New<std::string>("serial")->IsRequired()->WithHelp("设备序列号"))
              ->WithHelp("获取节点状态历史记录")
              ->WithActions(usermgr::ValidateToken, admin, uiNodeStatsHist));

    Serve(mux, "/api/ui/node/trafic",
          restiva::handler::GET(
              TokenParam(), New<std::string>("serial")->IsRequired()->WithHelp("设备序列号"),
              New<std::string>("unit")
                  ->WithDefault("M")
                  ->WithCheckers({restiva::param::TextIsOneOf({"K", "M"})->WithHelp("K或M")})
                  ->WithHelp("数据单位"),
              New<std::string>("period")
                  ->WithDefault("30")
                  ->WithCheckers({restiva::param::ValueIsOneOf<std::string>({"1", "7", "30"})->WithHelp("1、7或30")})
                  ->WithHelp("返回数据时长（天）"))
              ->WithHelp("获取节点通信速率历史记录")
              ->WithActions(usermgr::ValidateToken, admin, uiNodeTrafic(report_wait)));
  };
}

void registerUiNode(base::http::ServeMux& mux) { uiNodeEndpoints(kTraficReportWait)(mux); }

bool waitTraficWorkers(std::chrono::milliseconds wait) { return workers().WaitFor(wait); }

}  // namespace korvane
