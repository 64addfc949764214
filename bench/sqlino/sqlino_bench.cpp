// Primary-key SELECT through the pool against the same query over one raw client connection
// per thread, from 1, 8 and 32 threads. Prints queries per second and the ratio.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "sqlino/sqlino.h"
#include "sqlino/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
// Ids run from 1 to kRows; main inserts exactly these rows, and Run only ever asks for ids in this
// range.
constexpr int kRows = 1000;
// Short alternating rounds, so that a busy machine weighs on both sides alike.
constexpr auto kRun = std::chrono::milliseconds(300);
constexpr int kRounds = 8;
const char* kQuery = "SELECT name, v FROM bench WHERE id = ?";

// Runs body(thread, i) on n threads for kRun; returns queries per second.
template <class F>
double Run(int n, F&& body) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < n; ++t) {
    // Each thread captures its index t by value and everything else by reference. The `auto` in
    // `auto state` drops the reference from RawBody::Start, so it copies a RawConn; the copy holds
    // the same two pointers, so it uses the same connection.
    ts.emplace_back([&, t] {
      int64_t count = 0;
      auto state = body.Start(t);
      while (!stop.load(std::memory_order_relaxed)) {
        // The id is (count * 7919 + t) % kRows + 1, which always lands in 1..kRows. For example, t
        // = 2 and count = 1 give 7921 % 1000 + 1 = 922, so successive queries spread over the
        // table.
        body.Once(state, static_cast<int>((count * 7919 + t) % kRows) + 1);
        ++count;
      }
      // Each thread adds its count once, after stop is seen, so total is complete only after every
      // join.
      total += count;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : ts) t.join();
  // The span runs from just before the sleep until all threads have joined, and every counted
  // query is divided by it.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / secs;
}

// One DB is shared by all threads, and Start's 0 is only a placeholder state.
struct PoolBody {
  sqlino::DB& db;
  int Start(int) { return 0; }
  void Once(int, int id) {
    std::string name;
    int64_t v = 0;
    // A missing row or a failed query aborts the run, so no rate is ever printed for failing
    // queries.
    if (!sqlino::Scan(db.QueryRow(kQuery, {id}), name, v)) std::abort();
  }
};

// One connection and its prepared statement, used by one thread; main closes both after the
// rounds.
struct RawConn {
  MYSQL* m = nullptr;
  MYSQL_STMT* st = nullptr;
};

struct RawBody {
  const sqlino::DSN& dsn;
  std::vector<RawConn>& conns;
  // The vector must hold at least n connections, since thread t takes conns[t].
  RawConn& Start(int t) { return conns[t]; }
  void Once(RawConn& c, int id) {
    long long key = id;
    MYSQL_BIND p{};
    p.buffer_type = MYSQL_TYPE_LONGLONG;
    p.buffer = &key;
    char name[64];
    unsigned long name_len = 0;
    long long v = 0;
    MYSQL_BIND r[2]{};
    r[0].buffer_type = MYSQL_TYPE_STRING;
    r[0].buffer = name;
    r[0].buffer_length = sizeof name;
    r[0].length = &name_len;
    r[1].buffer_type = MYSQL_TYPE_LONGLONG;
    r[1].buffer = &v;
    // The calls run in this order and stop at the first failure, which is printed and aborts.
    if (mysql_stmt_bind_param(c.st, &p) || mysql_stmt_execute(c.st) || mysql_stmt_bind_result(c.st, r) ||
        mysql_stmt_store_result(c.st)) {
      std::fprintf(stderr, "raw: %s\n", mysql_stmt_error(c.st));
      std::abort();
    }
    // Any result other than 0 aborts, whether no row came back or the value was truncated.
    if (mysql_stmt_fetch(c.st) != 0) std::abort();
    // Freeing the stored result lets the same statement be executed again on the next call.
    mysql_stmt_free_result(c.st);
  }
};

std::vector<RawConn> OpenRaw(const sqlino::DSN& d, int n) {
  std::vector<RawConn> out(n);
  for (auto& c : out) {
    c.m = mysql_init(nullptr);
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(c.m, MYSQL_OPT_PROTOCOL, &proto);
    mysql_optionsv(c.m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // An empty user falls back to root, and an empty password is passed as null.
    if (!mysql_real_connect(c.m, d.Host.c_str(), d.User.empty() ? "root" : d.User.c_str(),
                            d.Pass.empty() ? nullptr : d.Pass.c_str(), d.Name.c_str(), d.Port, nullptr, 0)) {
      std::fprintf(stderr, "raw connect: %s\n", mysql_error(c.m));
      std::exit(1);
    }
    c.st = mysql_stmt_init(c.m);
    if (mysql_stmt_prepare(c.st, kQuery, std::strlen(kQuery))) {
      std::fprintf(stderr, "raw prepare: %s\n", mysql_stmt_error(c.st));
      std::exit(1);
    }
  }
  return out;
}

}  // namespace

int main() {
  if (!sqlino::testing::TestDSN()) {
    std::printf("sqlino_bench: KORVANE_TEST_DSN is not set; skipped\n");
    return 0;
  }
  sqlino::testing::TempDatabase tmp("bench_sqlino");
  auto db = tmp.Open();
  // The limits the hub runs with.
  db->SetConnMaxLifetime(std::chrono::seconds(180));
  db->SetMaxOpenConns(32);
  db->SetMaxIdleConns(8);
  db->SetConnMaxIdleTime(std::chrono::seconds(120));
  sqlino::Exec(*db, "CREATE TABLE bench (id INT PRIMARY KEY, name VARCHAR(32) NOT NULL, v BIGINT NOT NULL)");
  sqlino::Begin(*db, [&](sqlino::Tx& tx) {
    // Row i gets the name "row<i>" and v = i * 3, all inserted in one transaction.
    for (int i = 1; i <= kRows; ++i) sqlino::Exec(tx, "INSERT INTO bench VALUES (?, ?, ?)", i, "row" + std::to_string(i), i * 3);
  });

  // The same pool keeping as many idle connections as it may open: without the closing and
  // reopening that most-idle 8 causes under 32 busy threads.
  auto wide = tmp.Open();
  wide->SetMaxOpenConns(32);
  wide->SetMaxIdleConns(32);

  std::printf("%-8s %14s %14s %14s %8s %8s\n", "threads", "pool q/s", "pool32 q/s", "raw q/s", "ratio", "ratio32");
  for (int n : {1, 8, 32}) {
    PoolBody pool{*db};
    PoolBody pool32{*wide};
    sqlino::DSN d = tmp.dsn();
    // Each thread count opens n fresh raw connections, one per thread.
    std::vector<RawConn> conns = OpenRaw(d, n);
    RawBody raw{d, conns};
    double pq = 0, wq = 0, rq = 0;
    // The three sides alternate within each round, and each adds a kRounds-th share of its rate,
    // so pq, wq and rq end as means over kRounds rounds.
    for (int r = 0; r < kRounds; ++r) {
      pq += Run(n, pool) / kRounds;
      wq += Run(n, pool32) / kRounds;
      rq += Run(n, raw) / kRounds;
    }
    for (auto& c : conns) {
      mysql_stmt_close(c.st);
      mysql_close(c.m);
    }
    // A ratio below 1 means that pool is slower than the raw connections.
    std::printf("%-8d %14.0f %14.0f %14.0f %8.3f %8.3f\n", n, pq, wq, rq, pq / rq, wq / rq);
  }
  // Only the first pool's stats are printed; the wide pool's are not.
  auto st = db->GetStats();
  std::printf("pool: opened %lld, closed %lld, most open %d, waits %lld\n", static_cast<long long>(st.opened),
              static_cast<long long>(st.closed), st.max_open_seen, static_cast<long long>(st.waits));
  return 0;
}
