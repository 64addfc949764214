// "/api/models" over a fake ERP service.
#include <gtest/gtest.h>

#include "korvane/api/endpoints.h"
#include "korvane/testing.h"
#include "tests/fakes/fakes.h"

namespace {

using korvane::testing::Hub;
using korvane::testing::Json;

TEST(Models, WithoutAnERPService) {
  KORVANE_NEEDS_TEST_DB();
  Hub h;
  h.Serve({korvane::registerModels});
  auto r = h.Get("/api/models");
  EXPECT_EQ(r.status, 200);
  // The transport succeeds with status 200, while the envelope carries code 503.
  EXPECT_EQ(r.code(), 503);
  EXPECT_EQ(r.mesg(), "ERP service not configured");
}

TEST(Models, ThroughTheERPService) {
  KORVANE_NEEDS_TEST_DB();
  fakes::FakePeer erp;
  erp.SetFor("/api/models", {.body = fakes::Envelope(200, Json::array({"KV1", "KV2"}))});
  // The fake's base URL becomes the hub's ERP address through the configuration text.
  Hub h("erp: {addr: '" + erp.Url("") + "'}");
  h.Serve({korvane::registerModels});

  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  auto r = h.Get("/api/models", {{"Traceparent", "00-" + trace + "-00f067aa0ba902b7-01"}});
  EXPECT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), Json::array({"KV1", "KV2"}));
  ASSERT_EQ(erp.Count(), 1u);
  const auto got = erp.Requests().at(0);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/api/models");
  EXPECT_EQ(got.query, "kind=2");
  // Only the prefix is compared, at position 0: the trace id must be kept, while the span id may
  // change.
  EXPECT_EQ(got.header.Get("Traceparent").rfind("00-" + trace + "-", 0), 0u) << got.header.Get("Traceparent");

  // The service's own refusal passes through; a broken answer is a failure of the hub's call.
  struct Case {
    fakes::Answer answer;
    int64_t code;
    std::string mesg;
  } cases[] = {
      {{.body = fakes::Envelope(404, nullptr, "no such kind")}, 404, "no such kind"},
      {{.body = fakes::Envelope(200, Json{{"KV1", 1}})}, 500, ""},
      {{.status = 502, .body = "bad gateway"}, 500, ""},
  };
  for (const auto& c : cases) {
    erp.SetFor("/api/models", c.answer);
    auto f = h.Get("/api/models");
    EXPECT_EQ(f.code(), c.code) << c.answer.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(f.mesg(), c.mesg);
    } else {
      EXPECT_FALSE(f.mesg().empty()) << f.body;
    }
  }
}

}  // namespace
