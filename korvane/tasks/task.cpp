/*
 * Runs each task on its own jthread, which loops pass, then pause, until the Sleeper reports a
 * stop, with every pass trapped by guardo::Catch. A Done record is shared by the task object and
 * its thread, and the thread marks it ended on exit. WaitUntil can therefore give up at a
 * deadline, and Abandon can detach the thread while the flag stays alive. A process-wide list,
 * guarded by listMu, keeps one task per name. Tasks are taken off the list under the lock, but
 * stopped and joined outside it.
 */
#include "korvane/tasks/task.h"

#include <algorithm>

#include "guardo/guardo.h"

namespace korvane {

PeriodicTask::PeriodicTask(TaskSpec spec, Sleeper sleep) : name_(std::move(spec.name)), done_(std::make_shared<Done>()) {
  thread_ = std::jthread([spec = std::move(spec), sleep = std::move(sleep), done = done_](std::stop_token st) {
    struct Ending {
      Done& d;
      // Set from a destructor so that every way out of the thread raises the flag: the early
      // return from the first pause as well as the end of the loop.
      ~Ending() {
        std::lock_guard lock(d.mu);
        d.ended = true;
        d.cv.notify_all();
      }
    } ending{*done};
    // A zero first_pause skips the sleep, so the first pass runs at once. A stop during the first
    // pause returns before any pass.
    if (spec.first_pause.count() > 0 && !sleep(st, spec.first_pause)) return;
    do {
      // The do-while makes a pass always follow the first pause. Only a false from the sleeper
      // ends the loop; a failing pass does not.
      guardo::Catch([&] { spec.pass(st); });
    } while (sleep(st, spec.interval));
  });
}

PeriodicTask::~PeriodicTask() = default;  // the jthread asks for the stop and joins

bool PeriodicTask::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(done_->mu);
  return done_->cv.wait_until(lock, deadline, [&] { return done_->ended; });
}

void PeriodicTask::Abandon() {
  if (thread_.joinable()) thread_.detach();
}

namespace {

std::mutex listMu;
std::vector<std::unique_ptr<PeriodicTask>>& listed() {
  static std::vector<std::unique_ptr<PeriodicTask>> tasks;
  return tasks;
}

std::unique_ptr<PeriodicTask> unlist(std::string_view name) {
  std::lock_guard lock(listMu);
  auto& tasks = listed();
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t->Name() == name; });
  if (it == tasks.end()) return nullptr;
  auto task = std::move(*it);
  tasks.erase(it);
  return task;
}

}  // namespace

void startTask(TaskSpec spec, Sleeper sleep) {
  unlist(spec.name).reset();  // stopped and joined outside the lock: its pass may be long
  auto task = std::make_unique<PeriodicTask>(std::move(spec), std::move(sleep));
  std::lock_guard lock(listMu);
  listed().push_back(std::move(task));
}

void stopTask(std::string_view name) { unlist(name).reset(); }

std::vector<std::string> startedTasks() {
  std::lock_guard lock(listMu);
  std::vector<std::string> names;
  for (const auto& t : listed()) names.push_back(t->Name());
  return names;
}

std::vector<std::string> stopTasks(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::unique_ptr<PeriodicTask>> tasks;
  {
    std::lock_guard lock(listMu);
    // Swapping empties the list in one step, so a task started during this stop is listed anew
    // rather than stopped here.
    tasks.swap(listed());
  }
  // Every stop is requested before any wait, so the tasks wind down together and share the one
  // deadline.
  for (auto& t : tasks) t->RequestStop();
  std::vector<std::string> left;
  for (auto& t : tasks) {
    if (t->WaitUntil(deadline)) continue;
    left.push_back(t->Name());
    t->Abandon();
  }
  return left;
}

}  // namespace korvane
