// The cost of a failure report with its stack frames, and what reports leave behind: the first
// report of the process, a report on a new thread and on a warm one, and resident memory before
// and after 1,000 threads have each reported once (40 at a time).
// Usage: guardo_bench [threads]   (default 1000; prints figures, asserts nothing)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "guardo/guardo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes every report and drops it: the writer of a real log costs the same however the report
// was made, and a writer other than the standard streams gets the frames.
class Discard : public guardo::Writer {
 public:
  guardo::Error Write(std::string_view) override { return nullptr; }
};

double RssMb() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      f >> kb;
      return kb / 1024;
    }
    f.ignore(1 << 16, '\n');
  }
  return -1;
}

[[gnu::noinline]] void Fail() { guardo::Raise("bench: the peer refused"); }

// Microseconds one report takes.
double Report() {
  auto t0 = Clock::now();
  guardo::Catch(Fail);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The mean and the largest of one report on each of n new threads, `at_once` of them at a time.
std::pair<double, double> OnNewThreads(int n, int at_once) {
  std::vector<double> us(static_cast<size_t>(n));
  for (int done = 0; done < n;) {
    std::vector<std::thread> batch;
    for (int i = 0; i < at_once && done < n; ++i, ++done) batch.emplace_back([&us, done] { us[done] = Report(); });
    for (std::thread& t : batch) t.join();
  }
  double sum = 0, most = 0;
  for (double u : us) {
    sum += u;
    most = std::max(most, u);
  }
  return {sum / n, most};
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1000;
  guardo::SetLogWriter(std::make_shared<Discard>());

  const double rss_start = RssMb();
  double first = 0;
  std::thread([&] { first = Report(); }).join();
  const double rss_first = RssMb();
  std::printf("first report of the process (reads the debug information): %.0f us\n", first);

  auto [fresh_mean, fresh_most] = OnNewThreads(50, 1);
  std::printf("report on a new thread (50, one at a time): mean %.1f us, largest %.1f us\n", fresh_mean, fresh_most);

  constexpr int kWarm = 2000;
  double warm = 0;
  for (int i = 0; i < kWarm; ++i) warm += Report();
  std::printf("report on a warm thread (%d): mean %.1f us\n", kWarm, warm / kWarm);

  const double rss_before = RssMb();
  auto t0 = Clock::now();
  auto [mean, most] = OnNewThreads(threads, 40);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rss_after = RssMb();
  std::printf("%d threads reporting once, 40 at a time: %.2f s; per report mean %.1f us, largest %.1f us\n", threads,
              secs, mean, most);
  std::printf("resident memory: %.1f MB at start, %.1f MB after the first report, %.1f MB before the %d threads, "
              "%.1f MB after (%+.1f MB)\n",
              rss_start, rss_first, rss_before, threads, rss_after, rss_after - rss_before);
}
