/*
 * Answers GET "/api/version" with the hub's version text and the console's guiVersion, which stays
 * an empty string unless loadGUI has read it first.
 */
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/api/gui.h"
#include "korvane/version.h"
#include "restiva/restiva.h"

namespace korvane {

namespace {

restiva::Result getVer(restiva::arg::Args&, base::http::ResponseWriter&, base::http::Request&) {
  return restiva::Reply(200)->WithData(restiva::Json{{"core", verinfo()}, {"gui", guiVersion}});
}

}  // namespace

void registerVersion(base::http::ServeMux& mux) {
  Serve(mux, "/api/version", restiva::handler::GET()->WithHelp("获取系统版本号")->WithActions(getVer));
}

}  // namespace korvane
