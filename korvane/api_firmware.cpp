/*
 * Registers the firmware and software upgrade query endpoints on a mux. Each endpoint is a GET
 * handler with declared parameters and a single action that relays the request to the CCS service
 * at a fixed path. forwardTo builds that action and serve wraps a handler into an API at a path
 * before registering it. The public path and the CCS path match except for /api/upd/sw, which is
 * relayed to /api/upd/app. Only the endpoints whose handlers declare a required "sn" ask forwardTo
 * to record it in the trace.
 */
#include "korvane/ccs.h"
#include "korvane/conf.h"
#include "korvane/endpoints.h"
#include "restiva/restiva.h"

namespace korvane {
namespace {

using restiva::param::New;

// An action that relays the request to the CCS at path; with_device names the device ("sn")
// in the request's trace.
restiva::Action forwardTo(std::string path, bool with_device) {
  // The path is moved into the lambda, so each registered action owns its own copy and outlives
  // the caller's string.
  return [path = std::move(path), with_device](restiva::arg::Args& a, base::http::ResponseWriter& w,
                                               base::http::Request& r) -> restiva::Result {
    if (with_device) {
      // The trace context can be absent, and then no attribute is set. "sn" is read only where
      // with_device is true, and every such caller declares "sn" as required.
      if (restiva::TraceContext* tc = restiva::GetTraceContext(r)) tc->Attr("$device", restiva::arg::Get<std::string>(a, "sn"));
    }
    // config.CCS is dereferenced here, so it must be set before any request arrives. ccsForward is
    // handed the response writer and writes what the client gets back.
    ccsForward(*config.CCS, path, w, r);
    return {};
  };
}

void serve(base::http::ServeMux& mux, std::string path, restiva::handler::HandlerPtr h) {
  // The handler is moved into the API, which is registered on this one mux only.
  restiva::Register(restiva::api::New(std::move(path))->WithHandlers(std::move(h)), {&mux});
}

}  // namespace

void registerFwUpd(base::http::ServeMux& mux) {
  serve(mux, "/api/fwupd",
        restiva::handler::GET(New<std::string>("sn")->IsRequired()->WithHelp("主板或整机序列号"),
                              New<std::string>("ver")->WithHelp("当前版本号（mcu:xxx,rom:xxx,app:xxx）"),
                              New<std::string>("target")->WithHelp("需升级到的版本号（若不提供则为公版或该设备的灰度版本）"))
            ->WithActions(forwardTo("/api/fwupd", true))
            ->WithHelp("获取固件OTA信息"));
}

void registerFwVer(base::http::ServeMux& mux) {
  // This endpoint has no "sn" parameter, so it forwards without naming a device.
  serve(mux, "/api/fwver",
        restiva::handler::GET(New<std::string>("vers")->IsRequired()->WithHelp("部件版本号(CSV格式：mcu:0.5.4,rom:...)"))
            ->WithActions(forwardTo("/api/fwver", false))
            ->WithHelp("根据固件的小版本号查询所属大版本号"));
}

void registerUpdFw(base::http::ServeMux& mux) {
  // The handler is still served and forwarded, but its tags mark it as obsoleted.
  serve(mux, "/api/upd/fw",
        restiva::handler::GET(New<std::string>("sn")->IsRequired()->WithHelp("主板序列号"),
                              New<std::string>("ftype")->WithHelp("固件类型:ap、mcu等"),
                              New<std::string>("vtype")->WithHelp(
                                  "版本类型:固件类型为mcu时,版本类型为ota;固件类型为ap时,版本类型为rom、app"),
                              New<std::string>("ver")->IsRequired()->WithHelp("当前版本号（mcu:xxx,rom:xxx,app:xxx）"))
            ->WithActions(forwardTo("/api/upd/fw", true))
            ->WithHelp("获取固件OTA信息")
            ->WithTags({{"status", "obsoleted"}}));
}

void registerUpdSw(base::http::ServeMux& mux) {
  // The endpoint is served at /api/upd/sw but relayed to the CCS path /api/upd/app.
  serve(mux, "/api/upd/sw",
        restiva::handler::GET(New<std::string>("product")->IsRequired()->WithHelp("产品标识"),
                              New<std::string>("cli_id")->WithHelp("客户端标识（用于灰度升级）"),
                              New<std::string>("cur_ver")->WithHelp("当前版本"),
                              New<bool>("download")->WithHelp("直接下载新版本"))
            ->WithActions(forwardTo("/api/upd/app", false))
            ->WithHelp("获取软件升级信息"));
}

}  // namespace korvane
