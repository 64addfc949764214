/*
 * Starts detached threads and hands a refused start back as an Error instead of throwing, and
 * counts threads per Group so callers can wait for them all. Go asks the test refusal first, then
 * builds the attributes, moves the body to the heap and gives it to the new thread only if
 * pthread_create succeeds. Group::Go raises running_ before starting and lowers it when the body
 * ends or the start fails. It wakes idle_ at zero, and Wait and WaitFor block on idle_.
 */
#include "base/thread.h"

#include <pthread.h>

#include <cerrno>
#include <memory>

#include "base/os.h"
#include "base/snapshot.h"

namespace base {
namespace {

using Refusal = std::function<bool()>;

Snapshot<const Refusal>& refusal() {
  static auto* r = new Snapshot<const Refusal>;  // read by threads that may outlive static destruction
  return *r;
}

Error refused(int err) { return NewError("cannot start a thread: " + ErrnoText(err)); }

}  // namespace

Error Go(std::function<void()> f, size_t stack) {
  // The refusal is read as a snapshot so SetThreadRefusal can replace it while a start is reading
  // it. A true answer fails with the same EAGAIN reason a task limit gives.
  if (const auto r = refusal().load(); r && (*r)()) return refused(EAGAIN);
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return refused(rc);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack > 0) pthread_attr_setstacksize(&attr, stack);
  // On any failure below, fn still owns the body, so it is destroyed unrun when Go returns.
  auto fn = std::make_unique<std::function<void()>>(std::move(f));
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        // The thread takes ownership, so the body and its captures are destroyed when the thread
        // function returns.
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        (*fn)();
        return nullptr;
      },
      fn.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return refused(rc);
  fn.release();  // the thread owns it now
  return nullptr;
}

Error Group::Go(std::function<void()> f, size_t stack) {
  {
    std::lock_guard lock(mu_);
    // Counted before the start, so a Wait racing this call cannot see zero while the thread is
    // being created.
    ++running_;
  }
  Error err = base::Go(
      [this, f = std::move(f)]() mutable {
        f();
        f = nullptr;  // what it holds ends before a waiter goes on
        std::lock_guard lock(mu_);
        if (--running_ == 0) idle_.notify_all();
      },
      stack);
  // The wrapper never ran, so the count it would have lowered is undone here, waking waiters if it
  // was the last.
  if (err) {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  return err;
}

void Group::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

bool Group::WaitFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

size_t Group::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

void SetThreadRefusal(std::function<bool()> refuse) {
  // An empty function stores null, so Go skips the check altogether.
  refusal().store(refuse ? std::make_shared<const Refusal>(std::move(refuse)) : nullptr);
}

}  // namespace base
