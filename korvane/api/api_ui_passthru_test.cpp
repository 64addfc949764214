// The console's relays and fixed answers on an in-process hub, against fake scheduling services.
#include <gtest/gtest.h>

#include <map>

#include "korvane/api/console_testing.h"
#include "tests/fakes/b2s.h"
#include "tests/fakes/fakes.h"

namespace {

using korvane::testing::Json;
using korvane::testing::QueryMap;
using korvane::testing::TraceAttrs;

// Registers only the pass-through endpoints, so the node views play no part in these tests.
class PassThrough : public korvane::testing::ConsoleTest {
 protected:
  std::vector<korvane::EndpointGroup> Groups() const override { return {korvane::registerUiPassThrough}; }
};

TEST_F(PassThrough, EveryRelayAnswersAnEmptyPageWhileNoServiceIsActive) {
  fakes::FakeB2S off;
  // The service registered here is never called (Count() is 0 at the end).
  AddService(off.Ident(), off.Port(), 1);
  for (const std::string& path : {"/api/ui/data/province?t=" + admin_, "/api/ui/network/summary?t=" + admin_,
                                 "/api/ui/inspect?t=" + admin_, "/api/ui/oplog?t=" + admin_,
                                 "/api/ui/debug/data?sn=S1&t=" + admin_, "/api/ui/debug/data?sn=S1&t=" + user_}) {
    auto r = hub_->Get(path);
    // The HTTP status and the envelope's code are both 200.
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.code(), 200) << path;
    EXPECT_EQ(r.data().dump(), R"({"list":[],"total":0})") << path;
  }
  EXPECT_EQ(off.Count(), 0u);
}

TEST_F(PassThrough, GuardsAndParameterRefusals) {
  fakes::FakeB2S s;
  AddService(s.Ident(), s.Port());
  struct Case {
    std::string path;
    int code;
  } cases[] = {
      {"/api/ui/data/province?t=" + user_, 403},
      {"/api/ui/network/summary?t=" + user_, 403},
      {"/api/ui/inspect?t=" + user_, 403},
      {"/api/ui/oplog?t=" + user_, 403},
      {"/api/ui/oplog?t=bogus", 401},
      {"/api/ui/debug/data?sn=S1&t=bogus", 401},
      {"/api/ui/index?t=bogus", 401},
      {"/api/ui/debug/data?t=" + user_, 400},
      {"/api/ui/inspect?page=0&t=" + admin_, 400},
      {"/api/ui/inspect?limit=101&t=" + admin_, 400},
      {"/api/ui/oplog?limit=0&t=" + admin_, 400},
      {"/api/ui/inspect?dl=maybe&t=" + admin_, 400},
      {"/api/ui/node/trend?serial=S1&index=app_uptime&period=14&t=" + user_, 400},
      {"/api/ui/node/trend?serial=S1&t=" + user_, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_->Get(c.path).code(), c.code) << c.path;
  // Every refusal comes before any call to the service.
  EXPECT_EQ(s.Count(), 0u) << "refused before any relay";
}

TEST_F(PassThrough, ForwardedQueriesAndTraceAttributes) {
  fakes::FakeB2S s;
  AddService(s.Ident(), s.Port());
  TraceAttrs trace;
  using Q = std::map<std::string, std::string>;
  using A = std::map<std::string, std::string>;
  struct Case {
    std::string path;
    std::string sent_to;
    Q query;
    A attrs;  // "$network" and "$device" as recorded
  } cases[] = {
      {"/api/ui/data/province?t=" + admin_, "/api/hub/data/province", Q{{"t", "hub-token"}}, A{}},
      {"/api/ui/network/summary?t=" + admin_, "/api/hub/network/summary", Q{{"t", "hub-token"}}, A{}},
      {"/api/ui/inspect?t=" + admin_, "/api/hub/inspect",
       Q{{"desc", "true"}, {"dl", "false"}, {"limit", "10"}, {"page", "1"}, {"t", "hub-token"}}, A{}},
      {"/api/ui/inspect?args=header&netid=1001&sn=S1&src=ap&props=a,b&dl=false&page=2&limit=5&desc=false&t=" +
           admin_,
       "/api/hub/inspect",
       Q{{"args", "header"}, {"desc", "false"}, {"dl", "false"}, {"limit", "5"}, {"net", "1001"}, {"page", "2"},
         {"props", "a,b"}, {"sn", "S1"}, {"src", "ap"}, {"t", "hub-token"}},
       A{{"$device", "S1"}, {"$network", "1001"}}},
      {"/api/ui/oplog?netid=1001&acts=login,logout&t=" + admin_, "/api/hub/oplog",
       Q{{"acts", "login,logout"}, {"limit", "10"}, {"net", "1001"}, {"page", "1"}, {"t", "hub-token"}},
       A{{"$network", "1001"}}},
      {"/api/ui/oplog?args=filter&sn=S2&page=3&limit=100&t=" + admin_, "/api/hub/oplog",
       Q{{"args", "filter"}, {"limit", "100"}, {"page", "3"}, {"sn", "S2"}, {"t", "hub-token"}},
       A{{"$device", "S2"}}},
      // The caller's own token, not the hub's.
      {"/api/ui/debug/data?sn=S1&t=" + user_, "/api/hub/debug/data", Q{{"sn", "S1"}, {"t", user_}}, A{}},
  };
  // n counts the requests, so trace.Nth(n) is read as this request's attributes.
  int n = 0;
  for (const auto& c : cases) {
    // Clearing makes Calls()[0] this case's call.
    s.Clear();
    auto r = hub_->Get(c.path);
    ++n;
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.code(), 200) << c.path << ": " << r.body;
    ASSERT_EQ(s.Count(), 1u) << c.path;
    const fakes::B2SCall call = s.Calls()[0];
    EXPECT_EQ(call.path, c.sent_to);
    EXPECT_EQ(QueryMap(call.query), c.query) << c.path;
    // Every relay carries a traceparent header to the service.
    EXPECT_FALSE(call.header.Get("Traceparent").empty()) << c.path;
    A attrs;
    // Only "$device" and "$network" are compared; other attributes are ignored.
    for (const auto& [k, v] : trace.Nth(n))
      if (k == "$device" || k == "$network") attrs[k] = v;
    EXPECT_EQ(attrs, c.attrs) << c.path;
  }
}

