/*
 * Tests for trace records: how an incoming Traceparent is parsed or replaced, that a flag outside
 * 0 and 1 opens nothing, that the hook sees a complete record once per request with no attributes
 * carried over, and that the default flag function samples close to one request in a hundred. Each
 * test sets the process-wide settings, and TearDown puts the defaults back.
 */
#include "restiva/trace.h"

#include <gtest/gtest.h>

#include <regex>

namespace restiva {
namespace {

class TraceTest : public ::testing::Test {
 protected:
  // Resets all three settings so that one test's flag function or hook cannot reach the next test.
  void TearDown() override {
    WithTraceFlagFunc(nullptr);
    WithPostResponseTrace(nullptr);
    WithServiceInfo(std::nullopt);
  }
  static void Flag(int f) {
    WithTraceFlagFunc([f](const base::http::Request&) { return f; });
  }
};

TEST_F(TraceTest, IncomingTraceparent) {
  // Cases with a trace_id expect the header's values in lower case. The rest expect a new id, an
  // empty parent, and the flag function's value as the flags. These rejected headers are version
  // 01, a 31-digit trace id, a trailing space, a non-hex digit and an empty header.
  struct Case {
    const char* header;
    int flag;
    std::string trace_id;  // empty: a new one
    std::string parent;
    uint8_t flags;
  } cases[] = {
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", 0, "4bf92f3577b34da6a3ce929d0e0e4736",
       "00f067aa0ba902b7", 1},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", 1, "4bf92f3577b34da6a3ce929d0e0e4736",
       "00f067aa0ba902b7", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0A", 0, "4bf92f3577b34da6a3ce929d0e0e4736",
       "00f067aa0ba902b7", 10},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", 0, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", 1, "", "", 1},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 ", 0, "", "", 0},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902bz-01", 0, "", "", 0},
      {"", 1, "", "", 1},
  };
  const std::regex id32("[0-9a-f]{32}"), id16("[0-9a-f]{16}");
  for (const Case& c : cases) {
    Flag(c.flag);
    base::http::Request r("POST", "/api/thing?x=1");
    if (*c.header) r.header.Set("Traceparent", c.header);
    TraceContext* t = ApiOnEnter(r, "/api/thing");
    ASSERT_NE(t, nullptr) << c.header;
    EXPECT_EQ(GetTraceContext(r), t);
    if (c.trace_id.empty()) {
      EXPECT_TRUE(std::regex_match(t->TraceId, id32)) << c.header;
      // A newly made id must not echo the rejected header's id.
      EXPECT_NE(t->TraceId, "4bf92f3577b34da6a3ce929d0e0e4736");
    } else {
      EXPECT_EQ(t->TraceId, c.trace_id);
    }
    EXPECT_EQ(t->ParentSpanId, c.parent) << c.header;
    EXPECT_EQ(t->Flags, c.flags) << c.header;
    EXPECT_TRUE(std::regex_match(t->SpanId, id16));
    EXPECT_NE(t->SpanId, "00f067aa0ba902b7");
    EXPECT_EQ(t->SpanName, "POST /api/thing");
    EXPECT_EQ(t->Route, "/api/thing");
    char flags[3];
    snprintf(flags, sizeof flags, "%02x", c.flags);
    // The outgoing Traceparent carries the new span id, not the parent, with the flags as two hex
    // digits.
    EXPECT_EQ(t->Traceparent(), "00-" + t->TraceId + "-" + t->SpanId + "-" + flags);
    ApiOnExit(r, nullptr);
    EXPECT_EQ(GetTraceContext(r), nullptr);
  }
}

TEST_F(TraceTest, FlagOutsideZeroAndOneOpensNoRecord) {
  int hooked = 0;
  WithPostResponseTrace([&](const TraceContext&) { ++hooked; });
  Flag(2);
  base::http::Request r("GET", "/a");
  r.header.Set("Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // Flag 2 opens no record even with a valid header, so the later ApiOnExit runs no hook.
  EXPECT_EQ(ApiOnEnter(r, "/a"), nullptr);
  EXPECT_EQ(GetTraceContext(r), nullptr);
  ApiOnExit(r, internal::Reply::Make(200, false));
  EXPECT_EQ(hooked, 0);
}

TEST_F(TraceTest, HookSeesTheCompleteRecordAndNothingCarriesOver) {
  Flag(1);
  WithServiceInfo(ServiceInfo{"svc", "addr", "V1", "test"});
  std::vector<std::map<std::string, std::string>> seen;
  int64_t start = 0, end = 0;
  int code = 0;
  std::string service;
  WithPostResponseTrace([&](const TraceContext& t) {
    seen.push_back(t.Attrs);
    start = t.StartTime;
    end = t.EndTime;
    code = t.Reply ? t.Reply->Code : 0;
    service = t.Service ? t.Service->Name : "";
  });
  for (int i = 0; i < 2; ++i) {
    base::http::Request r("GET", "/a");
    TraceContext* t = ApiOnEnter(r, "/a");
    ASSERT_NE(t, nullptr);
    // The second pass starts with no attributes: each request gets a new record, and End empties
    // the old one.
    EXPECT_TRUE(t->Attrs.empty());
    if (i == 0) {
      t->Attr("$user_login", "alice");
      t->Attr("$user_login", "bob");
    }
    ApiOnExit(r, internal::Reply::Make(201, false));
    EXPECT_EQ(code, 201);
    EXPECT_EQ(service, "svc");
    EXPECT_GT(start, 0);
    EXPECT_GE(end, start);
  }
  ASSERT_EQ(seen.size(), 2u);
  // Setting the same attribute twice keeps the later value.
  EXPECT_EQ(seen[0], (std::map<std::string, std::string>{{"$user_login", "bob"}}));
  EXPECT_TRUE(seen[1].empty());
}

TEST_F(TraceTest, DefaultSamplesAboutOneInAHundred) {
  int sampled = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    base::http::Request r("GET", "/a");
    TraceContext* t = ApiOnEnter(r, "/a");
    ASSERT_NE(t, nullptr);
    sampled += t->Flags;
    ApiOnExit(r, nullptr);
  }
  // At 0.01 over 20000 requests the expected count is 200; the test accepts anything from 101 to
  // 399.
  EXPECT_GT(sampled, n / 200);
  EXPECT_LT(sampled, n / 50);
}

}  // namespace
}  // namespace restiva
