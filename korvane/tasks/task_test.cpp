#include "korvane/tasks/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "guardo/guardo.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Capture : public guardo::Writer {
 public:
  guardo::Error Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text += data;
    return nullptr;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }

 private:
  std::mutex mu;
  std::string text;
};

class Tasks : public ::testing::Test {
 protected:
  void SetUp() override { guardo::SetLogWriter(reports); }
  void TearDown() override {
    korvane::stopTasks(Clock::now() + 10s);
    guardo::SetLogWriter(guardo::Stderr());
  }
  std::shared_ptr<Capture> reports = std::make_shared<Capture>();
};

// The first pause, then a pass after every pause; a pass that fails, whatever it throws, is
// reported and the next pass comes; the pauses are the first pause and then the interval.
TEST_F(Tasks, EveryPassIsTrappedAndTheNextOneComes) {
  korvane::ManualSleeper clock;
  std::atomic<int> passes{0};
  korvane::PeriodicTask task({.name = "t",
                              .first_pause = 5s,
                              .interval = 7s,
                              .pass =
                                  [&](std::stop_token) {
                                    switch (++passes) {
                                      case 1: guardo::Raise("first pass failed");
                                      case 2: throw std::runtime_error("second pass failed");
                                      case 3: throw 42;
                                    }
                                  }},
                             clock.sleeper());
  ASSERT_TRUE(clock.WaitPauses(1));
  EXPECT_EQ(clock.LastPeriod(), 5s);
  EXPECT_EQ(passes, 0);
  for (int n = 2; n <= 5; ++n) {
    clock.Tick();
    ASSERT_TRUE(clock.WaitPauses(n));
    EXPECT_EQ(clock.LastPeriod(), 7s);
  }
  EXPECT_EQ(passes, 4);
  task.RequestStop();
  EXPECT_TRUE(task.WaitUntil(Clock::now() + 10s));
  const std::string text = reports->Text();
  EXPECT_NE(text.find("first pass failed"), std::string::npos) << text;
  EXPECT_NE(text.find("second pass failed"), std::string::npos) << text;
}

// Without a first pause the first pass runs at once; the stop request reaches the pass under
// way, and a stopped task runs no further pass.
TEST_F(Tasks, ThePassSeesTheStopRequest) {
  std::promise<void> running;
  std::atomic<int> passes{0};
  korvane::PeriodicTask task({.name = "t",
                              .first_pause = {},
                              .interval = 1h,
                              .pass =
                                  [&](std::stop_token st) {
                                    ++passes;
                                    running.set_value();
                                    std::mutex mu;
                                    std::condition_variable_any cv;
                                    std::unique_lock lock(mu);
                                    cv.wait(lock, st, [] { return false; });
                                  }});
  ASSERT_EQ(running.get_future().wait_for(10s), std::future_status::ready);
  task.RequestStop();
  EXPECT_TRUE(task.WaitUntil(Clock::now() + 10s));
  EXPECT_EQ(passes, 1);
}

// The list of started tasks: one task per name (a restart stops the earlier one first), and the
// stop asks all at once and names only those that had not ended by the deadline.
TEST_F(Tasks, TheListStopsEveryTaskAndNamesOnlyThoseStillRunning) {
  std::atomic<int> first_runs{0}, second_runs{0};
  auto waiting = [](std::atomic<int>& runs) {
    return [&runs](std::stop_token st) {
      ++runs;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, st, [] { return false; });
    };
  };
  korvane::startTask({.name = "a", .first_pause = {}, .interval = 1h, .pass = waiting(first_runs)});
  korvane::startTask({.name = "b", .first_pause = 1h, .interval = 1h, .pass = [](std::stop_token) {}});
  korvane::startTask({.name = "a", .first_pause = {}, .interval = 1h, .pass = waiting(second_runs)});
  EXPECT_EQ(korvane::startedTasks(), (std::vector<std::string>{"b", "a"}));

  // A pass that ignores the stop request holds its task past the deadline.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> stuck_running;
  korvane::startTask({.name = "stuck", .first_pause = {}, .interval = 1h, .pass = [&, released](std::stop_token) {
                        stuck_running.set_value();
                        released.wait();
                      }});
  ASSERT_EQ(stuck_running.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(korvane::stopTasks(Clock::now() + 200ms), (std::vector<std::string>{"stuck"}));
  EXPECT_TRUE(korvane::startedTasks().empty());
  release.set_value();
  EXPECT_EQ(first_runs, 1);
  EXPECT_LE(second_runs, 1);

  // When every task ends in time, none is named.
  korvane::startTask({.name = "c", .first_pause = {}, .interval = 1h, .pass = [](std::stop_token) {}});
  EXPECT_TRUE(korvane::stopTasks(Clock::now() + 10s).empty());
}

}  // namespace
