/*
 * Builds CORS policies as request callbacks: SameOrigin checks the Origin host against a fixed
 * domain set, AllowAll accepts any present Origin, and both call Allow to set the headers and end
 * OPTIONS preflights with 204. One process-wide policy sits behind a mutex.
 */
#include "restiva/cors/cors.h"

#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "base/ascii.h"
#include "base/http/url.h"

namespace restiva::cors {
namespace {

constexpr std::string_view kMethods = "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH";

// Echoes the request's own origin rather than '*', which browsers require when credentials are
// allowed; non-OPTIONS requests get headers only.
void Allow(base::http::ResponseWriter& w, const base::http::Request& r, const std::string& origin,
           std::string_view headers) {
  base::http::Header& h = w.Header();
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", std::string(kMethods));
  h.Set("Access-Control-Allow-Headers", std::string(headers));
  h.Set("Vary", "Origin");
  if (r.method == "OPTIONS") w.WriteHeader(204);
}

std::mutex global_mu;
Handler& global() {
  static Handler h;
  return h;
}

}  // namespace

Handler SameOrigin(const std::vector<std::string>& domains) {
  // Domains are trimmed and lower-cased once, empty ones dropped; every copy of the returned
  // callback shares this set.
  auto set = std::make_shared<std::set<std::string, std::less<>>>();
  for (const std::string& d : domains) {
    std::string k = base::ASCIILower(base::TrimASCIISpace(d));
    if (!k.empty()) set->insert(std::move(k));
  }
  return [set](base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string origin = r.header.Get("Origin");
    base::http::URL u;
    if (base::http::ParseURL(origin, u)) return;
    const std::string host = base::ASCIILower(u.Hostname());
    // Every suffix made of whole labels: "a.b.c", "b.c", "c".
    bool allowed = false;
    // "badexample.com" tries only itself and "com", so a tail that does not start at a dot never
    // matches "example.com".
    for (size_t from = 0;;) {
      if (set->count(std::string_view(host).substr(from))) {
        allowed = true;
        break;
      }
      const size_t dot = host.find('.', from);
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    if (allowed) Allow(w, r, origin, "Content-Type, Authorization");
  };
}

Handler AllowAll() {
  return [](base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string origin = r.header.Get("Origin");
    if (origin.empty()) return;
    Allow(w, r, origin, "Content-Type, Authorization, X-CSRF-Token");
  };
}

void SetGlobalPolicy(Handler policy) {
  std::lock_guard lock(global_mu);
  global() = std::move(policy);
}

// Returns a copy so the caller runs the policy without holding the lock; it is empty until
// SetGlobalPolicy.
Handler GlobalPolicy() {
  std::lock_guard lock(global_mu);
  return global();
}

}  // namespace restiva::cors
