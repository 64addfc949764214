#pragma once
// A reverse proxy: forwards the incoming request to another server and relays its answer.
#include <functional>
#include <memory>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

class ReverseProxy : public Handler {
 public:
  // director rewrites the outgoing request, which starts as a copy of the incoming one: its
  // method, URL (scheme "http", the incoming host), header without hop-by-hop fields, "Host"
  // kept, the client's address appended to "X-Forwarded-For", and the incoming body streamed.
  using Director = std::function<void(ClientRequest& out, Request& in)>;

  explicit ReverseProxy(Director director, Client* client = nullptr);
  // Rewrites scheme and host to target's and joins the paths.
  static std::shared_ptr<ReverseProxy> SingleHost(const URL& target);

  // An unreachable upstream is answered with 502 and the line "http: proxy error: <reason>"
  // on standard error.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  Director director_;
  Client* client_;
};

}  // namespace base::http
