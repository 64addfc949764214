#include <gtest/gtest.h>

#include <thread>

#include "korvane/tasks/summary.h"
#include "korvane/testing.h"
#include "tests/fakes/b2s.h"

namespace {

using namespace std::chrono;

sys_days Day(const std::string& t) {
  sys_days d{};
  EXPECT_TRUE(korvane::parseDay(t, d)) << t;
  return d;
}

TEST(SummaryDay, ParseAndFormat) {
  EXPECT_EQ(korvane::dayText(Day("0001-01-01") + days(1)), "0001-01-02");
  EXPECT_EQ(korvane::dayText(Day("2024-02-28") + days(1)), "2024-02-29");
  EXPECT_EQ(korvane::dayText(Day("2026-12-31") + days(1)), "2027-01-01");
  sys_days d{};
  for (const char* bad : {"", "2026-13-01", "2026-02-30", "2026-1-01", "2026-01-01 00:00", "20x6-01-01", "+026-01-01", "-026-01-01"})
    EXPECT_FALSE(korvane::parseDay(bad, d)) << bad;
}

struct Summary {
  korvane::testing::Hub hub;
  std::vector<std::unique_ptr<fakes::FakeB2S>> services;
  explicit Summary(std::vector<std::string> idents) {
    for (const auto& id : idents) {
      fakes::FakeB2S::Options o;
      o.ident = id;
      o.data.days = {{"2026-11-28", 1, 2, 3}, {"2026-11-30", 4, 5, 6}};
      services.push_back(std::make_unique<fakes::FakeB2S>(o));
      hub.AddScheduler(id, services.back()->Host(), services.back()->Port());
    }
    EXPECT_FALSE(korvane::reloadSchedulers(hub.DB()));
    korvane::testing::HoldHubToken("hub-token");
  }
  std::vector<std::string> Asked(size_t i) {
    std::vector<std::string> out;
    for (const auto& c : services[i]->CallsTo("/api/hub/network/summary/daily")) out.push_back(c.query.Get("date"));
    return out;
  }
  std::vector<std::string> Rows(const std::string& ident) {
    std::vector<std::string> out;
    auto rows = hub.DB().Query(
        "SELECT DATE_FORMAT(sum_date, '%Y-%m-%d'), net_cnt, act_cnt, con_cnt FROM data_daily WHERE ident=? "
        "ORDER BY sum_date",
        {ident});
    while (rows.Next()) {
      std::string d;
      int64_t n = 0, a = 0, c = 0;
      rows.Scan(d, n, a, c);
      out.push_back(d + " " + std::to_string(n) + "/" + std::to_string(a) + "/" + std::to_string(c));
    }
    return out;
  }
};

// The first pass walks from the zero date by the answered dates to yesterday; the next asks
// for the last stored day once and takes its new counts.
TEST(SummaryPass, WalksByAnsweredDatesThenAsksTheLastDayAgain) {
  KORVANE_NEEDS_TEST_DB();
  Summary s({"s1"});
  korvane::summaryPass(s.hub.DB(), Day("2026-12-02"));
  EXPECT_EQ(s.Asked(0), (std::vector<std::string>{"0001-01-01", "2026-11-29", "2026-12-01"}));
  EXPECT_EQ(s.Rows("s1"), (std::vector<std::string>{"2026-11-28 1/2/3", "2026-11-30 4/5/6", "2026-12-01 0/0/0"}));
  for (const auto& c : s.services[0]->Calls()) EXPECT_EQ(c.query.Get("t"), "hub-token");

  auto d = s.services[0]->Data();
  d.days.push_back({"2026-12-01", 7, 8, 9});
  s.services[0]->SetData(d);
  s.services[0]->Clear();
  korvane::summaryPass(s.hub.DB(), Day("2026-12-02"));
  EXPECT_EQ(s.Asked(0), (std::vector<std::string>{"2026-12-01"}));
  EXPECT_EQ(s.Rows("s1").back(), "2026-12-01 7/8/9");
}

// A refusing service ends the pass: the one after it waits; an answer past today ends a walk.
TEST(SummaryPass, FailureEndsThePassAndLateAnswerEndsTheWalk) {
  KORVANE_NEEDS_TEST_DB();
  Summary s({"a1", "b2"});
  const auto list = korvane::schedulerList();
  ASSERT_EQ(list->size(), 2u);
  const size_t first = (*list)[0].Ident == "a1" ? 0 : 1;
  s.services[first]->SetRefusal(500, "down");
  korvane::summaryPass(s.hub.DB(), Day("2026-12-02"));
  EXPECT_TRUE(s.Asked(1 - first).empty());

  s.services[first]->Reset();
  korvane::summaryPass(s.hub.DB(), Day("2026-11-20"));
  EXPECT_EQ(s.Asked(first).size(), 2u);  // the refused ask, then one answered past today
  EXPECT_EQ(s.Asked(1 - first), (std::vector<std::string>{"0001-01-01"}));
}

// An answer is stored as the database reads its date before the walk reads it; a date the walk
// cannot read ends the pass after the store.
TEST(SummaryPass, AnswerIsStoredBeforeItsDateIsRead) {
  KORVANE_NEEDS_TEST_DB();
  Summary s({"s1"});
  auto d = s.services[0]->Data();
  d.days = {{"2026-11-5", 1, 2, 3}};
  s.services[0]->SetData(d);
  korvane::summaryPass(s.hub.DB(), Day("2026-12-02"));
  EXPECT_EQ(s.Asked(0), (std::vector<std::string>{"0001-01-01"}));
  EXPECT_EQ(s.Rows("s1"), (std::vector<std::string>{"2026-11-05 1/2/3"}));
}

// A walk that does not move on ends without failure and the next service is walked in the same
// pass: a service answering one fixed date (so also one answering a day before the asked one),
// and one answering every asked day from the zero date, which would take 739,000 asks to reach
// today; the next pass goes on from its last stored day.
TEST(SummaryPass, AWalkThatDoesNotMoveOnEndsAndTheNextServiceIsWalked) {
  KORVANE_NEEDS_TEST_DB();
  Summary s({"a1", "b2"});
  const auto list = korvane::schedulerList();
  ASSERT_EQ(list->size(), 2u);
  const size_t first = (*list)[0].Ident == "a1" ? 0 : 1, second = 1 - first;
  const std::string stuck = (*list)[0].Ident;

  s.services[first]->SetAnswer(nlohmann::ordered_json{{"date", "2026-11-29"}, {"net_cnt", 1}, {"act_cnt", 1}, {"con_cnt", 1}},
                               "/api/hub/network/summary/daily");
  korvane::summaryPass(s.hub.DB(), Day("2026-12-02"));
  EXPECT_EQ(s.Asked(first), (std::vector<std::string>{"0001-01-01", "2026-11-30"}));
  EXPECT_EQ(s.Rows(stuck), (std::vector<std::string>{"2026-11-29 1/1/1"}));
  EXPECT_EQ(s.Asked(second), (std::vector<std::string>{"0001-01-01", "2026-11-29", "2026-12-01"}));

  s.services[first]->Reset();
  s.services[first]->SetData({});  // every asked day is answered as itself
  s.services[first]->Clear();
  s.services[second]->Clear();
  s.hub.DB().Exec("DELETE FROM data_daily");
  korvane::summaryPass(s.hub.DB(), Day("2026-12-02"), {}, 3);
  EXPECT_EQ(s.Asked(first), (std::vector<std::string>{"0001-01-01", "0001-01-02", "0001-01-03"}));
  EXPECT_EQ(s.Asked(second).size(), 3u);
  s.services[first]->Clear();
  korvane::summaryPass(s.hub.DB(), Day("2026-12-02"), {}, 3);
  EXPECT_EQ(s.Asked(first), (std::vector<std::string>{"0001-01-03", "0001-01-04", "0001-01-05"}));
}

// A stop request ends the pass after the ask under way: no further day, no further service.
TEST(SummaryPass, StopRequestEndsThePassBetweenAsks) {
  KORVANE_NEEDS_TEST_DB();
  Summary s({"a1", "b2"});
  const auto list = korvane::schedulerList();
  ASSERT_EQ(list->size(), 2u);
  const size_t first = (*list)[0].Ident == "a1" ? 0 : 1;
  s.services[first]->SetDelay(milliseconds(300));
  std::stop_source stop;
  std::thread asker([&] {
    if (s.services[first]->WaitFor(1)) stop.request_stop();
  });
  korvane::summaryPass(s.hub.DB(), Day("2026-12-02"), stop.get_token());
  asker.join();
  EXPECT_EQ(s.Asked(first), (std::vector<std::string>{"0001-01-01"}));
  EXPECT_TRUE(s.Asked(1 - first).empty());
  EXPECT_EQ(s.Rows((*list)[0].Ident).size(), 1u) << "the answer under way is still stored";
}

TEST(SummaryPass, TaskRunsAtOnceThenHourly) {
  KORVANE_NEEDS_TEST_DB();
  Summary s({"s1"});
  korvane::ManualSleeper clock;
  korvane::startSummary(korvane::db, clock.sleeper());
  ASSERT_TRUE(clock.WaitPauses(1));
  EXPECT_EQ(clock.LastPeriod(), hours(1));
  EXPECT_FALSE(s.Asked(0).empty());
  korvane::stopSummary();
}

}  // namespace
