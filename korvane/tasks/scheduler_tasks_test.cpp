/*
 * Tests the scheduler reload task, the hub token renewal task, and both together as a summary
 * round would use them. Each test runs its tasks on a ManualSleeper instead of real time. It reads
 * state only after WaitPauses(n) returns true, with n one more than the passes it expects to have
 * run. It then calls Tick to release the next pass. Every test calls stopSchedulerTasks before it
 * ends, so no task thread runs on past the locals, fakes and database its passes use.
 */
#include "korvane/peers/schedulers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "guardo/guardo.h"
#include "korvane/peers/b2s.h"
#include "korvane/peers/hub_token.h"
#include "korvane/start.h"
#include "korvane/tasks/scheduler_tasks.h"
#include "korvane/testing.h"
#include "tests/fakes/b2s.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::ManualSleeper;
using korvane::testing::ReadFile;


// Sorted so the comparisons below do not depend on the order in which a pass stores the rows.
std::vector<std::string> Idents(const korvane::SchedulerList& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.push_back(s.Ident);
  std::sort(out.begin(), out.end());
  return out;
}

// Two active rows and a disabled one: the snapshot holds the active two; enabling the third
// shows at the next pass; a pass that cannot read the table keeps the last snapshot and
// reports the failure to the service log.
TEST(SchedulerReload, ActiveRowsOnlyAndAFailedPassKeepsTheSnapshot) {
  KORVANE_NEEDS_TEST_DB();
  korvane::testing::Hub h;
  h.AddScheduler("a", "http://127.0.0.1", 9001);
  h.AddScheduler("b", "http://127.0.0.1", 9002);
  h.AddScheduler("off", "http://127.0.0.1", 9003, 1);
  // Checked before loadSchedulers, so the active rows seen below can only come from the reload's
  // first pass.
  EXPECT_TRUE(korvane::schedulerList()->empty());

  ManualSleeper clock;
  korvane::loadSchedulers(korvane::db, clock.sleeper());
  // The reload has no first pause, so reaching the first pause means the at-once pass has
  // finished; its period is kSchedulerReloadPeriod.
  ASSERT_TRUE(clock.WaitPauses(1));
  EXPECT_EQ(clock.LastPeriod(), std::chrono::hours(1));
  // The snapshot is kept so that, after later passes, the test can check that a stored list is
  // replaced rather than edited.
  auto first = korvane::schedulerList();
  EXPECT_EQ(Idents(*first), (std::vector<std::string>{"a", "b"}));
  for (const auto& s : *first) {
    EXPECT_EQ(s.Host, "http://127.0.0.1");
    EXPECT_EQ(s.Addr(), "http://127.0.0.1:" + std::to_string(s.Port));
  }

  // The row added with status 1 is the disabled one; setting status to 0 makes the next pass take
  // it as active.
  h.DB().Exec("UPDATE scheduler SET status=0 WHERE ident='off'");
  clock.Tick();
  ASSERT_TRUE(clock.WaitPauses(2));
  EXPECT_EQ(Idents(*korvane::schedulerList()), (std::vector<std::string>{"a", "b", "off"}));
  EXPECT_EQ(Idents(*first), (std::vector<std::string>{"a", "b"})) << "a reader's list never changes under it";

  // With the table renamed, the pass's query fails; the pass's trap keeps the last snapshot and
  // writes to the service log.
  h.DB().Exec("RENAME TABLE scheduler TO scheduler_gone");
  clock.Tick();
  ASSERT_TRUE(clock.WaitPauses(3));
  EXPECT_EQ(Idents(*korvane::schedulerList()), (std::vector<std::string>{"a", "b", "off"}));
  // Only the presence of "scheduler" somewhere in the log is checked, not the wording of the
  // entry.
  EXPECT_NE(ReadFile(h.Dir() + "/log").find("scheduler"), std::string::npos) << "the failure is reported";

  h.DB().Exec("RENAME TABLE scheduler_gone TO scheduler");
  // The table is restored but emptied, so the next pass succeeds with zero rows and must replace
  // the snapshot with an empty list.
  h.DB().Exec("DELETE FROM scheduler");
  clock.Tick();
  ASSERT_TRUE(clock.WaitPauses(4));
  EXPECT_TRUE(korvane::schedulerList()->empty()) << "an empty table is stored too";
  korvane::stopSchedulerTasks();
}

TEST(HubToken, IssuedAtOnceRenewedDailyAndAFailedRenewalKeepsTheToken) {
  // Atomics because the issuer runs on the renewal task's thread while the test body sets fail and
  // reads nothing else.
  std::atomic<int> n{0};
  std::atomic<bool> fail{false};
  ManualSleeper clock;
  korvane::initBToken(
      [&] {
        if (fail) guardo::Raise("issuer down");
        return "tok" + std::to_string(++n);
      },
      clock.sleeper());
  // "tok1" comes from the synchronous first issue; the task's first_pause is a whole renewal
  // period, so no renewal has run yet.
  EXPECT_EQ(*korvane::bToken(), "tok1") << "set before initBToken returns";
  ASSERT_TRUE(clock.WaitPauses(1));
  EXPECT_EQ(clock.LastPeriod(), std::chrono::hours(24));

  clock.Tick();
  ASSERT_TRUE(clock.WaitPauses(2));
  EXPECT_EQ(*korvane::bToken(), "tok2");

  // The raising issuer fails before ++n, so this pass stores nothing and the next successful
  // renewal yields "tok3", not "tok4".
  fail = true;
  clock.Tick();
  ASSERT_TRUE(clock.WaitPauses(3));
  EXPECT_EQ(*korvane::bToken(), "tok2");

  fail = false;
  clock.Tick();
  ASSERT_TRUE(clock.WaitPauses(4));
  EXPECT_EQ(*korvane::bToken(), "tok3");
  // Stopped before the second initBToken and before n and fail, which the issuer captures by
  // reference, go out of scope.
  korvane::stopSchedulerTasks();

  // The first issue is not trapped: start-up ends on it.
  EXPECT_THROW(korvane::initBToken([]() -> std::string { guardo::Raise("no sessions"); }, clock.sleeper()),
               guardo::Panic);
  // The raise happens before storeBToken and startTask, so neither the stored token nor the task
  // changes.
  EXPECT_EQ(*korvane::bToken(), "tok3");
}

}  // namespace

