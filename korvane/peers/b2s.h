#pragma once
// The hub's calls to the scheduling services: enveloped requests (b2sGet, b2sLogin) and the
// relay of an answer to a console user (httpCopy). Addresses are a scheduler's Addr(); tokens
// travel in the query and never reach an error text (the client names URLs without their query).
#include <chrono>
#include <string>
#include <utility>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/context.h"
#include "base/http/response.h"
#include "base/http/url.h"
#include "korvane/peers/peer.h"

namespace korvane {

inline constexpr std::chrono::seconds kRelayTimeout{60};

// One enveloped GET of addr + path with the query, under the peer-call deadline (9 s), for
// caller (its "Traceparent", sent even when empty; a request's call ends once its caller has
// gone). Success is HTTP 200 with an envelope of code 200, whose "data" lands in out. The peer's
// refusal comes back as its Reply, any other failure as a Reply of code 500; never raised (only
// a request that cannot be built is).
base::Error b2sGet(const PeerCaller& caller, const std::string& addr, std::string_view path,
                   const base::http::Values& query, nlohmann::ordered_json& out);
// Logs in at the service with token (app "korvane") and returns the service's token. An error of
// b2sGet is returned; data without a text "token" is raised.
std::pair<std::string, base::Error> b2sLogin(const PeerCaller& caller, const std::string& token,
                                             const std::string& addr);

// Which headers of a relayed answer reach the caller: its "Content-Type" and
// "Content-Disposition" values, or none (the caller's writer then finds the type itself).
enum class PeerHeaders { kTypeAndDisposition, kNone };

// Relays one request to addr + path and streams the answer into w: GET puts a non-empty query
// after "?", POST sends it as a form body; any other method is refused before any traffic.
// Sends "Traceparent" and "User-Agent: korvane <version>". An answer other than HTTP 200 raises
// "HTTP/<status text>"; otherwise the answer's headers that `copy` names, and
// "X-Content-Type-Options: nosniff", are set on w, and the body is written to w piece by piece as
// it arrives, never held whole. The call ends within kRelayTimeout, or once ctx (the caller's
// request's) is cancelled, as "context canceled". Every failure is raised; once the body has
// begun, what was sent stays sent.
void httpCopy(base::http::Context& ctx, const std::string& traceparent, std::string_view method,
              const std::string& addr, std::string_view path, const base::http::Values& query,
              base::http::ResponseWriter& w, PeerHeaders copy = PeerHeaders::kTypeAndDisposition);

}  // namespace korvane
