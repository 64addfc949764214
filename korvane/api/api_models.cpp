/*
 * Relays a GET to the ERP service's "/api/models" with kind=2 and returns the resulting list of
 * strings.
 */
#include <string>
#include <vector>

#include "basilo/basilo.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/conf.h"
#include "korvane/peers/peer.h"
#include "restiva/restiva.h"

namespace korvane {

namespace {

restiva::Result apiModels(restiva::arg::Args&, base::http::ResponseWriter&, base::http::Request& r) {
  // An unset ERP address answers 503 before any call is made.
  if (config.ERP.addr.empty()) return restiva::Refuse(503, "ERP service not configured");
  base::http::Values q;
  q.Set("kind", "2");
  std::vector<std::string> models;
  // The peer's data is decoded into models; a refusal from the peer, or a failed call, is returned
  // as the reply.
  if (restiva::ReplyPtr refused =
          basilo::ExecRestivaRequest(peerGet(callerOf(r), config.ERP.addr + "/api/models", q), &models))
    return refused;
  return restiva::Reply(200)->WithData(restiva::Json(models));
}

}  // namespace

void registerModels(base::http::ServeMux& mux) {
  Serve(mux, "/api/models", restiva::handler::GET()->WithHelp("返回所有整机类型（序列号前缀）")->WithActions(apiModels));
}

}  // namespace korvane
