#pragma once
// What the hub's endpoint files share: the common parameters, the request's trace record, the
// declaration of endpoints, the console's time text and empty page. Endpoints use these instead of writing their own.
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/timefmt.h"
#include "guardo/trap.h"
#include "korvane/peers/peer.h"
#include "restiva/restiva.h"
#include "restiva/trace.h"
#include "usermgr/usermgr.h"

namespace basilo {
class Localizer;
}

namespace korvane {

// ---- parameters ----------------------------------------------------------------------------

// The access token "t" every endpoint behind a login declares, and its value: user
// management's, which usermgr::ValidateToken reads.
using usermgr::TokenArg;
using usermgr::TokenParam;
// The page number and size of the console's paged lists.
inline restiva::param::ParamPtr PageParam(std::string help) {
  return restiva::param::New<uint64_t>("page")
      ->WithDefault(1)
      ->WithCheckers({restiva::param::ValueGreaterThan<uint64_t>(0)->WithHelp("最小为1的整数")})
      ->WithHelp(std::move(help));
}
inline restiva::param::ParamPtr LimitParam(std::string help) {
  return restiva::param::New<uint64_t>("limit")
      ->WithDefault(10)
      ->WithCheckers({restiva::param::ValueBetween<uint64_t>(1, 100)->WithHelp("1~100之间的整数")})
      ->WithHelp(std::move(help));
}

// ---- the request's trace record ------------------------------------------------------------

// Sets an attribute of the request's trace record, when the request is traced.
inline void TraceAttr(const base::http::Request& r, std::string key, std::string value) {
  if (restiva::TraceContext* tc = restiva::GetTraceContext(r)) tc->Attr(std::move(key), std::move(value));
}
// The "Traceparent" value the request hands to the peers it calls: traceparentOf of
// korvane/peer.h.

// ---- declaring endpoints ------------------------------------------------------------------

// Declares the endpoint at path with its method handlers and registers it on mux.
template <class... Handlers>
void Serve(base::http::ServeMux& mux, std::string path, Handlers&&... handlers) {
  restiva::Register(restiva::api::New(std::move(path))->WithHandlers(std::forward<Handlers>(handlers)...), {&mux});
}
// Registers an endpoint declared whole elsewhere.
inline void Serve(base::http::ServeMux& mux, const restiva::api::APIPtr& api) { restiva::Register(api, {&mux}); }

// ---- texts ---------------------------------------------------------------------------------

// A time in Unix milliseconds in local time to the second ("2024-03-05 07:08:09"): the second
// the instant falls in, so the milliseconds are dropped towards the past, before 1970 too.
inline std::string LocalTime(int64_t ms) {
  const int64_t sec = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  return base::FormatLocal(sec, "%Y-%m-%d %H:%M:%S");
}

// ---- replies -------------------------------------------------------------------------------

// Runs an endpoint's body under the trap: a failure is answered with code 500 and its text.
template <class Body>
restiva::ReplyPtr Trapped(Body&& body) {
  return guardo::Trapped(std::forward<Body>(body), [](const base::Error& err) { return restiva::Refuse(500, err->Error()); });
}

// The console's page reply without entries, the answer while no scheduling service is active:
// code 200 with {"list": [], "total": 0}.
inline restiva::ReplyPtr EmptyPage() {
  return restiva::Reply(200)->WithData(nlohmann::ordered_json{{"list", nlohmann::ordered_json::array()}, {"total", 0}});
}

namespace detail {
// A node of a network's tree and its descendants as the console shows them, in the request's
// texts (children take their parent's localizer).
restiva::Json networkNode(const restiva::Json& n, const basilo::Localizer& ll);
}  // namespace detail

}  // namespace korvane
