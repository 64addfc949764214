/*
 * Runs InitDB against a database of its own per test, and skips every test when no test DSN is
 * set. The tests check the progress lines and the created tables, that the menu is seeded only
 * once, and that a menu with any row gets no defaults. They also check that the tables take the
 * rows the hub writes, refusing stats that is not JSON and a second row for the same day.
 */
#include "korvane/tables.h"

#include <gtest/gtest.h>

#include <sstream>

#include "sqlino/testing.h"

namespace korvane {
namespace {

class KorvaneStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so without a test DSN these tests are reported
    // skipped.
    if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    // Named after the running test, so each test gets its own database.
    tmp_ = std::make_unique<sqlino::testing::TempDatabase>(
        std::string("store_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    db_ = tmp_->Open();
  }
  std::string Start() {
    std::ostringstream out;
    InitDB(*db_, out);
    return out.str();
  }
  sqlino::Records Menu() { return sqlino::FetchRows(sqlino::Query(*db_, "SELECT * FROM menu ORDER BY seq")); }

  std::unique_ptr<sqlino::testing::TempDatabase> tmp_;
  std::shared_ptr<sqlino::DB> db_;
};

// One line per schema file, ascending by name; a second start prints the same lines, so every file
// must run again on existing tables without failing.
const char* kLines =
    "init table: data_daily.sql\n"
    "init table: menu.sql\n"
    "init table: netstat.sql\n"
    "init table: scheduler.sql\n"
    "init table: user_sche.sql\n";

TEST_F(KorvaneStore, TwoStartsCreateTheTablesAndSeedTheMenuOnce) {
  EXPECT_EQ(Start(), kLines);
  // Only the tables of this test's database, selected by its name.
  sqlino::Records tables = sqlino::FetchRows(
      sqlino::Query(*db_, "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = ? ORDER BY 1",
                    tmp_->name()));
  std::vector<std::string> names;
  for (const auto& r : tables) names.push_back(r.Str("t"));
  EXPECT_EQ(names, (std::vector<std::string>{"data_daily", "menu", "netstat", "scheduler", "user_sche"}));

  // Numbers come back as text; each default module carries kRoleAdmin as its auth.
  EXPECT_EQ(sqlino::MarshalJSON(Menu()),
            R"([{"auth":"1099511627776","icon":"user-outlined","parent":"","seq":"1","title":"用户","url":"/user"},)"
            R"({"auth":"1099511627776","icon":"BarsOutlined","parent":"","seq":"2","title":"项目","url":"/project"},)"
            R"({"auth":"1099511627776","icon":"AppstoreOutlined","parent":"","seq":"3","title":"设备","url":"/equipment"},)"
            R"({"auth":"1099511627776","icon":"PieChartOutlined","parent":"","seq":"4","title":"组网数据汇总","url":"/dataview"}])");

  // Edits of the default rows and removed rows survive the next start.
  sqlino::Exec(*db_, "UPDATE menu SET title = ?, auth = 0 WHERE url = ?", "用户管理", "/user");
  sqlino::Exec(*db_, "DELETE FROM menu WHERE url = ?", "/project");
  // The menu now has 3 rows, so initMenu sees a count other than 0 and neither restores /project
  // nor resets /user.
  EXPECT_EQ(Start(), kLines);
  sqlino::Records menu = Menu();
  // The 4 defaults less the deleted /project.
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].Str("title"), "用户管理");
  EXPECT_EQ(menu[0].Int("auth"), 0);
}

TEST_F(KorvaneStore, MenuWithAnyRowGetsNoDefaults) {
  std::ostringstream quiet;
  // Schema only: the menu table exists but stays empty until the row below.
  initSchema(*db_, quiet);
  sqlino::Exec(*db_, "INSERT INTO menu (url, title) VALUES (?, ?)", "/mine", "我的");
  // The count is 1, so initMenu leaves the menu as it is.
  Start();
  sqlino::Records menu = Menu();
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].Str("url"), "/mine");
}

TEST_F(KorvaneStore, TablesTakeTheRowsTheHubWrites) {
  Start();
  // Defaults and time columns of the registry, unsigned role masks, the JSON column and the
  // unique day per scheduling service.
  sqlino::Exec(*db_, "INSERT INTO scheduler (ident, host) VALUES (?, ?)", "abc", "https://b2s.example");
  sqlino::Records s = sqlino::FetchRows(sqlino::Query(*db_, "SELECT * FROM scheduler"));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Int("status"), 0);
  EXPECT_EQ(s[0].Int("port"), 0);
  EXPECT_FALSE(s[0].Time("created").IsZero()) << s[0].Str("created");
  EXPECT_FALSE(s[0].Time("updated").IsZero());

  sqlino::Exec(*db_, "INSERT INTO netstat (name, owner, sched, stats, uptime, lastrpt, updated) VALUES (?, ?, ?, ?, ?, ?, ?)",
               "n1", int64_t(13800138000), "b2s", R"({"ver":"-"})", 5, int64_t(1700000000), int64_t(1700000000000));
  std::string ver;
  ASSERT_TRUE(sqlino::Scan(
      db_->QueryRow("SELECT JSON_UNQUOTE(JSON_EXTRACT(stats, '$.ver')) FROM netstat WHERE name = ?", {"n1"}), ver));
  EXPECT_EQ(ver, "-");
  // Exec raises failures as guardo::Panic; the error it carries is kept so it can be checked.
  base::Error bad;
  try {
    // The database refuses 'not json' in the JSON column.
    db_->Exec("INSERT INTO netstat (name, owner, sched, stats, uptime, lastrpt, updated) VALUES ('n2', 1, 'b', 'not json', 1, 1, 1)");
  } catch (const guardo::Panic& p) {
    bad = p.error();
  }
  EXPECT_TRUE(bad);

  sqlino::Exec(*db_, "INSERT INTO data_daily (ident, sum_date) VALUES (?, ?)", "abc", "2024-03-01");
  base::Error dup;
  try {
    // Same ident and day as the row above, so the unique key refuses it.
    db_->Exec("INSERT INTO data_daily (ident, sum_date, net_cnt) VALUES (?, ?, ?)", {"abc", "2024-03-01", 3});
  } catch (const guardo::Panic& p) {
    dup = p.error();
  }
  EXPECT_TRUE(sqlino::IsDuplicate(dup));

  // A user id wider than 32 bits must be stored and found whole.
  sqlino::Exec(*db_, "INSERT INTO user_sche (user_id, ident) VALUES (?, ?)", int64_t(1099511627777), "abc");
  EXPECT_TRUE(sqlino::Scan(db_->QueryRow("SELECT ident FROM user_sche WHERE user_id = ?", {int64_t(1099511627777)})));
}

}  // namespace
}  // namespace korvane
