// The dashboard endpoints on an in-process hub, over rows put into "data_daily".
#include <gtest/gtest.h>

#include <map>

#include "korvane/api/console_testing.h"
#include "korvane/api/endpoints.h"
#include "korvane/peers/schedulers.h"
#include "korvane/start.h"
#include "korvane/tasks/summary.h"
#include "korvane/testing.h"
#include "sqlino/sqlino.h"
#include "tests/fakes/b2s.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::Json;
using namespace std::chrono;

// Registers only the UI data endpoint group on the hub. Each test writes rows straight into
// data_daily and reads them back through the endpoint.
class Dashboard : public korvane::testing::ConsoleTest {
 protected:
  std::vector<korvane::EndpointGroup> Groups() const override { return {korvane::registerUiData}; }

  // One row per (service, day); the day is SQL, so rows can be dated by the server's clock.
  void Day(const std::string& ident, const std::string& day_sql, int net, int act, int con) {
    // The day expression is joined into the SQL text and only the ident and the three counts are
    // bound. Callers therefore pass either a quoted literal such as '2024-04-01' or a server
    // function such as CURDATE().
    sqlino::Exec(hub_->DB(),
                 "INSERT INTO data_daily (ident, sum_date, net_cnt, act_cnt, con_cnt) VALUES (?, " + day_sql + ", ?, ?, ?)",
                 {ident, int64_t(net), int64_t(act), int64_t(con)});
  }
  // Shorthand for service "s1" that fills only con_cnt. The per-day series sums this column: 5 and
  // 7 on 2024-04-01 come out as "12".
  void Day(const std::string& day, int con) { Day("s1", "'" + day + "'", 0, 0, con); }

  korvane::testing::Response Data(const std::string& query) {
    // The admin token is always sent. The extra query is appended after "&" only when it is
    // non-empty, so Data("") asks with no date at all.
    return hub_->Get("/api/ui/data?t=" + admin_ + (query.empty() ? "" : "&" + query));
  }
};

// The expected x axis is the texts "1" to "n": the days of the month for a daily series, or 12 for
// a monthly one.
Json Labels(unsigned n) {
  Json x = Json::array();
  for (unsigned i = 1; i <= n; ++i) x.push_back(std::to_string(i));
  return x;
}

// y of n labels: "0" but where `set` names a label.
Json Sums(unsigned n, const std::map<unsigned, std::string>& set) {
  // Sums are texts in the reply, so an untouched point is the string "0", not the number.
  Json y = Json::array();
  for (unsigned i = 1; i <= n; ++i) y.push_back(set.count(i) ? set.at(i) : "0");
  return y;
}

