#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/eventually.h"
#include "sqlino/sqlino.h"
#include "sqlino/testing.h"

namespace sqlino {
namespace {

using namespace std::chrono_literals;

class SqlinoPool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    tmp_ = std::make_unique<testing::TempDatabase>(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::shared_ptr<DB> Open(std::optional<ConnCtrl> conn = std::nullopt) {
    DSN d = tmp_->dsn();
    d.Conn = conn;
    auto [db, err] = d.Connect("mysql");
    if (err) guardo::Raise(err);
    return db;
  }
  static int64_t ConnectionId(Operator& op) {
    int64_t id = 0;
    EXPECT_TRUE(Scan(op.QueryRow("SELECT CONNECTION_ID()"), id));
    return id;
  }
  std::unique_ptr<testing::TempDatabase> tmp_;
};

TEST_F(SqlinoPool, ConnectMakesNoConnectionUntilUsed) {
  auto db = Open(ConnCtrl{0s, 2, 1, 0s});
  EXPECT_EQ(db->GetStats().opened, 0);
  DSN d = tmp_->dsn();
  d.Port = 1;  // nothing listens there
  auto [dead, err] = d.Connect("mysql");
  ASSERT_FALSE(err);
  EXPECT_THROW(dead->Exec("SELECT 1"), guardo::Panic);
  EXPECT_EQ(dead->GetStats().open, 0);
}

TEST_F(SqlinoPool, IdleConnectionIsReused) {
  auto db = Open();
  int64_t a = ConnectionId(*db);
  EXPECT_EQ(ConnectionId(*db), a);
  EXPECT_EQ(db->GetStats().opened, 1);
}

TEST_F(SqlinoPool, ExpiredConnectionIsReplaced) {
  auto db = Open(ConnCtrl{700ms, 4, 4, 0s});
  int64_t a = ConnectionId(*db);
  std::this_thread::sleep_for(900ms);
  EXPECT_NE(ConnectionId(*db), a);
  EXPECT_EQ(db->GetStats().open, 1);
}

TEST_F(SqlinoPool, IdleTimeClosesUnusedConnections) {
  auto db = Open(ConnCtrl{0s, 4, 4, 600ms});
  ConnectionId(*db);
  EXPECT_EQ(db->GetStats().idle, 1);
  // Closed by the cleaner without anyone asking for a connection.
  base::testing::Eventually([&] { return db->GetStats().open == 0; }, 4s, 100ms);
  EXPECT_EQ(db->GetStats().open, 0);
}

TEST_F(SqlinoPool, BrokenConnectionIsDroppedAndReplaced) {
  auto db = Open(ConnCtrl{0s, 1, 1, 0s});
  auto other = Open();
  int64_t a = ConnectionId(*db);
  other->Exec("KILL ?", {a});
  std::this_thread::sleep_for(200ms);
  // The idle connection is found dead before use; the statement runs on a new one.
  int64_t b = ConnectionId(*db);
  EXPECT_NE(b, a);

  // A connection that breaks while in use fails that statement and is not given back.
  base::Error err;
  guardo::Catch(
      [&] {
        Begin(*db, [&](Tx& tx) {
          other->Exec("KILL ?", {ConnectionId(tx)});
          std::this_thread::sleep_for(100ms);
          tx.Exec("SELECT 1");
        });
      },
      [&](base::Error e) {
        err = e;
        return base::Error();
      });
  ASSERT_TRUE(err);
  EXPECT_GE(ErrorNumber(err), 2000u) << err->Error();
  EXPECT_EQ(db->GetStats().open, 0);
  EXPECT_NE(ConnectionId(*db), b);
}

// The pool's own count is checked against what its users see: the connections held at once (a
// transaction holds one from its start to its end) and the sessions the server gave them. Sessions
// over the whole run may outnumber most-open, since a connection closed for want of idle room is
// replaced by a new one later; held at once they may not. The second case adds the other paths
// that free a place: sessions another client ends, found broken idle or in use, and waits that
// run out.
TEST_F(SqlinoPool, MostOpenIsNeverExceeded) {
  struct Case {
    const char* name;
    int max_idle;
    bool breaks;
  };
  for (const Case c : {Case{"closed for want of idle room", 2, false}, Case{"broken sessions, short waits", 0, true}}) {
    SCOPED_TRACE(c.name);
    auto db = Open(ConnCtrl{0s, 4, c.max_idle, 0s});
    if (c.breaks) db->SetMaxWait(20ms);
    auto other = Open();
    std::mutex mu;
    std::set<int64_t> ids;
    int64_t last_id = 0;
    std::string unexpected;
    std::atomic<int> held{0}, most_held{0}, failed{0};
    struct Hold {
      std::atomic<int>& now;
      Hold(std::atomic<int>& n, std::atomic<int>& most) : now(n) {
        const int h = ++now;
        for (int m = most.load(); h > m && !most.compare_exchange_weak(m, h);) {
        }
      }
      ~Hold() { --now; }
    };
    std::atomic<bool> over{false};
    std::thread breaker;
    if (c.breaks) {
      breaker = std::thread([&] {
        while (!over) {
          int64_t victim = 0;
          {
            std::lock_guard lk(mu);
            victim = last_id;
          }
          try {
            if (victim) other->Exec("KILL ?", {victim});
          } catch (const guardo::Panic&) {  // already gone
          }
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    std::vector<std::thread> tasks;
    for (int t = 0; t < 64; ++t) {
      tasks.emplace_back([&, t] {
        constexpr std::string_view kQuery = "SELECT CONNECTION_ID() FROM (SELECT SLEEP(0.002)) AS s";
        for (int i = 0; i < 5; ++i) {
          int64_t id = 0;
          try {
            if (t % 2) {
              Scan(db->QueryRow(kQuery), id);
            } else {
              auto tx = db->BeginTx();
              {
                Hold h(held, most_held);
                Scan(tx->QueryRow(kQuery), id);
              }
              tx->Commit();
            }
          } catch (const guardo::Panic& p) {
            ++failed;
            const unsigned n = ErrorNumber(p.error());
            const bool expected = c.breaks && (n == 1927 || (n >= 2000 && n < 3000) ||
                                               p.error()->Error().find("within the wait limit") != std::string::npos);
            std::lock_guard lk(mu);
            if (!expected && unexpected.empty()) unexpected = p.error()->Error();
          }
          if (id) {
            std::lock_guard lk(mu);
            ids.insert(id);
            last_id = id;
          }
        }
      });
    }
    for (auto& t : tasks) t.join();
    over = true;
    if (breaker.joinable()) breaker.join();
    auto st = db->GetStats();
    EXPECT_EQ(unexpected, "");
    EXPECT_LE(most_held.load(), 4);
    EXPECT_LE(st.max_open_seen, 4);
    EXPECT_LE(static_cast<int64_t>(ids.size()), st.opened) << "a session the pool did not count";
    EXPECT_EQ(st.open, st.opened - st.closed);
    EXPECT_GT(st.waits, 0);
    EXPECT_LE(st.idle, c.max_idle) << "most idle holds once the rush is over";
    EXPECT_EQ(st.in_use, 0);
    if (!c.breaks) {
      EXPECT_EQ(failed.load(), 0);
    }
  }
}

// Connections given back while tasks wait are kept for them beyond most idle, but no more of them
// than there are tasks waiting: once the rush is over most idle holds.
TEST_F(SqlinoPool, ConnectionsKeptForWaitersDoNotOutlastThem) {
  auto db = Open(ConnCtrl{0s, 4, 0, 0s});
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<Tx>> held;
    for (int i = 0; i < 4; ++i) held.push_back(db->BeginTx());
    const int64_t waits = db->GetStats().waits;
    std::thread waiter([&] { db->Exec("SELECT 1"); });
    base::testing::Eventually([&] { return db->GetStats().waits != waits; }, 10s, 1ms);
    std::vector<std::thread> back;
    for (auto& tx : held) back.emplace_back([&tx] { tx->Commit(); });
    for (auto& t : back) t.join();
    waiter.join();
    ASSERT_EQ(db->GetStats().idle, 0) << "round " << round;
  }
}

TEST_F(SqlinoPool, WaitForAFreeConnectionIsBounded) {
  auto db = Open(ConnCtrl{0s, 1, 1, 0s});
  db->SetMaxWait(300ms);
  std::unique_ptr<Tx> tx = db->BeginTx();
  auto start = std::chrono::steady_clock::now();
  try {
    db->Exec("SELECT 1");
    FAIL() << "no wait limit";
  } catch (const guardo::Panic& p) {
    EXPECT_EQ(p.error()->Error(), "sqlino: no free database connection within the wait limit");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // A connection given back in time is taken over by the waiting task.
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    tx->Commit();
  });
  db->SetMaxWait(5s);
  EXPECT_NO_THROW(db->Exec("SELECT 1"));
  t.join();
}

TEST_F(SqlinoPool, ConnectionArgumentsReachTheSession) {
  DSN d = tmp_->dsn();
  d.Args = {{"loc", "UTC"},
            {"wait_timeout", "100"},
            {"sql_mode", "'ANSI_QUOTES'"},
            {"timeout", "3s"},
            {"collation", "utf8mb4_unicode_520_ci"}};
  auto [db, err] = d.Connect("mysql");
  ASSERT_FALSE(err);
  Records r = FetchRows(db->Query(
      "SELECT @@SESSION.wait_timeout AS w, @@SESSION.sql_mode AS m, @@SESSION.time_zone AS z, "
      "@@SESSION.collation_connection AS c, "
      "CAST('2024-03-01 08:09:10' AS DATETIME) AS t"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Str("w"), "100");
  EXPECT_EQ(r[0].Str("m"), "ANSI_QUOTES");
  EXPECT_EQ(r[0].Str("z"), "+00:00");
  EXPECT_EQ(r[0].Str("c"), "utf8mb4_unicode_520_ci");
  EXPECT_EQ(r[0].Str("t"), "2024-03-01T08:09:10Z");

}

// An argument the server refuses would fail every later query: Connect names it instead.
TEST_F(SqlinoPool, UnknownArgumentFailsConnect) {
  DSN bad = tmp_->dsn();
  bad.Args = {{"tls", "true"}, {"wait_timeout", "100"}};
  auto [db, err] = bad.Connect("mysql");
  EXPECT_EQ(db, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Error().starts_with("invalid DSN: argument 'tls=true': ")) << err->Error();
  EXPECT_NE(err->Error().find("Unknown system variable 'tls'"), std::string::npos) << err->Error();

  // Nothing to try with the client's own arguments only, nor against a server that is away.
  DSN away = tmp_->dsn();
  away.Port = 1;
  away.Args = {{"wait_timeout", "100"}, {"timeout", "2s"}};
  auto [db2, err2] = away.Connect("mysql");
  EXPECT_EQ(err2, nullptr);
  EXPECT_NE(db2, nullptr);
}

TEST_F(SqlinoPool, LoweringLimitsClosesIdleConnections) {
  auto db = Open(ConnCtrl{0s, 8, 8, 0s});
  {
    std::vector<std::unique_ptr<Tx>> held;
    for (int i = 0; i < 6; ++i) held.push_back(db->BeginTx());
  }
  EXPECT_EQ(db->GetStats().idle, 6);
  db->SetMaxIdleConns(3);
  EXPECT_EQ(db->GetStats().idle, 3);
  db->SetMaxOpenConns(2);  // most idle follows most open down
  EXPECT_EQ(db->GetStats().idle, 2);
  db->SetMaxIdleConns(0);
  EXPECT_EQ(db->GetStats().open, 0);
  ConnectionId(*db);
  EXPECT_EQ(db->GetStats().open, 0);  // nothing is kept idle
}

}  // namespace
}  // namespace sqlino
