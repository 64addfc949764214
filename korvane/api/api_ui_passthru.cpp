// Console endpoints without logic of the hub's own: relays of a scheduling service's answer, and
// two fixed answers.
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/http/url.h"
#include "base/strconv.h"
#include "basilo/role.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/peers/b2s.h"
#include "korvane/peers/hub_token.h"
#include "korvane/peers/schedulers.h"
#include "korvane/peers/selection.h"
#include "restiva/restiva.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

// A type a browser would render as a page, scripts and all.
bool rendersAsDocument(std::string_view content_type) {
  const std::string media = base::ASCIILower(base::TrimASCIISpace(content_type.substr(0, content_type.find(';'))));
  return media == "text/html" || media == "application/xhtml+xml" || media == "text/xml" ||
         media == "application/xml" || media.ends_with("+xml");
}

// Relayed bytes are the scheduling service's, not the hub's: a type that renders as a page
// becomes plain text (parameters such as the charset kept), and a missing one is set so.
void neutraliseDocumentType(base::http::Header& h) {
  const std::vector<std::string> types = h.Values("Content-Type");
  std::string params;
  if (types.empty()) {
    // Left alone, a browser would guess the type from the bytes.
  } else {
    bool active = false;
    for (const std::string& t : types) active = active || rendersAsDocument(t);
    if (!active) return;
    const size_t semi = types.front().find(';');
    if (semi != std::string::npos) params = types.front().substr(semi);
  }
  h.Set("Content-Type", "text/plain" + params);
}

using restiva::param::New;
using Args = restiva::arg::Args;
using Json = nlohmann::ordered_json;

// Passes the relayed answer on, but makes it plain text before the first byte when its type
// would run as a page of the hub's own origin (the header is the inner writer's, where httpCopy
// puts the peer's values).
class PeerContentWriter final : public base::http::ResponseWriter {
 public:
  explicit PeerContentWriter(base::http::ResponseWriter& w) : w_(w) {}
  base::http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    Settle();
    w_.WriteHeader(code);
  }
  base::Error Write(std::string_view data) override {
    Settle();
    return w_.Write(data);
  }
  base::Error Flush() override {
    Settle();
    return w_.Flush();
  }
  base::http::ResponseWriter* Unwrap() override { return &w_; }
  // Also for an answer without a body, which never reaches Write.
  void Settle() {
    if (settled_) return;
    settled_ = true;
    neutraliseDocumentType(w_.Header());
  }

 private:
  base::http::ResponseWriter& w_;
  bool settled_ = false;
};

using QueryOf = std::function<void(const Args&, const base::http::Request&, base::http::Values&)>;

// Relays the request to path at the first scheduling service: "t" is the hub service token
// unless own_token (then the caller's own "t"), the rest comes from query.
restiva::Action relayTo(std::string path, bool own_token, QueryOf query) {
  return [path = std::move(path), own_token, query = std::move(query)](
             Args& a, base::http::ResponseWriter& w, base::http::Request& r) -> restiva::Result {
    const std::shared_ptr<const SchedulerList> list = schedulerList();
    if (list->empty()) return EmptyPage();
    base::http::Values q;
    q.Add("t", own_token ? TokenArg(a) : *bToken());
    if (query) query(a, r, q);
    PeerContentWriter pw(w);
    httpCopy(r.Ctx(), traceparentOf(r), "GET", list->front().Addr(), path, q, pw);
    pw.Settle();
    return {};
  };
}

// Puts the argument into q under key when it was given.
void addGiven(const Args& a, std::string_view name, std::string key, base::http::Values& q) {
  if (a.Has(name)) q.Add(std::move(key), restiva::arg::Get<std::string>(a, name));
}
void addNumber(const Args& a, std::string_view name, base::http::Values& q) {
  q.Add(std::string(name), base::FormatUint(restiva::arg::Get<uint64_t>(a, name), 10));
}

// The query of the filtered lists: "args", "net" (the netid, as given), "sn" and the arguments
// named in more, each when given, then "page", "limit" and what rest adds. The netid and the sn
// also name the trace's "$network" and "$device".
QueryOf listQuery(std::vector<std::string> more, QueryOf rest = nullptr) {
  return [more = std::move(more), rest = std::move(rest)](const Args& a, const base::http::Request& r,
                                                          base::http::Values& q) {
    if (a.Has("netid")) TraceAttr(r, "$network", restiva::arg::Get<std::string>(a, "netid"));
    if (a.Has("sn")) TraceAttr(r, "$device", restiva::arg::Get<std::string>(a, "sn"));
    addGiven(a, "args", "args", q);
    addGiven(a, "netid", "net", q);
    addGiven(a, "sn", "sn", q);
    for (const std::string& name : more) addGiven(a, name, name, q);
    addNumber(a, "page", q);
    addNumber(a, "limit", q);
    if (rest) rest(a, r, q);
  };
}

// The metrics the trend view offers.
Json metricList() {
  return Json::array({Json{{"label", "APP运行时长（秒）"}, {"name", "app_uptime"}},
                      Json{{"label", "当前丢包率"}, {"name", "loss_rates"}}});
}

