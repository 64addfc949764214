// The choice of a scheduling service for a user (/api/scheduler), against fake services.
#include <gtest/gtest.h>

#include "korvane/api/selection_testing.h"
#include "korvane/tasks/monitor.h"
#include "sqlino/sqlino.h"
#include "tests/fakes/b2s.h"
#include "tests/fakes/fakes.h"

namespace {

using korvane::testing::Json;
using korvane::testing::Networks;
using korvane::testing::TokenOf;
using Selection = korvane::testing::SelectionTest;

TEST_F(Selection, SmallestLoadIsChosenBoundAndThenAnsweredWithoutAsking) {
  fakes::FakeB2S a(Opt("a", Networks(100, 5))), b(Opt("b", Networks(200, 3))), c(Opt("c", Networks(300, 3)));
  for (auto* s : {&a, &b, &c}) AddService(*s);

  auto r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), (Json{{"addr", b.Addr()}, {"upd", "https://upd.example.com"}}));
  EXPECT_EQ(Bound(ann_), "b") << "of equal totals the first one met stays";
  ASSERT_EQ(a.CallsTo("/api/net/query").size(), 1u);
  EXPECT_EQ(a.CallsTo("/api/net/query")[0].query.Get("owner"), std::to_string(ann_));
  EXPECT_EQ(korvane::monitoredAddrs(), std::vector<std::string>{b.Addr()});

  // The binding answers even while its service is disabled, and no service is asked.
  sqlino::Exec(hub_->DB(), "UPDATE scheduler SET status=1 WHERE ident='b'");
  for (auto* s : {&a, &b, &c}) s->Clear();
  r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.data()["addr"], b.Addr());
  EXPECT_EQ(a.Count() + b.Count() + c.Count(), 0u);
}

// The walk logs in to each service with the caller's own token, not the hub's: a service that
// takes only another token is left out however small its load.
TEST_F(Selection, TheWalkLogsInWithTheCallersToken) {
  fakes::FakeB2S a(Opt("a", Networks(100, 1))), b(Opt("b", Networks(200, 3)));
  for (auto* s : {&a, &b}) AddService(*s);
  korvane::testing::HoldHubToken("hub-token");
  const std::string ann = TokenOf(ann_);
  a.AcceptLoginOnly("hub-token");
  b.AcceptLoginOnly(ann);
  auto r = hub_->Get("/api/scheduler?t=" + ann);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["addr"], b.Addr());
  for (auto* s : {&a, &b}) {
    ASSERT_EQ(s->CallsTo("/api/login").size(), 1u);
    EXPECT_EQ(s->CallsTo("/api/login")[0].query.Get("t"), ann);
  }
  EXPECT_EQ(a.CallsTo("/api/net/query").size(), 0u);
}

TEST_F(Selection, AServiceHoldingTheUsersNetworksWinsWhateverItsLoad) {
  fakes::FakeB2S a(Opt("a", Networks(100, 2))), b(Opt("b", Networks(200, 1))), c(Opt("c", Networks(300, 9, 1, ann_)));
  a.SetFailure(500, "/api/login");  // skipped, not fatal
  for (auto* s : {&a, &b, &c}) AddService(*s);
  auto r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["addr"], c.Addr());
  EXPECT_EQ(Bound(ann_), "c");
}

TEST_F(Selection, AServiceWhoseLoginHasNoTokenIsSkipped) {
  fakes::FakePeer a;
  a.SetFor("/api/login", {.body = fakes::Envelope(200, Json{{"tok", "a-token"}})});
  hub_->AddScheduler("a", "http://127.0.0.1", a.Port());
  fakes::FakeB2S b(Opt("b", Networks(200, 3)));
  AddService(b);
  auto r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["addr"], b.Addr());
  EXPECT_EQ(Bound(ann_), "b");
}

