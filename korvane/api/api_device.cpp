/*
 * Registers two POST endpoints, one to activate a device and one to unbind it. Both require
 * "sched" to name a scheduler row with status 0; otherwise they answer 401 with the localized
 * "no_api_auth" text. Each action hands the request to the CCS peer, which writes its answer
 * straight to the response writer, so the action itself returns an empty result. The unbinding
 * action wraps the writer in TrackingWriter and runs inside guardo::Catch, so a failure becomes a
 * reply of its own only while nothing has been written.
 */
#include "base/http/response.h"
#include "basilo/lang.h"
#include "guardo/guardo.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/conf.h"
#include "korvane/peers/ccs.h"
#include "restiva/restiva.h"
#include "sqlino/sqlino.h"

namespace korvane {
namespace {

using restiva::arg::Args;
using restiva::arg::Get;
using Text = restiva::param::param<std::string>;

// Counts matching rows instead of fetching one: an unknown identifier and one whose status is not
// 0 both give zero and so a refusal.
bool activeScheduler(const std::string& ident) {
  int64_t n = 0;
  sqlino::Scan(sqlino::Row(sqlino::Query(*db, "SELECT COUNT(*) FROM scheduler WHERE ident=? AND status=0", {ident})), n);
  return n > 0;
}

restiva::ReplyPtr noApiAuth(const base::http::Request& r) {
  return restiva::Refuse(401, basilo::L10N(r)("no_api_auth"));
}

// Remembers whether any body byte went out: after that, an answer of our own would only
// corrupt what the caller already has.
class TrackingWriter : public base::http::ResponseWriter {
 public:
  explicit TrackingWriter(base::http::ResponseWriter& w) : w_(w) {}
  base::http::Header& Header() override { return w_.Header(); }
  // started_ is set before the call is passed on, so an answer that sends only a status line also
  // counts as begun.
  void WriteHeader(int code) override {
    started_ = true;
    w_.WriteHeader(code);
  }
  base::Error Write(std::string_view data) override {
    started_ = true;
    return w_.Write(data);
  }
  base::Error Flush() override { return w_.Flush(); }
  base::http::ResponseWriter* Unwrap() override { return &w_; }
  bool Started() const { return started_; }

 private:
  base::http::ResponseWriter& w_;
  bool started_ = false;
};

restiva::Result active(Args& a, base::http::ResponseWriter& w, base::http::Request& r) {
  // The scheduler check comes before any tracing here, so a refused activation records no device;
  // deviceUnactive traces "sn" first.
  if (!activeScheduler(Get<std::string>(a, "sched"))) return noApiAuth(r);
  const std::string sn = Get<std::string>(a, "sn"), netid = Get<std::string>(a, "netid");
  TraceAttr(r, "$device", sn);
  TraceAttr(r, "$network", netid);
  // By now the parameter checker has limited "operate" to "ask" or "report"; ccsActive writes the
  // CCS answer to w itself.
  ccsActive(*config.CCS, r.Ctx(), traceparentOf(r), Get<std::string>(a, "secret"), sn, netid,
            Get<std::string>(a, "operate"), w);
  return {};
}

restiva::Result deviceUnactive(Args& a, base::http::ResponseWriter& w, base::http::Request& r) {
  TrackingWriter tw(w);
  // The lambda given to Catch returns nothing, so a refusal is carried out through this variable
  // and checked before the error.
  restiva::ReplyPtr refusal;
  base::Error err = guardo::Catch([&] {
    const std::string sn = Get<std::string>(a, "sn");
    TraceAttr(r, "$device", sn);
    if (!activeScheduler(Get<std::string>(a, "sched"))) {
      refusal = noApiAuth(r);
      return;
    }
    ccsUnactive(*config.CCS, r.Ctx(), traceparentOf(r), Get<std::string>(a, "secret"), sn, tw);
  });
  if (refusal) return refusal;
  // Once tw has started, a 500 reply would follow bytes of the CCS answer, so the error is dropped
  // and an empty result returned.
  if (err && !tw.Started()) return err;  // code 500 with the failure's text
  return {};
}

}  // namespace

void registerDeviceActive(base::http::ServeMux& mux) {
  auto handler = restiva::handler::POST(
                     restiva::param::New<std::string>("sched")->IsRequired()->WithHelp("调度服务标识"),
                     restiva::param::New<std::string>("secret")->IsRequired()->WithHelp("APP密钥"),
                     restiva::param::New<std::string>("sn")->IsRequired()->WithHelp("设备序列号"),
                     restiva::param::New<std::string>("netid")->IsRequired()->WithHelp("所属网络"),
                     restiva::param::New<std::string>("operate")
                         ->IsRequired()
                         ->WithHelp("操作")
                         ->WithCheckers({restiva::param::TextIsOneOf({"ask", "report"})
                                             ->WithHelp("ask=询问能否激活;report=上报设备已激活")}))
                     ->WithActions(active)
                     ->WithHelp("激活设备");
  Serve(mux, "/api/device/active", handler);
}

void registerDeviceUnactive(base::http::ServeMux& mux) {
  // Unlike the activation endpoint, "secret" is not required here.
  auto handler = restiva::handler::POST(restiva::param::New<std::string>("sched")->IsRequired()->WithHelp("调度服务标识"),
                                        restiva::param::New<std::string>("secret")->WithHelp("APP密钥"),
                                        restiva::param::New<std::string>("sn")->IsRequired()->WithHelp("设备序列号"))
                     ->WithActions(deviceUnactive)
                     ->WithHelp("解绑设备（仅供B2S调用）");
  Serve(mux, "/api/device/unactive", handler);
}

}  // namespace korvane