TEST_F(Dashboard, SeriesForFixedDates) {
  Day("s1", "'2024-04-01'", 0, 0, 5);
  Day("s2", "'2024-04-01'", 0, 0, 7);  // services of one day are added together
  Day("2024-04-30", 3);
  Day("2024-05-15", 100);
  Day("2024-03-31", 9);
  Day("2023-12-31", 1000);
  Day("2025-06-10", 50);
  Day("2025-06-11", 1);

  struct Case {
    std::string query;
    unsigned labels;
    std::map<unsigned, std::string> sums;
    std::string date;
  };
  // Traces: opt=pre from 2024-05-15 gives 2024-04-15, a 30-day April whose day 1 holds 12 and day
  // 30 holds 3. 2024-01-31 plus one month is Feb 31, which runs on to 2024-03-02 because February
  // 2024 has 29 days; 2023 has 28, so 2023-03-03. Monthly next from 2024-02-29 is 2025-02-29,
  // which becomes 2025-03-01, and June 2025 sums 50+1=51.
  const Case cases[] = {
      {"date=2024-05-15&opt=pre", 30, {{1, "12"}, {30, "3"}}, "2024-04-15"},
      {"type=day&date=2024-05-15", 31, {{15, "100"}}, "2024-05-15"},
      // A day past the end of the month runs on into the next one.
      {"date=2024-01-31&opt=next", 31, {{31, "9"}}, "2024-03-02"},
      {"date=2023-01-31&opt=next", 31, {}, "2023-03-03"},
      {"date=2024-03-31&opt=pre", 31, {{31, "9"}}, "2024-03-02"},
      {"date=2024-02-10", 29, {}, "2024-02-10"},
      {"date=2024-12-31&opt=next", 31, {}, "2025-01-31"},
      {"type=mon&date=2024-02-29", 12, {{3, "9"}, {4, "15"}, {5, "100"}}, "2024-02-29"},
      {"type=mon&date=2024-02-29&opt=next", 12, {{6, "51"}}, "2025-03-01"},
      {"type=mon&date=2024-07-01&opt=pre", 12, {{12, "1000"}}, "2023-07-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = Data(c.query);
    ASSERT_EQ(r.code(), 200) << r.body;
    // Comparing dumps also checks key order and value types, not only equal content.
    EXPECT_EQ(r.data().dump(), (Json{{"date", c.date}, {"x", Labels(c.labels)}, {"y", Sums(c.labels, c.sums)}}).dump());
  }
}

// The days the summary task stores from a scheduling service are the dashboard's points.
TEST_F(Dashboard, SeriesOfSummarisedDays) {
  fakes::FakeB2S::Options o;
  // Each entry is a day followed by three counts. The third count ends up in the column the series
  // sums.
  o.data.days = {{"2026-11-28", 1, 2, 3}, {"2026-11-30", 4, 5, 6}, {"2026-12-01", 7, 8, 9}};
  fakes::FakeB2S b2s(o);
  AddService(b2s.Ident(), b2s.Port());  // asked with the fixture's hub token
  sys_days today{};
  ASSERT_TRUE(korvane::parseDay("2026-12-02", today));
  // The summary pass runs with today fixed at 2026-12-02, so all three earlier days are stored.
  korvane::summaryPass(hub_->DB(), today);

  auto r = Data("date=2026-12-20&opt=pre");
  ASSERT_EQ(r.code(), 200) << r.body;
  // opt=pre from 2026-12-20 is November, 30 days long, so day 28 holds 3 and day 30 holds 6.
  EXPECT_EQ(r.data()["y"], Sums(30, {{28, "3"}, {30, "6"}}));
  r = Data("type=mon&date=2026-12-20");
  ASSERT_EQ(r.code(), 200) << r.body;
  // Monthly: November is 3+6=9 and December is 9.
  EXPECT_EQ(r.data()["y"], Sums(12, {{11, "9"}, {12, "9"}}));
}

TEST_F(Dashboard, SeriesWithoutDateIsOfToday) {
  for (const std::string type : {"day", "mon"}) {
    SCOPED_TRACE(type);
    // Today is read before and after the request, so a request that crosses midnight still matches
    // one of the two dates.
    const sys_days before = korvane::localToday();
    const auto r = Data("type=" + type);
    const sys_days after = korvane::localToday();
    ASSERT_EQ(r.code(), 200) << r.body;
    const std::string date = r.data().value("date", "");
    ASSERT_TRUE(date == korvane::dayText(before) || date == korvane::dayText(after)) << date;
    sys_days d{};
    ASSERT_TRUE(korvane::parseDay(date, d));
    const year_month_day ymd(d);
    // The label count is 12 for months, otherwise the length of the returned date's month, taken
    // from year_month_day_last.
    const unsigned n = type == "mon" ? 12 : unsigned(year_month_day_last(ymd.year(), month_day_last(ymd.month())).day());
    EXPECT_EQ(r.data()["x"], Labels(n));
    EXPECT_EQ(r.data()["y"], Sums(n, {}));
  }
}

// Each refusal is a 400 whose data is the parameter's help text. 2024-02-30 has the right shape
// but no such day exists, and the type and opt values are compared case-sensitively.
TEST_F(Dashboard, ParameterRefusals) {
  struct Case {
    std::string query, mesg, data;
  };
  const Case cases[] = {
      {"date=2024-02-30", "日期'2024-02-30'不符合格式'yyyy-mm-dd' (arg: date)", "格式为yyyy-mm-dd"},
      {"date=2024-2-5", "日期'2024-2-5'不符合格式'yyyy-mm-dd' (arg: date)", "格式为yyyy-mm-dd"},
      {"date=-024-05-05", "日期'-024-05-05'不符合格式'yyyy-mm-dd' (arg: date)", "格式为yyyy-mm-dd"},
      {"type=Day", "value (Day) is not allowed (arg: type)", "day=按日;mon=按月"},
      {"opt=prev", "value (prev) is not allowed (arg: opt)", "pre=上一组; next=下一组"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = Data(c.query);
    EXPECT_EQ(r.code(), 400);
    EXPECT_EQ(r.mesg(), c.mesg);
    EXPECT_EQ(r.data(), c.data);
  }
}

TEST_F(Dashboard, OnlyAdministrators) {
  for (const std::string path : {"/api/ui/data", "/api/ui/data/summary"}) {
    SCOPED_TRACE(path);
    // No token gives 400, an unknown token 401, a non-admin 403, and the admin 200, on both
    // endpoints.
    EXPECT_EQ(hub_->Get(path).code(), 400);
    EXPECT_EQ(hub_->Get(path + "?t=not-a-token").code(), 401);
    EXPECT_EQ(hub_->Get(path + "?t=" + user_).code(), 403);
    EXPECT_EQ(hub_->Get(path + "?t=" + admin_).code(), 200);
  }
}

// One period's items as the reply writes them: keys in alphabetical order.
Json Item(const std::string& label, int64_t value) { return Json{{"label", label}, {"value", value}}; }
// In every reply these tests build, the delta equals the value itself and status is 1.
Json Item(const std::string& label, int64_t value, const std::string& dlabel) {
  return Json{{"dlabel", dlabel}, {"dvalue", value}, {"label", label}, {"status", 1}, {"value", value}};
}
// Each array holds three counts in item order: all, yesterday, and this month.
Json Summary(int64_t all[3], int64_t day[3], int64_t mon[3]) {
  return Json{{"all", Json::array({Item("累计项目数量", all[0]), Item("累计激活设备", all[1]), Item("累计组网数量", all[2])})},
              {"day", Json::array({Item("昨日新建项目", day[0], "比前一天上升"), Item("昨日激活设备", day[1], "比前一天上升"),
                                   Item("昨日组网动态", day[2], "比前一天上升")})},
              {"month", Json::array({Item("本月新建项目 MTD", mon[0], "比前一月同期上升"),
                                     Item("本月激活设备 MTD", mon[1], "比前一月同期上升"),
                                     Item("本月组网动态 MTD", mon[2], "比前一月同期上升")})}};
}

TEST_F(Dashboard, SummaryOfThreePeriods) {
  int64_t zero[3] = {0, 0, 0};
  auto r = hub_->Get("/api/ui/data/summary?t=" + admin_);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data().dump(), Summary(zero, zero, zero).dump());

  // Items are net_cnt, con_cnt, act_cnt.
  Day("s1", "CURDATE()", 1, 2, 3);
  Day("s1", "DATE_SUB(CURDATE(), INTERVAL 1 DAY)", 10, 20, 30);
  Day("s2", "DATE_SUB(CURDATE(), INTERVAL 1 DAY)", 100, 200, 300);
  Day("s1", "DATE_SUB(CURDATE(), INTERVAL 1 MONTH)", 1000, 2000, 3000);
  Day("s1", "'2000-01-01'", 10000, 20000, 30000);
  // On the first of a month, yesterday belongs to the previous month, so the server's own date
  // decides the expected month sums.
  bool yesterday_this_month = false;
  sqlino::Scan(hub_->DB().QueryRow("SELECT MONTH(DATE_SUB(CURDATE(), INTERVAL 1 DAY)) = MONTH(CURDATE())"),
               yesterday_this_month);

  // all sums every row: net 1+10+100+1000+10000=11111, con 33333, act 22222, reordered as the
  // items read them. day is yesterday's s1+s2 rows: 110, 330, 220. The row one month back counts
  // only in all.
  int64_t all[3] = {11111, 33333, 22222}, day[3] = {110, 330, 220};
  int64_t mon[3] = {1, 3, 2};
  if (yesterday_this_month) mon[0] += 110, mon[1] += 330, mon[2] += 220;
  r = hub_->Get("/api/ui/data/summary?t=" + admin_);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data().dump(), Summary(all, day, mon).dump());
}

TEST_F(Dashboard, DatabaseFailure) {
  // Without the table, the list reply carries the database error's text, while the summary reply
  // gives a message that does not name the table.
  sqlino::Exec(hub_->DB(), "DROP TABLE data_daily");
  const auto data = Data("date=2024-05-15");
  EXPECT_EQ(data.code(), 500);
  EXPECT_NE(data.mesg().find("data_daily"), std::string::npos) << data.mesg();  // the failure's own text
  const auto summary = hub_->Get("/api/ui/data/summary?t=" + admin_);
  EXPECT_EQ(summary.code(), 500);
  EXPECT_EQ(summary.mesg().find("data_daily"), std::string::npos) << summary.mesg();  // the generic reply
}

}  // namespace
