// The scheduling service that holds a network (/api/b2s), asked in the hub's name.
#include <gtest/gtest.h>

#include "base/testing/stack.h"
#include "korvane/api/selection_testing.h"
#include "korvane/peers/hub_token.h"
#include "korvane/peers/schedulers.h"
#include "korvane/start.h"
#include "sqlino/sqlino.h"
#include "tests/fakes/b2s.h"
#include "tests/fakes/fakes.h"

namespace {

using korvane::testing::Json;
using korvane::testing::Networks;
using B2SLookup = korvane::testing::SelectionTest;

TEST_F(B2SLookup, NetworkLookupAsksEveryActiveServiceForTheKey) {
  korvane::testing::HoldHubToken(korvane::issueHubToken);
  auto r = hub_->Get("/api/b2s?netid=12");
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.mesg(), "没有可用的调度服务");

  fakes::FakeB2S a(Opt("a", Networks(100, 2))), b(Opt("b", Networks(12, 1)));
  AddService(a);
  AddService(b);
  r = hub_->Get("/api/b2s?netid=12");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), b.Addr());
  ASSERT_EQ(a.CallsTo("/api/net/query").size(), 1u);
  EXPECT_EQ(a.CallsTo("/api/net/query")[0].query.Get("net"), "B:12");
  EXPECT_EQ(a.CallsTo("/api/login")[0].query.Get("t"), *korvane::bToken()) << "asked in the hub's name";

  r = hub_->Get("/api/b2s?netid=13");
  EXPECT_EQ(r.code(), 502);
  EXPECT_EQ(r.mesg(), "无效的网络ID：13");

  r = hub_->Get("/api?endpoint=/api/b2s");
  ASSERT_EQ(r.code(), 200) << r.body;
  ASSERT_EQ(r.data().size(), 1u) << r.body;
  EXPECT_EQ(r.data()[0]["params"][0]["name"], "netid");
  EXPECT_EQ(r.data()[0]["params"][0]["type"], "int");
}

// A service whose login answers without a token is skipped like one that refuses: logged, and
// the next one asked.
TEST_F(B2SLookup, AServiceWhoseLoginHasNoTokenIsSkipped) {
  korvane::testing::HoldHubToken(korvane::issueHubToken);
  fakes::FakePeer a;
  a.SetFor("/api/login", {.body = fakes::Envelope(200, Json{{"tok", "a-token"}})});
  hub_->AddScheduler("a", "http://127.0.0.1", a.Port());
  fakes::FakeB2S b(Opt("b", Networks(12, 1)));
  AddService(b);
  auto r = hub_->Get("/api/b2s?netid=12");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), b.Addr());
  EXPECT_EQ(a.Count(), 1u) << "the login only";
  const std::string log = korvane::testing::ReadFile(hub_->Dir() + "/log");
  // One record of it, the walk's own.
  EXPECT_EQ(korvane::testing::Count(log, "b2s login failed"), 1u) << log;
  EXPECT_EQ(korvane::testing::Count(log, "no token"), 1u) << log;
  const size_t at = log.find("b2s login failed");
  EXPECT_NE(log.find("error: the scheduling service's login reply has no token", at), std::string::npos) << log;

  // With no service left the walk's own answer stands.
  sqlino::Exec(hub_->DB(), "DELETE FROM scheduler WHERE ident='b'");
  r = hub_->Get("/api/b2s?netid=12");
  EXPECT_EQ(r.code(), 502);
  EXPECT_EQ(r.mesg(), "无效的网络ID：12");
}

// A service's answer nested as deep as the reader takes it fails that call, answered as such;
// the hub goes on serving.
TEST_F(B2SLookup, AnAnswerNestedToTheReadersBoundFailsTheCallNotTheHub) {
  korvane::testing::HoldHubToken(korvane::issueHubToken);
  const std::string deep = "{\"code\":200,\"data\":" + base::testing::NestedJson(9999) + "}";
  fakes::FakePeer a;
  a.SetFor("/api/login", {.body = fakes::Envelope(200, Json{{"token", "a-token"}})});
  hub_->AddScheduler("a", "http://127.0.0.1", a.Port());
  struct Case {
    const char* path;  // the call answered deep
    std::string request;
    int code;
  } cases[] = {
      {"/api/net/query", "/api/b2s?netid=12", 502},
      {"/api/login", "/api/b2s?netid=12", 502},  // that service's failure only
      {"/api/auth", "/api/user/lookup?sched=a&t=x", 500},
      {"/api/auth", "/api/access?ident=a&token=x", 500},
  };
  for (const Case& c : cases) {
    a.SetFor(c.path, {.body = deep});
    auto r = hub_->Get(c.request);
    EXPECT_EQ(r.code(), c.code) << c.path << ": " << r.body.substr(0, 300);
    a.SetFor(c.path, {.body = fakes::Envelope(200, Json{{"token", "a-token"}})});
  }
  EXPECT_EQ(hub_->Get("/api/masterkey").code(), 200) << "the hub still serves";
}

// A caller that gives up while a service is silent takes the walk's call to it along, long
// before the call's own deadline, and the walk goes no further: the services after it are not
// asked and nothing is logged of them.
TEST_F(B2SLookup, ACallerThatLeavesEndsTheWalkAndItsCallToASilentService) {
  using namespace std::chrono_literals;
  korvane::testing::HoldHubToken(korvane::issueHubToken);
  korvane::testing::PeerDeadline long_deadline(30s);
  fakes::SilentPeer silent(60s);
  hub_->AddScheduler("a", "http://127.0.0.1", silent.Port());
  fakes::FakeB2S b(Opt("b", Networks(12, 1)));
  AddService(b);

  const std::string failed =
      korvane::testing::LeaveWhen(hub_->Url("/api/b2s?netid=12"), [&] { return silent.Accepted() == 1; });
  EXPECT_NE(failed.find("context canceled"), std::string::npos) << failed;
  EXPECT_TRUE(base::testing::Eventually([&] { return silent.Open() == 0; }, 5s))
      << "the call to the silent service outlived its caller";
  EXPECT_FALSE(base::testing::Eventually([&] { return b.Count() > 0; }, 500ms)) << "the walk went on";
  const std::string log = korvane::testing::ReadFile(hub_->Dir() + "/log");
  EXPECT_EQ(korvane::testing::Count(log, "b2s "), 0u) << log;
  EXPECT_EQ(korvane::testing::Count(log, "context canceled"), 0u) << log;
}

}  // namespace
