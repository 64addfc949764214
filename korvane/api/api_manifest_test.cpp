// The hub's manifest (/api) through the harness: the pattern of every endpoint test.
#include <gtest/gtest.h>

#include <string>

#include "korvane/api/endpoints.h"
#include "korvane/testing.h"

namespace {

// The manifest through the harness: the pattern of every endpoint test. Who may read it and
// which origins get the cross-origin headers follow logging.debug.
TEST(HubManifest, ReadersAndOriginsFollowTheDebugSwitch) {
  KORVANE_NEEDS_TEST_DB();
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    korvane::testing::Hub h(std::string("cors_domains: [allowed.example]\nservice: {environ: test}\nlogging: {debug: ") +
                            (debug ? "true" : "false") + "}\n");
    h.Serve({korvane::registerManifest});

    auto r = h.Get("/api");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.code(), 200);
    EXPECT_EQ(r.json["service"], "korvane");
    EXPECT_EQ(r.json["version"], "V463.2275b5b");
    EXPECT_EQ(r.json["environ"], "test");
    // The registry holds only what the hub serves.
    ASSERT_TRUE(r.data().is_array()) << r.body;
    ASSERT_EQ(r.data().size(), 1u) << r.body;
    EXPECT_EQ(r.data()[0]["endpoint"], "/api");

    // Clients behind a proxy on loopback: with debug on only IPv4 clients may read it.
    struct Reader {
      const char* forwarded_for;
      bool with_debug, without_debug;
    } readers[] = {
        {"203.0.113.7", true, true},
        {"2001:db8::1", false, true},
        {"2001:db8::1, 198.51.100.2", false, true},
    };
    for (const auto& c : readers) {
      auto rr = h.Get("/api", {{"X-Forwarded-For", c.forwarded_for}});
      const bool allowed = debug ? c.with_debug : c.without_debug;
      EXPECT_EQ(rr.status, allowed ? 200 : 404) << c.forwarded_for;
      if (!allowed) {
        EXPECT_EQ(rr.body, "Not Found\n");
      }
    }

    for (const char* origin : {"https://www.allowed.example", "https://other.example"}) {
      auto rr = h.Get("/api", {{"Origin", origin}});
      const bool allowed = debug || std::string(origin) == "https://www.allowed.example";
      EXPECT_EQ(rr.header.Get("Access-Control-Allow-Origin").empty(), !allowed) << origin;
    }
  }
}

TEST(HubManifest, UnknownEndpointOfTheFilter) {
  KORVANE_NEEDS_TEST_DB();
  korvane::testing::Hub h;
  h.Serve();
  auto r = h.Get("/api?endpoint=/api/none");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.code(), 404);
  EXPECT_TRUE(r.data().is_null());
  EXPECT_FALSE(r.json.contains("environ"));
  // A request body as a form reaches the same parameters.
  auto p = h.Post("/api", base::http::Values{});
  EXPECT_EQ(p.status, 405);
}

}  // namespace
