#pragma once
// A reverse proxy: forwards the incoming request to another server and relays its answer.
#include <functional>
#include <memory>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

// The options of the proxies' shared client: redirects are passed on, not followed; connecting
// (TLS included) within 10 s, the upstream's head within 60 s of the request (the server's own
// write time-out), then at most 60 s between pieces of the body, so a long download that keeps
// coming is never cut.
ClientOptions ProxyClientOptions();

class ReverseProxy : public Handler {
 public:
  // director rewrites the outgoing request, which starts as a copy of the incoming one: its
  // method, URL (scheme "http", the incoming host), header without hop-by-hop fields, "Host"
  // kept, the client's address appended to "X-Forwarded-For", and the incoming body streamed.
  using Director = std::function<void(ClientRequest& out, Request& in)>;

  // Without a client of its own the proxy uses the shared one with ProxyClientOptions.
  explicit ReverseProxy(Director director, Client* client = nullptr);
  // Rewrites scheme and host to target's and joins the paths.
  static std::shared_ptr<ReverseProxy> SingleHost(const URL& target);

  // The call ends when the caller has gone (its request's context). Any failure before the
  // upstream's head arrived, a deadline included, is answered with 502 and the line
  // "http: proxy error: <reason>" on standard error; a failure after it (the answer has begun)
  // logs the line and throws AbortHandler, so the caller's connection is cut.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  Director director_;
  Client* client_;
};

}  // namespace base::http
