/*
 * Tests OpLog::Submit. With no table name it succeeds without touching the database. With tables
 * it stores records and index rows as traced below, and a failure inside the transaction leaves
 * both tables empty.
 */
#include "basilo/oplog.h"

#include <gtest/gtest.h>

#include <chrono>

#include "basilo/test_util.h"

namespace basilo {
namespace {

using Json = nlohmann::ordered_json;

TEST(OpLog, WithoutATableNameNothingRuns) {
  detail::SetOpLogTable("");
  // A pool on a port where nothing listens: any statement would fail.
  sqlino::DSN dsn;
  dsn.Host = "127.0.0.1";
  dsn.Port = 1;
  dsn.User = "nobody";
  auto [db, err] = dsn.Connect("mysql");
  ASSERT_EQ(err, nullptr);
  OpLog log{"bob", "127.0.0.1", {Json{{"action", "login"}}}, 7};
  EXPECT_EQ(log.Submit(*db, {"action"}), nullptr);
}

class OpLogTable : public testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    sqlino::Exec(*db_,
                 "CREATE TABLE oplog (id bigint AUTO_INCREMENT PRIMARY KEY, oper_id bigint unsigned, oper_name varchar(32),"
                 " action varchar(32), cli_addr varchar(64), props text, timestamp bigint)");
    sqlino::Exec(*db_, "CREATE TABLE oplog_idx (oplog_id bigint, idx varchar(64))");
    detail::SetOpLogTable("oplog");
  }
  void TearDown() override { detail::SetOpLogTable(""); }
  // NULL cells are written as "NULL", and every cell is followed by '|'.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlino::Rows rows = sqlino::Query(*db_, sql);
    while (rows.Next()) {
      std::string line;
      for (const auto& cell : rows.Current()) line += (cell ? *cell : "NULL") + "|";
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(OpLogTable, StoresRecordsAndIndexesTheirKeys) {
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Traced: the empty action is skipped, so ids run 1 to 4. Record 2 has no action, giving NULL,
  // and keeps its timestamp. "0x10" gives 16, while a missing timestamp and -5 both take the
  // current time.
  OpLog log{"bob", "10.0.0.9:5000",
            {
                Json{{"action", "login"}, {"user", "amy"}, {"n", 5}},
                Json{{"action", ""}, {"user", "skipped"}},
                Json{{"timestamp", 1700000000000}, {"user", "cy"}},
                Json{{"action", "reset"}, {"timestamp", "0x10"}, {"user", ""}, {"b", true}, {"a", Json::array({1})}},
                Json{{"action", "edit"}, {"timestamp", -5}},
            },
            42};
  ASSERT_EQ(log.Submit(*db_, {"user", "n"}), nullptr);
  const std::vector<std::string> rows =
      Rows("SELECT id,oper_id,oper_name,action,cli_addr,props,timestamp FROM oplog ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  // The timestamp column is cut off because it holds the current time. It is checked separately
  // against the time taken before Submit.
  EXPECT_EQ(rows[0].substr(0, rows[0].rfind('|', rows[0].size() - 2) + 1),
            R"(1|42|bob|login|10.0.0.9:5000|{"n":5,"user":"amy"}|)");
  const int64_t stamp = std::stoll(rows[0].substr(rows[0].rfind('|', rows[0].size() - 2) + 1));
  EXPECT_GE(stamp, before);
  EXPECT_EQ(rows[1], R"(2|42|bob|NULL|10.0.0.9:5000|{"user":"cy"}|1700000000000|)");
  EXPECT_EQ(rows[2], R"(3|42|bob|reset|10.0.0.9:5000|{"a":[1],"b":true,"user":""}|16|)");
  EXPECT_GE(std::stoll(rows[3].substr(rows[3].rfind('|', rows[3].size() - 2) + 1)), before);  // below 1: now

  // Keys are user and n. Row 1 indexes 5 and amy, and row 2 indexes cy plus NULL for the missing
  // n. In row 3 the empty user is skipped and n is NULL, and row 4 has both keys missing.
  EXPECT_EQ(Rows("SELECT oplog_id,idx FROM oplog_idx ORDER BY oplog_id,idx"),
            (std::vector<std::string>{"1|5|", "1|amy|", "2|NULL|", "2|cy|", "3|NULL|", "4|NULL|", "4|NULL|"}));
}

TEST_F(OpLogTable, AFailureRollsEverythingBack) {
  // The log insert succeeds and the first index insert then fails, so the rollback must remove the
  // log row too.
  sqlino::Exec(*db_, "DROP TABLE oplog_idx");
  auto reports = std::make_shared<testing::Reports>();
  guardo::SetLogWriter(reports);
  OpLog log{"bob", "", {Json{{"action", "login"}, {"user", "amy"}}}, 1};
  base::Error err = log.Submit(*db_, {"user"});
  guardo::SetLogWriter(guardo::Stderr());
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("oplog_idx"), std::string::npos) << err->Error();
  EXPECT_TRUE(reports->Has("oplog_idx"));
  EXPECT_TRUE(Rows("SELECT * FROM oplog").empty());
}

}  // namespace
}  // namespace basilo
