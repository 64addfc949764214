#pragma once
// What the console endpoints ("/api/ui/...") share.
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "restiva/restiva.h"

namespace basilo {
class Localizer;
}

namespace korvane {

// The console's page reply without entries, the answer while no scheduling service is active:
// code 200 with {"list": [], "total": 0}.
inline restiva::ReplyPtr emptyPage() {
  return restiva::Reply(200)->WithData(nlohmann::ordered_json{{"list", nlohmann::ordered_json::array()}, {"total", 0}});
}

// The parameters the console endpoints share: the access token, and the page number and size
// of the paged lists.
inline restiva::param::ParamPtr tokenParam() {
  return restiva::param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌");
}
inline restiva::param::ParamPtr pageParam(std::string help) {
  return restiva::param::New<uint64_t>("page")
      ->WithDefault(1)
      ->WithCheckers({restiva::param::ValueGreaterThan<uint64_t>(0)->WithHelp("最小为1的整数")})
      ->WithHelp(std::move(help));
}
inline restiva::param::ParamPtr limitParam(std::string help) {
  return restiva::param::New<uint64_t>("limit")
      ->WithDefault(10)
      ->WithCheckers({restiva::param::ValueBetween<uint64_t>(1, 100)->WithHelp("1~100之间的整数")})
      ->WithHelp(std::move(help));
}

// Sets an attribute of the request's trace record, when the request is traced.
inline void traceAttr(const base::http::Request& r, std::string key, std::string value) {
  if (restiva::TraceContext* tc = restiva::GetTraceContext(r)) tc->Attr(std::move(key), std::move(value));
}

namespace detail {
// A node of a network's tree and its descendants as the console shows them, in the request's
// texts (children take their parent's localizer).
restiva::Json networkNode(const restiva::Json& n, const basilo::Localizer& ll);
}  // namespace detail

}  // namespace korvane
