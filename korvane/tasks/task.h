#pragma once
// The hub's background tasks. A task is a thread that runs a pass, pauses, runs the next pass,
// and so on until it is asked to stop. Every pass runs under the trap: a failure is reported to
// the service log and the next pass comes as usual, so no pass ends its task or the process. The
// pass is handed the stop request and should end soon after it comes; a pause ends at once.
//
// Pauses go through a Sleeper: the default waits the period; tests hand in a ManualSleeper and
// let time pass by Tick, so no test sleeps to see a period go by.
//
// Start-up starts the hub's tasks with startTask, which lists them under their names; the
// orderly stop stops what is listed (stopTasks). Every function here may be called from any
// thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane {

// Waits the period; false when the task is asked to stop (before or during the wait).
using Sleeper = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

inline bool sleepFor(std::stop_token st, std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, st, period, [] { return false; }) && !st.stop_requested();
}

struct TaskSpec {
  std::string name;                          // as the stop report names it
  std::chrono::milliseconds first_pause{0};  // before the first pass; 0: the first pass at once
  std::chrono::milliseconds interval{0};     // from the end of one pass to the next
  std::function<void(std::stop_token)> pass;
};

// One task, running from construction until it is stopped; the destructor stops it and waits.
class PeriodicTask {
 public:
  explicit PeriodicTask(TaskSpec spec, Sleeper sleep = sleepFor);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  const std::string& Name() const { return name_; }
  // Asks the task to stop: the pause under way ends, the pass sees the request.
  void RequestStop() { thread_.request_stop(); }
  // Waits until the task has ended or the deadline passed; true when it has ended.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Lets a task that did not end in time go on alone (the process is ending): the destructor
  // then no longer waits for it.
  void Abandon();

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::string name_;
  std::shared_ptr<Done> done_;
  std::jthread thread_;
};

// Starts a task and lists it under its name. A listed task of that name is stopped and waited
// for first, so one name never runs twice.
void startTask(TaskSpec spec, Sleeper sleep = sleepFor);
// Stops the listed task of that name and waits for it; nothing when none is listed.
void stopTask(std::string_view name);
// The names of the listed tasks, in the order they started.
std::vector<std::string> startedTasks();
// Asks every listed task to stop, all at once, and waits for them until the deadline; the list
// is emptied. Returns the names of those still running at the deadline, in start order; they
// are left to end by themselves.
std::vector<std::string> stopTasks(std::chrono::steady_clock::time_point deadline);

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
