// What the key of a code's mark and count costs: the fold through the server's collation (one
// round trip) beside the round trip of a bare SELECT on the same pool and the account
// lookup that a code login makes anyway, from 1 and 8 threads. Prints microseconds per call.
//   KORVANE_TEST_DSN=... otp_key_bench
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guardo/guardo.h"
#include "sqlino/testing.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace {

using Clock = std::chrono::steady_clock;
// Short alternating rounds, so that a busy machine weighs on all sides alike.
constexpr auto kRun = std::chrono::milliseconds(300);
constexpr int kRounds = 6;

// Calls per second of body(i) on n threads for kRun.
double Run(int n, const std::function<void(int)>& body) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < n; ++t)
    ts.emplace_back([&, t] {
      int64_t count = 0;
      while (!stop.load(std::memory_order_relaxed)) body(int(count++ * 8 + t));
      total += count;
    });
  const auto start = Clock::now();
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : ts) t.join();
  return double(total.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  if (!sqlino::testing::TestDSN()) {
    std::fputs("usage: KORVANE_TEST_DSN=... otp_key_bench\n", stderr);
    return 2;
  }
  sqlino::testing::TempDatabase tdb("bench_otp_key");
  usermgr::Options o;
  usermgr::Init(tdb.Open(), &o);
  auto [m, err] = usermgr::SetUser(0, {"login", "13800138000", "name", "bench"});
  guardo::Assert(err);

  struct Case {
    const char* name;
    std::function<void(int)> body;
  } cases[] = {
      {"fold_sms", [](int i) { (void)usermgr::detail::AccountKey("sms", "+86 " + std::to_string(13800000000LL + i)); }},
      {"fold_email", [](int i) { (void)usermgr::detail::AccountKey("email", "User" + std::to_string(i) + "@Example.com"); }},
      {"select_1", [](int) { std::string v; sqlino::Scan(sqlino::Row(sqlino::Query(usermgr::DB(), "SELECT 1")), v); }},
      {"lookup_miss", [](int i) { (void)usermgr::LoadByAccount("1390000" + std::to_string(i)); }},
  };
  for (int threads : {1, 8}) {
    std::vector<double> best(std::size(cases), 0);
    for (int r = 0; r < kRounds; ++r)
      for (size_t c = 0; c < std::size(cases); ++c) best[c] = std::max(best[c], Run(threads, cases[c].body));
    for (size_t c = 0; c < std::size(cases); ++c)
      std::printf("threads=%d %s: %.1f us/call (%.0f calls/s)\n", threads, cases[c].name, 1e6 * threads / best[c],
                  best[c]);
  }
}
