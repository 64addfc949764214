#pragma once
// Threads for work that waits on the outside: posts, peer calls, fan-outs. A system at its task
// limit (a service manager's TasksMax, a container's pids.max) or out of memory refuses a new
// thread; std::thread throws then, and an exception that reaches a thread's top, a noexcept
// frame or a destructor ends the process. Go hands the refusal back instead, so the caller fails
// that piece of work only.
//
// The body runs on a detached thread and must trap its own failures: one that escapes it ends
// the process, as on any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace base {

// Starts f on a detached thread with a stack of stack bytes (0: the system's default). A refused
// start drops f unrun and returns "cannot start a thread: <reason>".
Error Go(std::function<void()> f, size_t stack = 0);

// Threads started together and waited for together (a fan-out, one pass over many peers).
// Safe for concurrent use; Wait may be called from several threads.
class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  // Waits for the threads still running.
  ~Group() { Wait(); }

  // As base::Go; a started f counts as running until it returns.
  Error Go(std::function<void()> f, size_t stack = 0);
  void Wait();
  // false when threads still run after limit.
  bool WaitFor(std::chrono::nanoseconds limit);
  size_t Running();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// Tests: while set, every start asks refuse first, and a true answer fails that start as a task
// limit would. Null clears it.
void SetThreadRefusal(std::function<bool()> refuse);

}  // namespace base
