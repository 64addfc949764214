#pragma once
// The pause between the passes of the hub's background tasks. Each task is a std::jthread that
// runs a pass, then pauses through a Sleeper; stopping the thread ends the pause at once. The
// default Sleeper waits the period; tests hand in a ManualSleeper and let time pass by Tick, so
// no test sleeps to see a period go by.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace korvane {

// Waits the period; false when the task is asked to stop (before or during the wait).
using Sleeper = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

inline bool sleepFor(std::stop_token st, std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, st, period, [] { return false; }) && !st.stop_requested();
}

// A Sleeper whose pauses end when the test says so. Counts the pauses begun, so a test can wait
// until a task has finished a given number of passes.
class ManualSleeper {
 public:
  Sleeper sleeper() {
    return [this](std::stop_token st, std::chrono::milliseconds period) {
      std::unique_lock lock(mu_);
      last_period_ = period;
      const int mine = ++pauses_;
      cv_.notify_all();
      cv_.wait(lock, st, [&] { return ticks_ >= mine; });
      return !st.stop_requested();
    };
  }
  // Ends the pause under way (or the next one).
  void Tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }
  // Waits until n pauses have begun, i.e. n passes are done; false when the wait ran out.
  bool WaitPauses(int n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return pauses_ >= n; });
  }
  int Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  std::chrono::milliseconds LastPeriod() {
    std::lock_guard lock(mu_);
    return last_period_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pauses_ = 0;
  int ticks_ = 0;
  std::chrono::milliseconds last_period_{0};
};

}  // namespace korvane
