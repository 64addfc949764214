// A caller's level of privilege (/api/privileged), its own or for a scheduling service.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "korvane/api/selection_testing.h"
#include "tests/fakes/b2s.h"

namespace {

using korvane::testing::Json;
using korvane::testing::Networks;
using korvane::testing::TokenOf;
using Privileged = korvane::testing::SelectionTest;

TEST_F(Privileged, LevelByCaller) {
  fakes::FakeB2S s(Opt("s", Networks(100, 1)));
  AddService(s);
  const std::string ann = TokenOf(ann_), bob = TokenOf(bob_), carol = TokenOf(carol_);
  korvane::testing::Response r;
  // Each fixture user's own token gives their level: bob 0, carol 1, ann 2.
  for (const auto& [t, level] : {std::pair{bob, 0}, {carol, 1}, {ann, 2}}) {
    r = hub_->Get("/api/privileged?t=" + t);
    ASSERT_EQ(r.code(), 200) << r.body;
    EXPECT_EQ(r.data()["level"], level);
  }
  // A token issued by the fake service "s", sent together with sched=s, resolves to carol with the
  // same level.
  r = hub_->Get("/api/privileged?t=" + s.IssueUserToken(carol_) + "&sched=s");
  EXPECT_EQ(r.data(), (Json{{"id", carol_}, {"level", 1}}));
}

}  // namespace
