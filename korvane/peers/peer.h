#pragma once
// How the hub builds its calls to its peers (scheduling services, CCS, ERP). There are two kinds:
// an enveloped call, sent with basilo::ExecRestivaRequest under the peer-call deadline, whose
// User-Agent is basilo's (the program name and its registered version); and a relay, whose
// answer streams to a caller (httpCopy, the CCS forwarding), sent as the hub: "User-Agent:
// korvane <version>". Both carry the caller's "Traceparent", also when it is empty.
#include <memory>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/http/context.h"
#include "base/http/request.h"
#include "base/http/url.h"

namespace korvane {

// The request's trace context as a "Traceparent" value ("" without one).
std::string traceparentOf(const base::http::Request& r);

// Whom an enveloped call is made for. A call made while serving a request carries its trace
// context and ends, as "context canceled", once the request's caller has gone; a background
// task's (the empty one) carries neither and ends at its deadline only. The context is shared:
// a worker of a fan-out may outlive its handler, and the server cancels the context once the
// handler has returned, when nobody waits for the answer any more.
struct PeerCaller {
  std::string traceparent;
  std::shared_ptr<base::http::Context> ctx;

  // The caller has gone: what is left of its work is for nobody.
  bool Gone() const { return ctx && ctx->Done(); }
};
PeerCaller callerOf(const base::http::Request& r);

// An enveloped GET of url with the query (replacing any query url has), for caller. A url that
// does not parse is raised.
base::http::ClientRequest peerGet(const PeerCaller& caller, const std::string& url, const base::http::Values& query);

// A relay of method to url: GET puts a non-empty query after "?", POST sends it as a form body;
// any other method raises "method must be GET or POST, given '<method>'".
base::http::ClientRequest relayRequest(const std::string& traceparent, std::string_view method, std::string url,
                                       const base::http::Values& query);
// Sets the relay headers on a request the hub sends as itself: "Traceparent" and "User-Agent".
void setRelayHeaders(base::http::Header& h, const std::string& traceparent);

}  // namespace korvane
