/*
 * Integration tests for sqlino that run against a real server named by the test DSN and are
 * skipped without one. Each test gets a temporary database and a pool on it, and guardo's log
 * writer is swapped for a capture, so the lines the free functions log can be compared exactly.
 * Failures are caught as guardo panics and turned back into errors, so a test can check the error
 * number and the log together. The tests cover logging and masking, error classification, text and
 * bound results, the session time zone, transactions, prepared statement reuse and schema folders.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "sqlino/sqlino.h"
#include "sqlino/testing.h"

namespace sqlino {
namespace {

// Collects what guardo reports, for the duration of a test.
class Capture : public guardo::Writer {
 public:
  // Appends every chunk and reports success, so guardo never sees a failed write; the lock lets
  // text() read while another thread may be writing.
  base::Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_ += data;
    return nullptr;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class SqlinoDB : public ::testing::Test {
 protected:
  // Skips before touching anything when no DSN is configured; the temporary database is named
  // after the running test, and the capture is installed last.
  void SetUp() override {
    if (!testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    tmp_ = std::make_unique<testing::TempDatabase>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    db_ = tmp_->Open();
    log_ = std::make_shared<Capture>();
    guardo::SetLogWriter(log_);
  }
  // Puts stderr back first so later output is not captured, then drops the pool before the
  // temporary database it connects to.
  void TearDown() override {
    guardo::SetLogWriter(guardo::Stderr());
    db_.reset();
    tmp_.reset();
  }

  // Returns the error of a guardo panic raised by body, or a null error when body ran through; any
  // other exception passes on to the test.
  base::Error Failure(const std::function<void()>& body) {
    base::Error err;
    try {
      body();
    } catch (const guardo::Panic& p) {
      err = p.error();
    }
    return err;
  }

  std::unique_ptr<testing::TempDatabase> tmp_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<Capture> log_;
};

TEST_F(SqlinoDB, FailingExecLogsStatementAndArgumentsThenRaisesTheClientError) {
  Exec(*db_, "CREATE TABLE t (id INT PRIMARY KEY, pw VARCHAR(64))");
  // Table nosuch does not exist, so the free Exec fails and logs four lines: the error, the
  // statement, then one line per argument with its index and type.
  base::Error err = Failure([&] { Exec(*db_, "INSERT INTO nosuch (id, pw) VALUES (?, ?)", 7, Secret("hunter2")); });
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrorNumber(err), 1146u);
  std::string want = "[sqlino] ERR: " + err->Error() +
                     "\n"
                     "[sqlino] SQL: INSERT INTO nosuch (id, pw) VALUES (?, ?)\n"
                     "[sqlino]   ARG0 (int): 7\n"
                     "[sqlino]   ARG1 (string): ******\n";
  // The mask is six asterisks for a seven-character secret, so neither the text nor its length
  // shows.
  EXPECT_EQ(log_->text(), want);
  EXPECT_EQ(log_->text().find("hunter2"), std::string::npos);

  // The secret is bound as given.
  Exec(*db_, "INSERT INTO t (id, pw) VALUES (?, ?)", 1, Secret("hunter2"));
  // The pool's own QueryRow takes the argument list directly; Scan returns false only when no row
  // came back.
  Row row = db_->QueryRow("SELECT pw FROM t WHERE id = ?", {1});
  std::string pw;
  ASSERT_TRUE(Scan(row, pw));
  EXPECT_EQ(pw, "hunter2");
}

TEST_F(SqlinoDB, QueryAndPrepareFailuresAreLoggedToo) {
  EXPECT_TRUE(Failure([&] { Query(*db_, "SELEC 1"); }));
  EXPECT_TRUE(Failure([&] { Prepare(*db_, "SELECT * FROM nosuch WHERE id = ?"); }));
  std::string t = log_->text();
  EXPECT_NE(t.find("[sqlino] SQL: SELEC 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("[sqlino] SQL: SELECT * FROM nosuch WHERE id = ?\n"), std::string::npos) << t;
  // The operator's own methods raise without logging.
  log_ = std::make_shared<Capture>();
  guardo::SetLogWriter(log_);
  // Called as a method on the pool, the same bad statement raises but leaves the fresh capture
  // empty.
  EXPECT_TRUE(Failure([&] { db_->Exec("SELEC 1"); }));
  EXPECT_EQ(log_->text(), "");
}

TEST_F(SqlinoDB, DuplicateKeyIsRecognised) {
  Exec(*db_, "CREATE TABLE u (login VARCHAR(32) PRIMARY KEY)");
  Exec(*db_, "INSERT INTO u VALUES (?)", "amy");
  // Second insert of the same key; the method form keeps the failure out of the log.
  base::Error dup = Failure([&] { db_->Exec("INSERT INTO u VALUES (?)", {"amy"}); });
  EXPECT_TRUE(IsDuplicate(dup));
  EXPECT_EQ(ErrorNumber(dup), 1062u);
  EXPECT_FALSE(IsDuplicate(Failure([&] { db_->Exec("INSERT INTO nosuch VALUES (1)"); })));
  // A plain error with the same words and a null error are not duplicates: only the error number
  // counts.
  EXPECT_FALSE(IsDuplicate(base::NewError("Duplicate entry")));
  EXPECT_FALSE(IsDuplicate(nullptr));
}

TEST_F(SqlinoDB, LockConflictsAreRecognised) {
  Exec(*db_, "CREATE TABLE k (id INT PRIMARY KEY, n INT) ENGINE=InnoDB");
  Exec(*db_, "INSERT INTO k VALUES (1,0),(2,0)");
  // Two transactions take the rows in opposite orders: whichever asks second closes the
  // cycle, and the server ends one of them.
  auto a = db_->BeginTx(), b = db_->BeginTx();
  a->Exec("UPDATE k SET n=1 WHERE id=1");
  b->Exec("UPDATE k SET n=1 WHERE id=2");
  base::Error ea;
  // a waits on row 2, which b holds, so its update runs on a thread; b's update on row 1 then
  // closes the cycle here.
  std::thread t([&] { ea = Failure([&] { a->Exec("UPDATE k SET n=2 WHERE id=2"); }); });
  base::Error eb = Failure([&] { b->Exec("UPDATE k SET n=2 WHERE id=1"); });
  if (eb) b->Rollback();  // lets a go on
  t.join();
  base::Error lost = ea ? ea : eb;
  // Exactly one side must lose: the server picks one victim and the other update then completes.
  ASSERT_TRUE((ea == nullptr) != (eb == nullptr)) << (ea ? ea->Error() : "") << " / " << (eb ? eb->Error() : "");
  EXPECT_EQ(ErrorNumber(lost), 1213u) << lost->Error();
  EXPECT_TRUE(IsLockConflict(lost));
  // Judged by number alone: 1205 counts, 1062 does not, nor a plain error whose message mentions a
  // deadlock.
  EXPECT_TRUE(IsLockConflict(std::make_shared<MySQLError>(1205, "HY000", "Lock wait timeout exceeded")));
  EXPECT_FALSE(IsLockConflict(std::make_shared<MySQLError>(1062, "23000", "Duplicate entry")));
  EXPECT_FALSE(IsLockConflict(base::NewError("Deadlock found")));
  EXPECT_FALSE(IsLockConflict(nullptr));
}

TEST_F(SqlinoDB, TextRoundTripsThroughBothProtocols) {
  Exec(*db_, "CREATE TABLE m (id INT PRIMARY KEY, title VARCHAR(32), body LONGBLOB) DEFAULT CHARSET utf8mb4");
  const std::string title = "组网数据汇总 😀";
  std::string blob(70000, '\0');
  // 70000 bytes, more than 64 KiB, each i * 7 cut to a byte, so zero bytes recur at i = 0, 256,
  // 512 and a reader stopping at NUL would come up short.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  Exec(*db_, "INSERT INTO m VALUES (?, ?, ?)", 1, title, blob);
  Exec(*db_, "INSERT INTO m VALUES (2, '菜单', NULL)");
  // The first query has no arguments and the second binds one, so each protocol is read once;
  // equal records show both give the same text.
  Records text = FetchRows(Query(*db_, "SELECT id, title, body FROM m ORDER BY id"));
  Records bound = FetchRows(Query(*db_, "SELECT id, title, body FROM m WHERE id >= ? ORDER BY id", 0));
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text, bound);
  EXPECT_EQ(text[0].Str("title"), title);
  EXPECT_EQ(text[0].Str("body"), blob);
  EXPECT_EQ(text[0].Int("id"), 1);
  EXPECT_EQ(text[1].Str("title"), "菜单");
  // A NULL column is a JSON null in the record, where Str would give "".
  EXPECT_TRUE(text[1].Find("body")->is_null());
}

TEST_F(SqlinoDB, ColumnsArriveAsText) {
  Exec(*db_,
       "CREATE TABLE v (i BIGINT, u BIGINT UNSIGNED, d DECIMAL(10,3), f DOUBLE, t TINYINT, e VARCHAR(4), "
       "dt DATETIME(3), ts TIMESTAMP(6) NULL, day DATE, j JSON)");
  const char* insert = "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // The first value's magnitude is 2^53 + 1, which a double cannot hold exactly, and the second is
  // the largest uint64, so both must return digit for digit.
  Exec(*db_, insert, int64_t(-9007199254740993), uint64_t(18446744073709551615ull), "12.500", 0.25, true, "",
       "2024-03-01 08:09:10.500", "2024-03-01 08:09:10", "2024-03-01", R"({"a":1})");
  const char* select = "SELECT i, u, d, f, t, e, dt, ts, day, j FROM v";
  // Each check runs once as a plain query and once prepared, with WHERE 1 = ? selecting the same
  // row.
  for (bool prepared : {false, true}) {
    Records r = prepared ? FetchRows(Query(*db_, std::string(select) + " WHERE 1 = ?", 1)) : FetchRows(Query(*db_, select));
    ASSERT_EQ(r.size(), 1u);
    const Record& x = r[0];
    SCOPED_TRACE(prepared ? "prepared" : "text");
    EXPECT_EQ(x.Str("i"), "-9007199254740993");
    EXPECT_EQ(x.Str("u"), "18446744073709551615");
    EXPECT_EQ(x.Str("d"), "12.500");
    EXPECT_EQ(x.Str("f"), "0.25");
    EXPECT_EQ(x.Str("t"), "1");
    EXPECT_EQ(x.Str("e"), "");
    EXPECT_EQ(x.Str("j"), R"({"a":1})");
    // Times come back in the process's zone, fraction only when not zero.
    std::string dt = x.Str("dt"), ts = x.Str("ts"), day = x.Str("day");
    EXPECT_EQ(dt.substr(0, 21), "2024-03-01T08:09:10.5") << dt;
    EXPECT_EQ(ts.substr(0, 19), "2024-03-01T08:09:10") << ts;
    // dt keeps ".5" while ts has a zero fraction that is dropped, so ts is two characters shorter.
    EXPECT_EQ(ts.size(), dt.size() - 2) << ts;
    EXPECT_EQ(day.substr(0, 19), "2024-03-01T00:00:00") << day;
    // 08:09:10.500 minus 08:09:10 in the same zone is 500 ms.
    EXPECT_EQ(x.Time("dt").UnixMilli() - x.Time("ts").UnixMilli(), 500);
  }
}

TEST_F(SqlinoDB, TimesUseTheSessionZone) {
  // A zone of its own for this test: the pool fixes the session zone when it connects.
  std::string old_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool had_tz = std::getenv("TZ") != nullptr;
  // POSIX "CST-8" is eight hours east of UTC; only the pool opened after this picks it up, db_
  // keeps the zone it connected with.
  setenv("TZ", "CST-8", 1);
  tzset();
  auto db = tmp_->Open();
  Exec(*db, "CREATE TABLE z (id INT PRIMARY KEY, at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3))");
  Exec(*db, "INSERT INTO z (id) VALUES (1)");
  Exec(*db, "INSERT INTO z (id, at) VALUES (2, ?)", "2024-03-01 23:30:00");
  Records r = FetchRows(Query(*db, "SELECT at FROM z ORDER BY id"));
  // Restored right after reading so later tests see the old zone; the checks below use only values
  // already read.
  if (had_tz) {
    setenv("TZ", old_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(r.size(), 2u);
  // The server's clock written in the session zone reads back as now.
  std::string at = r[0].Str("at");
  EXPECT_EQ(at.substr(at.size() - 6), "+08:00") << at;
  EXPECT_LT(std::abs(r[0].Time("at").Unix() - base::Time::Now().Unix()), 5) << at;
  EXPECT_EQ(r[1].Str("at"), "2024-03-01T23:30:00+08:00");
  // 23:30:00 at +08:00 is 15:30:00 UTC: 1709251200 for that midnight plus 55800 seconds.
  EXPECT_EQ(r[1].Time("at").Unix(), 1709307000);
}

TEST_F(SqlinoDB, BeginCommitsOrRollsBack) {
  Exec(*db_, "CREATE TABLE k (id INT PRIMARY KEY) ENGINE=InnoDB");
  bool called = false;
  // Begin hands back the body's 5 after committing, and runs the callback only after the commit.
  int got = Begin(
      *db_,
      [&](Tx& tx) {
        Exec(tx, "INSERT INTO k VALUES (?)", 1);
        return 5;
      },
      [&] { called = true; });
  EXPECT_EQ(got, 5);
  EXPECT_TRUE(called);

  base::Error err;
  // The body raises after its insert; Begin rolls back and rethrows, and Catch stores the error so
  // row 2 can be shown gone.
  guardo::Catch(
      [&] {
        Begin(*db_, [&](Tx& tx) {
          Exec(tx, "INSERT INTO k VALUES (?)", 2);
          guardo::Raise(base::NewError("stop here"));
        });
      },
      &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "stop here");
  Records rows = FetchRows(Query(*db_, "SELECT id FROM k ORDER BY id"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Int("id"), 1);
  // The connection the transaction held is back and clean.
  EXPECT_EQ(db_->GetStats().in_use, 0);
}

TEST_F(SqlinoDB, StatementsInsideATransactionSeeItsRows) {
  Exec(*db_, "CREATE TABLE k (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(8))");
  Begin(*db_, [&](Tx& tx) {
    Result r = Exec(tx, "INSERT INTO k (v) VALUES (?)", "a");
    EXPECT_EQ(LastInsertId(r), 1);
    Stmt st = Prepare(tx, "SELECT v FROM k WHERE id = ?");
    std::string v;
    // Prepared in the transaction, the statement runs on its connection and sees the uncommitted
    // row.
    ASSERT_TRUE(Scan(st.QueryRow({1}), v));
    EXPECT_EQ(v, "a");
    // Another connection does not see the row yet.
    EXPECT_FALSE(Scan(db_->QueryRow("SELECT v FROM k WHERE id = ?", {1})));
  });
  // After Begin commits, the pool's own connections see the row.
  EXPECT_TRUE(Scan(db_->QueryRow("SELECT v FROM k WHERE id = ?", {1})));

  // A statement of a transaction that is over fails instead of running elsewhere.
  std::optional<Stmt> late;
  {
    std::unique_ptr<Tx> tx = db_->BeginTx();
    late = tx->Prepare("SELECT v FROM k WHERE id = ?");
    tx->Commit();
    // Fails once committed even while the Tx object still lives.
    EXPECT_EQ(Failure([&] { late->Query({1}); })->Error(), "sql: transaction has already been committed or rolled back");
  }
  // It still fails after the Tx is destroyed and its liveness token has expired.
  EXPECT_EQ(Failure([&] { late->Query({1}); })->Error(), "sql: transaction has already been committed or rolled back");
}

TEST_F(SqlinoDB, PreparedStatementsRunManyTimes) {
  Exec(*db_, "CREATE TABLE p (id INT PRIMARY KEY, v INT)");
  Stmt ins = Prepare(*db_, "INSERT INTO p VALUES (?, ?)");
  // The same statement runs twenty times, one row each; id 7 stores 49.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ins.Exec({i, i * i}).rows_affected, 1);
  Stmt sel = Prepare(*db_, "SELECT v FROM p WHERE id = ?");
  int64_t v = 0;
  ASSERT_TRUE(Scan(sel.QueryRow({7}), v));
  EXPECT_EQ(v, 49);
  EXPECT_FALSE(Scan(sel.QueryRow({70})));
  // One argument for two placeholders fails with a count message.
  base::Error err = Failure([&] { ins.Exec({1}); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "sql: expected 2 arguments, got 1");

  // More distinct statements than one connection keeps: the oldest are closed and prepared
  // again when they come back.
  db_->SetMaxOpenConns(1);
  for (int i = 0; i < 300; ++i) {
    int64_t got = 0;
    ASSERT_TRUE(Scan(db_->QueryRow("SELECT v + " + std::to_string(i) + " FROM p WHERE id = ?", {3}), got));
    ASSERT_EQ(got, 9 + i);
  }
  // sel was prepared before the churn and still runs on the single remaining connection.
  ASSERT_TRUE(Scan(sel.QueryRow({4}), v));
  EXPECT_EQ(v, 16);
  // "v + 0" is the loop's first statement, the oldest of the 300, and must still answer right.
  ASSERT_TRUE(Scan(db_->QueryRow("SELECT v + 0 FROM p WHERE id = ?", {5}), v));
  EXPECT_EQ(v, 25);
}

TEST_F(SqlinoDB, InitTablesRunsFilesInOrderInOneTransaction) {
  // Listed out of order: each folder is sorted, and the folder "sub" comes before "sub.sql",
  // giving a, b, sub/c, sub; the log shows base names only.
  Folder ok = {
      {"b.sql", "INSERT INTO a (id) VALUES (1)"},
      {"a.sql", "CREATE TABLE IF NOT EXISTS a (id INT PRIMARY KEY)"},
      {"sub/c.sql", "INSERT INTO a (id) VALUES (3)"},
      {"sub.sql", "INSERT INTO a (id) VALUES (2)"},
  };
  ASSERT_FALSE(InitTables(*db_, ok));
  EXPECT_EQ(log_->text(),
            "sqlino: init table 'a.sql'\n"
            "sqlino: init table 'b.sql'\n"
            "sqlino: init table 'c.sql'\n"
            "sqlino: init table 'sub.sql'\n");
  // Ids 1, 3 and 2; the CREATE adds no row.
  EXPECT_EQ(FetchRows(Query(*db_, "SELECT id FROM a")).size(), 3u);

  Folder two = {
      {"x.sql", "INSERT INTO a (id) VALUES (10)"},
      {"y.sql", "INSERT INTO a (id) VALUES (11); INSERT INTO a (id) VALUES (12)"},
  };
  // x.sql runs, then y.sql with two statements in one file fails; with no DDL in this folder the
  // rollback removes x's row 10 too.
  base::Error err = InitTables(*db_, two);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrorNumber(err), 1064u) << err->Error();
  // Rolled back: the first file's row is gone as well.
  EXPECT_EQ(FetchRows(Query(*db_, "SELECT id FROM a")).size(), 3u);
  // Reported once, after the log lines of the failing statement.
  std::string t = log_->text();
  EXPECT_NE(t.find("[sqlino] SQL: INSERT INTO a (id) VALUES (11); INSERT"), std::string::npos) << t;
}

// DDL commits implicitly and ends the transaction: a failure after it takes back nothing.
TEST_F(SqlinoDB, InitTablesKeepsWhatADDLStatementCommitted) {
  Folder folder = {
      {"1.sql", "CREATE TABLE d1 (id INT PRIMARY KEY)"},
      {"2.sql", "INSERT INTO d1 (id) VALUES (1)"},
      {"3.sql", "CREATE TABLE d2 (id INT PRIMARY KEY)"},
      {"4.sql", "INSERT INTO d2 (id) VALUES (2)"},
      {"5.sql", "INSERT INTO missing (id) VALUES (3)"},
  };
  // The CREATE in 3.sql commits 2.sql's insert, and 4.sql runs on its own after it, so 5.sql's
  // failure takes back nothing.
  base::Error err = InitTables(*db_, folder);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrorNumber(err), 1146u) << err->Error();
  EXPECT_EQ(FetchRows(Query(*db_, "SELECT id FROM d1")).size(), 1u);  // committed by the second CREATE
  EXPECT_EQ(FetchRows(Query(*db_, "SELECT id FROM d2")).size(), 1u);  // committed on its own
}

}  // namespace
}  // namespace sqlino