// The trend view has no data source yet: one sample series over eleven minutes.
Json trendSample() {
  Json x = Json::array(), y = Json::array();
  static constexpr const char* kValues[] = {"0.125", "0.250", "0.000", "0.375", "0.500", "0.125",
                                            "0.000", "0.625", "0.250", "0.125", "0.000"};
  for (int m = 0; m < 11; ++m) {
    x.push_back(std::string("2026-12-01 08:") + (m < 10 ? "0" : "") + std::to_string(m));
    y.push_back(kValues[m]);
  }
  return Json{{"x", x}, {"y", Json::array({y})}};
}

Json debugSample() {
  return Json::array({Json{{"name", "20261201.log"}, {"url", "http://10.0.0.5:8080/dl/SN0001/20261201.log"}},
                      Json{{"name", "20261202.log"}, {"url", "http://10.0.0.5:8080/dl/SN0001/20261202.log"}}});
}

}  // namespace

void registerUiPassThrough(base::http::ServeMux& mux) {
  const restiva::Action kAdminOnly = usermgr::RoleIs({basilo::RoleAdmin});
  Serve(mux, "/api/ui/data/province",
        restiva::handler::GET(TokenParam())
            ->WithHelp("获取组网数(省份)排名数据")
            ->WithActions(usermgr::ValidateToken, kAdminOnly, relayTo("/api/hub/data/province", false, nullptr)));

  Serve(mux, "/api/ui/network/summary",
        restiva::handler::GET(TokenParam())
            ->WithHelp("获取网络汇总数据")
            ->WithActions(usermgr::ValidateToken, kAdminOnly, relayTo("/api/hub/network/summary", false, nullptr)));

  Serve(mux, "/api/ui/inspect",
        restiva::handler::GET(TokenParam(), New<std::string>("args")->WithHelp("参数获取：header,filter,network或node"),
                              New<std::string>("netid")->WithHelp("网络标识"),
                              New<std::string>("sn")->WithHelp("设备序列号"),
                              New<std::string>("src")->WithHelp("指标分类ap或mcu"),
                              New<std::string>("props")->WithHelp("指标（CSV）"),
                              New<bool>("dl")->WithHelp("下载数据为CSV"), PageParam("当前页数"),
                              LimitParam("每页数据容量"), New<bool>("desc")->WithDefault(true)->WithHelp("是否逆序返回"))
            ->WithHelp("获取监控数据")
            ->WithActions(usermgr::ValidateToken, kAdminOnly,
                          relayTo("/api/hub/inspect", false,
                                  listQuery({"src", "props"},
                                            [](const Args& a, const base::http::Request&, base::http::Values& q) {
                                              q.Add("dl", base::FormatBool(a.Has("dl") && restiva::arg::Get<bool>(a, "dl")));
                                              q.Add("desc", base::FormatBool(restiva::arg::Get<bool>(a, "desc")));
                                            }))));

  Serve(mux, "/api/ui/oplog",
        restiva::handler::GET(TokenParam(), New<std::string>("args")->WithHelp("参数获取:header,filter或network"),
                              New<std::string>("netid")->WithHelp("网络标识"),
                              New<std::string>("sn")->WithHelp("设备序列号"),
                              New<std::string>("acts")->WithHelp("行为(CSV)"), PageParam("返回的页码"),
                              LimitParam("每页返回条数"))
            ->WithHelp("获取用户操作记录")
            ->WithActions(usermgr::ValidateToken, kAdminOnly,
                          relayTo("/api/hub/oplog", false, listQuery({"acts"}))));

  Serve(mux, "/api/ui/debug/data",
        restiva::handler::GET(TokenParam(), New<std::string>("sn")->IsRequired()->WithHelp("设备序列号"))
            ->WithHelp("获取调试数据列表")
            ->WithReplySpec(restiva::Reply(200)->WithData(debugSample()))
            ->WithActions(usermgr::ValidateToken,
                          relayTo("/api/hub/debug/data", true,
                                  [](const Args& a, const base::http::Request&, base::http::Values& q) {
                                    q.Add("sn", restiva::arg::Get<std::string>(a, "sn"));
                                  })));

  Serve(mux, "/api/ui/index",
        restiva::handler::GET(TokenParam())
            ->WithHelp("获取指标列表")
            ->WithReplySpec(restiva::Reply(200)->WithData(metricList()))
            ->WithActions(usermgr::ValidateToken,
                          [](Args&, base::http::ResponseWriter&, base::http::Request&) -> restiva::Result {
                            return restiva::Reply(200)->WithData(metricList());
                          }));

  Serve(mux, "/api/ui/node/trend",
        restiva::handler::GET(TokenParam(), New<std::string>("serial")->IsRequired()->WithHelp("设备序列号"),
                              New<std::string>("period")
                                  ->WithDefault("30")
                                  ->WithCheckers({restiva::param::ValueIsOneOf<std::string>({"1", "7", "30"})
                                                      ->WithHelp("1、7或30")})
                                  ->WithHelp("返回数据时长（天）"),
                              New<std::string>("index")->IsRequired()->WithHelp("指标表示"))
            ->WithHelp("获取指标趋势数据")
            ->WithReplySpec(restiva::Reply(200)->WithData(trendSample()))
            ->WithActions(usermgr::ValidateToken,
                          [](Args&, base::http::ResponseWriter&, base::http::Request&) -> restiva::Result {
                            return restiva::Reply(200)->WithData(trendSample());
                          }));
}

}  // namespace korvane
