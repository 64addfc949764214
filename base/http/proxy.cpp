/*
 * Runs the reverse proxy. ServeHTTP copies the incoming request into a ClientRequest and lets the
 * director rewrite it. It then strips hop-by-hop fields, appends the peer's address to
 * X-Forwarded-For and hands the request to a Client's Relay, which writes the upstream answer to
 * the writer. Proxies built without a client share one client created on first use with
 * ProxyClientOptions. When Relay fails, whether anything was written decides between a 502 and
 * AbortHandler.
 */
#include "base/http/proxy.h"

#include <iostream>

namespace base::http {
namespace {

Client& ProxyClient() {
  // Created on first use and never deleted, so it stays valid for every proxy that uses it.
  static Client* c = new Client(ProxyClientOptions());
  return *c;
}

std::string HostOf(const std::string& remote_addr) {
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    size_t close = remote_addr.find(']');
    // Without a closing "]" everything after "[" is kept.
    return remote_addr.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = remote_addr.rfind(':');
  return colon == std::string::npos ? remote_addr : remote_addr.substr(0, colon);
}

}  // namespace

ClientOptions ProxyClientOptions() {
  using namespace std::chrono_literals;
  ClientOptions o;
  o.follow_redirects = false;
  o.connect_timeout = 10s;
  o.header_timeout = 60s;
  o.idle_timeout = 60s;
  return o;
}

ReverseProxy::ReverseProxy(Director director, Client* client)
    : director_(std::move(director)), client_(client ? client : &ProxyClient()) {}

std::shared_ptr<ReverseProxy> ReverseProxy::SingleHost(const URL& target) {
  return std::make_shared<ReverseProxy>([target](ClientRequest& out, Request& in) {
    URL u = target;
    std::string a = target.path, b = in.url.path;
    bool as = !a.empty() && a.back() == '/', bs = !b.empty() && b.front() == '/';
    // Exactly one slash joins the paths: "/base/" with "/x", "/base" with "x" and "/base" with
    // "/x" all give "/base/x"; an empty target path with "x" gives "x".
    u.path = as && bs ? a + b.substr(1) : (!as && !bs && !a.empty() ? a + "/" + b : a + b);
    u.raw_path.clear();
    // An "&" is added only when both queries are non-empty: "a=1" and "b=2" give "a=1&b=2".
    if (target.raw_query.empty() || in.url.raw_query.empty()) u.raw_query = target.raw_query + in.url.raw_query;
    else u.raw_query = target.raw_query + "&" + in.url.raw_query;
    out.url = u.String();
  });
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  ClientRequest out;
  out.method = r.method;
  URL u = r.url;
  u.scheme = "http";
  u.host = r.host;
  out.url = u.String();
  out.header = r.header;
  out.host = r.host;
  out.ctx = &r.Ctx();
  // A content_length of -1 (chunked) also streams the body; only 0 sends none.
  if (r.content_length != 0) {
    out.body_reader = &r.Body();
    out.content_length = r.content_length;
  }
  director_(out, r);
  // Runs after the director, so hop-by-hop fields the director added are removed too.
  RemoveHopByHopHeaders(out.header);
  std::string client_ip = HostOf(r.remote_addr);
  if (!client_ip.empty()) {
    const auto& prior = out.header.Values("X-Forwarded-For");
    std::string joined;
    for (const auto& p : prior) joined += (joined.empty() ? "" : ", ") + p;
    out.header.Set("X-Forwarded-For", joined.empty() ? client_ip : joined + ", " + client_ip);
  }
  bool wrote = false;
  Error err = client_->Relay(out, w, &wrote);
  if (!err) return;
  std::cerr << "http: proxy error: " << err->Error() << "\n";
  // Nothing has reached the client yet, so a status can still be sent.
  if (!wrote) {
    w.WriteHeader(502);
    return;
  }
  // Ending the answer now would pass a cut one off as whole.
  throw AbortHandler();
}

}  // namespace base::http