namespace {

// The hub's own session: the pseudo-user's id with an empty name, 30 days long; a renewal
// opens a new one and ends the previous one at that moment.
TEST(HubToken, ThePseudoUsersSessionEndsAtRenewal) {
  KORVANE_NEEDS_TEST_DB();
  korvane::testing::Hub h("", korvane::testing::Parts{.users = true});
  ManualSleeper renew;
  // Milliseconds since the epoch, the same unit as the valid column, to bound the session ends
  // read below.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  korvane::initBToken(korvane::issueHubToken, renew.sleeper());
  const std::string first = *korvane::bToken();
  const auto info = usermgr::CheckToken(first);
  ASSERT_FALSE(info.err) << info.err->Error();
  EXPECT_EQ(info.uid, korvane::kHubUid | korvane::kHubRoles);

  // Rows ordered by valid, so after a renewal the ended session sorts before the new 30-day one.
  auto sessions = [&] {
    std::vector<std::pair<std::string, int64_t>> out;
    sqlino::Rows rows = h.DB().Query("SELECT userid, name, valid FROM _um_tokens ORDER BY valid");
    while (rows.Next()) {
      const auto& c = rows.Current();
      EXPECT_EQ(c[0].value_or(""), "3333333333");
      out.emplace_back(c[1].value_or("?"), std::stoll(c[2].value_or("0")));
    }
    return out;
  };
  // Milliseconds in a day: 24 × 60 × 60 × 1000 = 86400000.
  constexpr int64_t kDay = 86400000;
  auto s1 = sessions();
  ASSERT_EQ(s1.size(), 1u);
  EXPECT_EQ(s1[0].first, "");
  EXPECT_GE(s1[0].second, before + 30 * kDay);

  // Pause 1 is the 24-hour first pause; Tick releases one renewal, and pause 2 means it has
  // finished.
  ASSERT_TRUE(renew.WaitPauses(1));
  renew.Tick();
  ASSERT_TRUE(renew.WaitPauses(2));
  korvane::stopSchedulerTasks();
  EXPECT_NE(*korvane::bToken(), first);
  const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  auto s2 = sessions();
  ASSERT_EQ(s2.size(), 2u);
  // The older row's end lies between before and after, so the renewal set it to the moment it ran
  // rather than leaving it 30 days out.
  EXPECT_LE(s2[0].second, after) << "the previous session ended at the renewal";
  EXPECT_GE(s2[0].second, before);
  EXPECT_GE(s2[1].second, before + 30 * kDay);
  EXPECT_FALSE(usermgr::CheckToken(*korvane::bToken()).err);
}

}  // namespace

namespace {

// Two services registered and active, a third registered but disabled: a round over the
// snapshot reaches only the active two, each with the hub token of the moment; after a
// renewal the next round carries the new token.
TEST(SchedulerRound, OnlyActiveServicesAreCalledWithTheCurrentHubToken) {
  KORVANE_NEEDS_TEST_DB();
  korvane::testing::Hub h;
  fakes::FakeB2S a({.ident = "a"}), b({.ident = "b"}), off({.ident = "off"});
  h.AddScheduler("a", a.Host(), a.Port());
  h.AddScheduler("b", b.Host(), b.Port());
  h.AddScheduler("off", off.Host(), off.Port(), 1);

  // Separate sleepers let the token be renewed between rounds without a reload pass changing the
  // snapshot.
  ManualSleeper reload, renew;
  korvane::loadSchedulers(korvane::db, reload.sleeper());
  std::atomic<int> n{0};
  korvane::initBToken([&] { return "hub-" + std::to_string(++n); }, renew.sleeper());
  // The rounds need a snapshot, so they wait for the reload's first pass; the renewal sleeper is
  // waited on only before the second round.
  ASSERT_TRUE(reload.WaitPauses(1));

  const std::string kPath = "/api/hub/network/summary/daily";
  // Each round reads the snapshot and the token anew, so a renewal between rounds is visible in
  // the second one.
  auto round = [&] {
    auto list = korvane::schedulerList();
    for (const auto& s : *list) {
      base::http::Values q;
      q.Set("t", *korvane::bToken());
      q.Set("date", "2026-01-01");
      nlohmann::ordered_json data;
      base::Error err = korvane::b2sGet({}, s.Addr(), kPath, q, data);
      EXPECT_FALSE(err) << s.Ident << ": " << err->Error();
    }
  };
  round();
  ASSERT_TRUE(renew.WaitPauses(1));
  renew.Tick();
  ASSERT_TRUE(renew.WaitPauses(2));
  round();
  korvane::stopSchedulerTasks();

  // Each active fake must have exactly two calls: the first with the synchronously issued "hub-1"
  // and the second with the renewed "hub-2".
  for (auto* f : {&a, &b}) {
    const auto calls = f->CallsTo(kPath);
    ASSERT_EQ(calls.size(), 2u) << f->Ident();
    EXPECT_EQ(calls[0].query.Get("t"), "hub-1");
    EXPECT_EQ(calls[1].query.Get("t"), "hub-2");
  }
  EXPECT_EQ(off.Count(), 0u);
}

}  // namespace
