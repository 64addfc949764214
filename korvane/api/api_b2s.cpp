/*
 * Serves GET /api/b2s. The required integer netid becomes a network key, and
 * findSchedulerByNetwork looks that key up on behalf of the request's caller. A refusal from the
 * lookup is passed on unchanged, and a found address is returned with status 200.
 */
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/peers/selection.h"
#include "restiva/restiva.h"

namespace korvane {

void registerB2S(base::http::ServeMux& mux) {
  auto h = restiva::handler::GET(restiva::param::New<restiva::param::Int>("netid")->WithHelp("网络ID")->IsRequired())
               ->WithHelp("获取B网调度服务地址(B2G使用)")
               ->WithReplySpec(restiva::Reply(200)->WithData("http://10.0.0.5:8080"),
                               restiva::Reply(404)->WithHelp("没有可用的调度服务"),
                               restiva::Reply(502)->WithHelp("无效的网络ID"))
               ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) -> restiva::Result {
                 const basilo::Localizer ll = basilo::L10N(r);
                 const int64_t netid = restiva::arg::Get<restiva::param::Int>(a, "netid");
                 // netid 12 is looked up as "B:12".
                 auto [addr, refused] = findSchedulerByNetwork(callerOf(r), "B:" + std::to_string(netid), ll);
                 if (refused) return restiva::Refuse(refused->code, refused->text);
                 // No refusal and no address means the network is unknown, so the reply is 502
                 // with netid in its message.
                 if (!addr) return restiva::Refuse(502, ll("invalid_netid", netid));
                 return restiva::Reply(200)->WithData(*addr);
               });
  Serve(mux, "/api/b2s", h);
}

}  // namespace korvane
