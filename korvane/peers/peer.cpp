/*
 * Builds the hub's outgoing peer requests: callerOf captures a served request's trace context and
 * cancellation context, peerGet turns them into an enveloped GET, and relayRequest builds a relay
 * whose headers come from setRelayHeaders.
 */
#include "korvane/peers/peer.h"

#include "base/format.h"
#include "basilo/basilo.h"
#include "guardo/guardo.h"
#include "korvane/version.h"
#include "restiva/trace.h"

namespace korvane {

std::string traceparentOf(const base::http::Request& r) {
  const restiva::TraceContext* tc = restiva::GetTraceContext(r);
  // A request without a trace context yields "", which is still sent as the Traceparent header.
  return tc ? tc->Traceparent() : "";
}

PeerCaller callerOf(const base::http::Request& r) { return {traceparentOf(r), r.CtxPtr()}; }

base::http::ClientRequest peerGet(const PeerCaller& caller, const std::string& url, const base::http::Values& query) {
  auto [req, err] = basilo::MakeRequest("GET", url, &query);
  // A url or query from which basilo cannot build a request is raised here.
  guardo::Assert(err);
  req->header.Set("Traceparent", caller.traceparent);
  req->ctx = caller.ctx.get();
  return std::move(*req);
}

base::http::ClientRequest relayRequest(const std::string& traceparent, std::string_view method, std::string url,
                                       const base::http::Values& query) {
  base::http::ClientRequest req;
  req.url = std::move(url);
  if (method == "GET") {
    if (!query.empty()) req.url += "?" + query.Encode();
  } else if (method == "POST") {
    // For POST the query becomes the form body; an empty query sends neither a body nor a
    // Content-Type.
    if (!query.empty()) {
      req.body = query.Encode();
      req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    }
  } else {
    guardo::Raise(base::Sprintf("method must be GET or POST, given '%s'", {base::Value(std::string(method))}));
  }
  req.method = std::string(method);
  setRelayHeaders(req.header, traceparent);
  return req;
}

void setRelayHeaders(base::http::Header& h, const std::string& traceparent) {
  h.Set("Traceparent", traceparent);
  h.Set("User-Agent", "korvane " + verinfo());
}

}  // namespace korvane