// A walk whose caller gives up while it waits for a silent service writes no binding: one
// chosen from the services asked before would hold the user for good.
TEST_F(Selection, AWalkWhoseCallerLeftBindsNobody) {
  using namespace std::chrono_literals;
  // Short: a walk that went on would have chosen "a" and bound ann to it soon after.
  korvane::testing::PeerDeadline short_deadline(1s);
  fakes::FakeB2S a(Opt("a", Networks(100, 2)));
  fakes::SilentPeer silent(60s);
  AddService(a);
  hub_->AddScheduler("b", "http://127.0.0.1", silent.Port());

  const std::string failed = korvane::testing::LeaveWhen(hub_->Url("/api/scheduler?t=" + TokenOf(ann_)),
                                                          [&] { return silent.Accepted() == 1; });
  EXPECT_NE(failed.find("context canceled"), std::string::npos) << failed;
  ASSERT_EQ(a.CallsTo("/api/net/query").size(), 1u) << "the first service answered its count";
  EXPECT_TRUE(base::testing::Eventually([&] { return silent.Open() == 0; }, 5s));
  EXPECT_FALSE(base::testing::Eventually([&] { return !Bound(ann_).empty(); }, 2s)) << "bound to " << Bound(ann_);
  const std::string log = korvane::testing::ReadFile(hub_->Dir() + "/log");
  EXPECT_EQ(korvane::testing::Count(log, "b2s "), 0u) << log;
}

TEST_F(Selection, Refusals) {
  // No active service.
  fakes::FakeB2S off(Opt("off", Networks(100, 1)));
  AddService(off, 1);
  auto r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.mesg(), "没有可用的调度服务");

  // Every service fails: nothing is bound.
  fakes::FakeB2S a(Opt("a", Networks(200, 1))), b(Opt("b", Networks(300, 1)));
  a.SetFailure(502, "/api/login");
  b.SetRefusal(401, "no", "/api/net/query");
  AddService(a);
  AddService(b);
  r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.mesg(), "获取scheduler信息失败");
  EXPECT_EQ(Bound(ann_), "");

  r = hub_->Get("/api/scheduler?t=bogus");
  EXPECT_EQ(r.code(), 401);
}

TEST_F(Selection, OnlyAnAdministratorPlacesAnotherUser) {
  fakes::FakeB2S a(Opt("a", Networks(100, 1)));
  AddService(a);
  auto r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_) + "&uid=" + std::to_string(bob_));
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "您没有使用本API的权限");
  EXPECT_EQ(Bound(bob_), "");
  EXPECT_EQ(a.Count(), 0u);

  r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_) + "&uid=" + std::to_string(ann_));
  EXPECT_EQ(r.code(), 200) << "naming oneself is no other user";

  r = hub_->Get("/api/scheduler?t=" + TokenOf(bob_) + "&uid=4242");
  EXPECT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(Bound(4242), "a") << "the account need not exist";
  EXPECT_EQ(Bound(bob_), "");
}

TEST_F(Selection, AnOddCountReplyIsThatServicesFailureOnly) {
  // "a" answers the count query as told; "b" holds 3 networks, none of the user's.
  fakes::FakePeer a;
  fakes::Answer login;
  login.body = fakes::Envelope(200, Json{{"token", "a-token"}});
  a.SetFor("/api/login", login);
  hub_->AddScheduler("a", "http://127.0.0.1", a.Port());
  fakes::FakeB2S b(Opt("b", Networks(200, 3)));
  AddService(b);

  struct Case {
    Json data;  // null: no data at all
    std::string chosen;
  } cases[] = {
      {nullptr, "a"},  // nothing counted: the least loaded
      {Json{{"total", 1}}, "a"},
      {Json{{"total", "1"}, {"count", 0}}, "b"},
      {Json{{"total", 1}, {"count", 1.5}}, "b"},
      {Json::array({1, 2}), "b"},
      {Json("1"), "b"},
  };
  const std::string token = TokenOf(ann_);
  for (const auto& c : cases) {
    sqlino::Exec(hub_->DB(), "DELETE FROM user_sche");
    fakes::Answer counts;
    counts.body = fakes::Envelope(200, c.data);
    a.SetFor("/api/net/query", counts);
    auto r = hub_->Get("/api/scheduler?t=" + token);
    EXPECT_EQ(r.code(), 200) << c.data.dump() << ": " << r.body;
    EXPECT_EQ(Bound(ann_), c.chosen) << c.data.dump();
  }
}

}  // namespace
