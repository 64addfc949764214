/*
 * Tests the CORS policies against a recorder: which origins receive headers, what the headers
 * hold, and when a preflight is answered.
 */
#include "restiva/cors/cors.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"

namespace restiva::cors {
namespace {


// Sends a request to /api/x with the given method; an empty origin means no Origin header at all.
void Apply(const Handler& h, base::http::ResponseRecorder& w, const std::string& method, const std::string& origin) {
  base::http::Request r(method, "/api/x");
  if (!origin.empty()) r.header.Set("Origin", origin);
  h(w, r);
}

TEST(Cors, SameOriginAllowsTheDomainsAndTheirSubdomains) {
  // Spaces and case in the domains are ignored and the empty entry adds nothing. Matches must end
  // at a label boundary, so badexample.com, example.com.evil.net and a bare "test" are refused, as
  // are "null", a missing origin and an unparsable URL.
  const Handler h = SameOrigin({" Example.COM ", "", "web.test"});
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://example.com", true},
      {"https://app.example.com:8443", true},
      {"http://a.b.EXAMPLE.com", true},
      {"https://web.test", true},
      {"https://badexample.com", false},
      {"https://example.com.evil.net", false},
      {"https://test", false},
      {"null", false},
      {"", false},
      {"http://[::1", false},
  };
  for (const Case& c : cases) {
    base::http::ResponseRecorder w;
    Apply(h, w, "GET", c.origin);
    if (c.allowed) {
      EXPECT_EQ(w.header_map.Get("Access-Control-Allow-Origin"), c.origin) << c.origin;
      EXPECT_EQ(w.header_map.Get("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(w.header_map.Get("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
      EXPECT_EQ(w.header_map.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
      EXPECT_EQ(w.header_map.Get("Vary"), "Origin");
    } else {
      EXPECT_TRUE(w.header_map.empty()) << c.origin;
    }
    // Only OPTIONS writes a status, so a GET never does, allowed or not.
    EXPECT_FALSE(w.wrote_header) << c.origin;
  }
}

TEST(Cors, PreflightOfAnAllowedOriginIsAnswered) {
  base::http::ResponseRecorder ok, refused;
  Apply(SameOrigin({"example.com"}), ok, "OPTIONS", "https://example.com");
  EXPECT_TRUE(ok.wrote_header);
  EXPECT_EQ(ok.code, 204);
  // A preflight from a refused origin writes no status.
  Apply(SameOrigin({"example.com"}), refused, "OPTIONS", "https://other.com");
  EXPECT_FALSE(refused.wrote_header);
}

TEST(Cors, AllowAll) {
  base::http::ResponseRecorder none, get, pre;
  // Without an Origin header AllowAll does nothing, even for OPTIONS.
  Apply(AllowAll(), none, "OPTIONS", "");
  EXPECT_TRUE(none.header_map.empty());
  EXPECT_FALSE(none.wrote_header);
  Apply(AllowAll(), get, "GET", "http://anything.example:1");
  EXPECT_EQ(get.header_map.Get("Access-Control-Allow-Origin"), "http://anything.example:1");
  EXPECT_EQ(get.header_map.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-CSRF-Token");
  EXPECT_FALSE(get.wrote_header);
  Apply(AllowAll(), pre, "OPTIONS", "http://x");
  EXPECT_EQ(pre.code, 204);
}

}  // namespace
}  // namespace restiva::cors