TEST_F(PassThrough, AnswerIsStreamedUnchangedWithTypeAndDisposition) {
  fakes::FakeB2S s;
  AddService(s.Ident(), s.Port());
  auto r = hub_->Get("/api/ui/inspect?dl=true&t=" + admin_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header.Get("Content-Disposition"), "attachment; filename=\"inspect.csv\"");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  // rfind with position 0 checks only that the body starts with the CSV header line.
  EXPECT_EQ(r.body.rfind("serial,ap_uptime,packet_loss\n", 0), 0u) << r.body;

  // The peer's envelope passes through as the peer wrote it, refusal included.
  s.SetRefusal(403, "not yours", "/api/hub/oplog");
  r = hub_->Get("/api/ui/oplog?t=" + admin_);
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "not yours");
}

TEST_F(PassThrough, AFailedRelayIsTheFrameworksFailure) {
  fakes::FakeB2S s;
  AddService(s.Ident(), s.Port());
  // A transport failure from the peer becomes the hub's 500, and the peer's body is not passed on.
  s.SetFailure(502, "/api/hub/network/summary");
  auto r = hub_->Get("/api/ui/network/summary?t=" + admin_);
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.body.find("fake failure"), std::string::npos) << "the peer's body is not relayed: " << r.body;
}

TEST_F(PassThrough, APeersPageIsNeverServedAsAPageOfTheHub) {
  fakes::FakePeer peer;
  AddService("peer", peer.Port());
  struct Case {
    std::string sent;
    std::string relayed;
  } cases[] = {
      {"text/html; charset=gbk", "text/plain; charset=gbk"},
      {"TEXT/HTML", "text/plain"},
      {"application/xhtml+xml", "text/plain"},
      {"image/svg+xml", "text/plain"},
      {"text/xml", "text/plain"},
      {"application/json", "application/json"},
      {"text/csv; charset=utf-8", "text/csv; charset=utf-8"},
  };
  const std::string page = "<html><script>alert(1)</script></html>";
  for (const auto& c : cases) {
    fakes::Answer a;
    a.body = page;
    a.content_type = c.sent;
    peer.SetFor("/api/hub/data/province", a);
    auto r = hub_->Get("/api/ui/data/province?t=" + admin_);
    EXPECT_EQ(r.status, 200) << c.sent;
    // Values must hold exactly one Content-Type, so the rewrite replaces the type rather than
    // adding a second one.
    EXPECT_EQ(r.header.Values("Content-Type"), std::vector<std::string>{c.relayed}) << c.sent;
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, page) << "the bytes stay the peer's";
  }
}

TEST_F(PassThrough, FixedAnswers) {
  // A user token is enough here: this answer has no admin check.
  auto r = hub_->Get("/api/ui/index?t=" + user_);
  ASSERT_EQ(r.code(), 200);
  EXPECT_EQ(r.data().dump(),
            R"([{"label":"APP运行时长（秒）","name":"app_uptime"},{"label":"当前丢包率","name":"loss_rates"}])");

  r = hub_->Get("/api/ui/node/trend?serial=S1&index=app_uptime&t=" + user_);
  ASSERT_EQ(r.code(), 200);
  const Json sample = r.data();
  ASSERT_EQ(sample["x"].size(), 11u);
  // Minutes below 10 are zero-padded, so the labels run from 08:00 to 08:10 over eleven points.
  EXPECT_EQ(sample["x"][0], "2026-12-01 08:00");
  EXPECT_EQ(sample["x"][10], "2026-12-01 08:10");
  ASSERT_EQ(sample["y"].size(), 1u);
  ASSERT_EQ(sample["y"][0].size(), 11u);
  // Each sample value is a five-character string, such as "0.125".
  for (const auto& v : sample["y"][0]) EXPECT_EQ(v.get<std::string>().size(), 5u) << v;  // "0.125"
  // The sample is the same whatever serial, index or period is given.
  for (const std::string q : {"serial=S2&index=loss_rates&period=1", "serial=S3&index=x&period=7"}) {
    r = hub_->Get("/api/ui/node/trend?" + q + "&t=" + user_);
    EXPECT_EQ(r.data(), sample) << q;
  }
}

}  // namespace
