/*
 * Registers endpoints for firmware and software update information that are relayed to the CCS
 * peer. forwardTo builds the relaying action, and superUserForward puts a privilege check in front
 * of it. The two endpoints that use superUserForward run usermgr::ValidateToken first, which
 * supplies the contextual user that the check reads. Most endpoints forward to the path they
 * serve; "/api/upd/sw" forwards to "/api/upd/app".
 */
#include "guardo/guardo.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/conf.h"
#include "korvane/peers/ccs.h"
#include "korvane/peers/selection.h"
#include "restiva/restiva.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

using restiva::param::New;

// An action that relays the request to the CCS at path; with_device names the device ("sn")
// in the request's trace.
restiva::Action forwardTo(std::string path, bool with_device) {
  // path is moved into the capture, so each action owns its copy and the same closure serves every
  // request.
  return [path = std::move(path), with_device](restiva::arg::Args& a, base::http::ResponseWriter& w,
                                               base::http::Request& r) -> restiva::Result {
    if (with_device) {
      TraceAttr(r, "$device", restiva::arg::Get<std::string>(a, "sn"));
    }
    // ccsForward writes the peer's answer to w, so the action adds nothing and returns an empty
    // result.
    ccsForward(*config.CCS, path, w, r);
    return {};
  };
}

// After ValidateToken: only super users get through to the CCS.
restiva::Action superUserForward(std::string path) {
  // The inner action gets with_device false because this wrapper traces "sn" itself, before the
  // check, so a refused caller's device is still recorded.
  return [forward = forwardTo(std::move(path), false)](restiva::arg::Args& a, base::http::ResponseWriter& w,
                                                       base::http::Request& r) -> restiva::Result {
    TraceAttr(r, "$device", restiva::arg::Get<std::string>(a, "sn"));
    std::pair<userLevel, base::Error> lv;
    // checkLevel can fail in two ways: by throwing, which Catch turns into err, or through the
    // error it returns, which is checked next.
    if (base::Error err = guardo::Catch([&] { lv = checkLevel(usermgr::GetContextualUid(a)); })) return err;
    if (lv.second) return lv.second;
    // Only level 0 passes; every other level, 1 or 2 alike, gets 403 and never reaches the CCS.
    if (lv.first.level != 0) return restiva::Refuse(403, "您没有使用本API的权限");
    return forward(a, w, r);
  };
}

}  // namespace

void registerFwUpd(base::http::ServeMux& mux) {
  Serve(mux, "/api/fwupd",
        restiva::handler::GET(New<std::string>("sn")->IsRequired()->WithHelp("主板或整机序列号"),
                              New<std::string>("ver")->WithHelp("当前版本号（mcu:xxx,rom:xxx,app:xxx）"),
                              New<std::string>("target")->WithHelp("需升级到的版本号（若不提供则为公版或该设备的灰度版本）"))
            ->WithActions(forwardTo("/api/fwupd", true))
            ->WithHelp("获取固件OTA信息"));
}

void registerFwVer(base::http::ServeMux& mux) {
  Serve(mux, "/api/fwver",
        restiva::handler::GET(New<std::string>("vers")->IsRequired()->WithHelp("部件版本号(CSV格式：mcu:0.5.4,rom:...)"))
            ->WithActions(forwardTo("/api/fwver", false))
            ->WithHelp("根据固件的小版本号查询所属大版本号"));
}

void registerFwVerArtifacts(base::http::ServeMux& mux) {
  Serve(mux, "/api/fwver/artifacts",
        restiva::handler::GET(TokenParam(),
                              New<std::string>("sn")->IsRequired()->WithHelp("设备序列号"),
                              New<std::string>("full_ver")->IsRequired()->WithHelp("大版本号"))
            ->WithActions(usermgr::ValidateToken, superUserForward("/api/fwver/artifacts"))
            ->WithReplySpec(restiva::RawReply(200)->WithHelp("匹配设备的固件下载信息"),
                            restiva::RawReply(404)->WithHelp("指定版本与设备不匹配"),
                            restiva::RawReply(412)->WithHelp("该设备不存在(没有入库)"))
            ->WithHelp("获取固件下载地址等信息"));
}

void registerFwVers(base::http::ServeMux& mux) {
  Serve(mux, "/api/fwvers",
        restiva::handler::GET(TokenParam(),
                              New<std::string>("sn")->IsRequired()->WithHelp("设备序列号"))
            ->WithActions(usermgr::ValidateToken, superUserForward("/api/fwvers"))
            ->WithHelp("获取指定硬件适配的所有固件版本号"));
}

void registerUpdFw(base::http::ServeMux& mux) {
  Serve(mux, "/api/upd/fw",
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
  Serve(mux, "/api/upd/sw",
        restiva::handler::GET(New<std::string>("product")->IsRequired()->WithHelp("产品标识"),
                              New<std::string>("cli_id")->WithHelp("客户端标识（用于灰度升级）"),
                              New<std::string>("cur_ver")->WithHelp("当前版本"),
                              New<bool>("download")->WithHelp("直接下载新版本"))
            ->WithActions(forwardTo("/api/upd/app", false))
            ->WithHelp("获取软件升级信息"));
}

}  // namespace korvane
