#pragma once
// Whether a request's caller is still there. The server cancels a request's context when its
// connection closes or is reset while the handler runs, and when the server is shut down; a
// handler that waits on something slow (a peer, a relay) ends its wait on it. Thread-safe.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base::http {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The caller has gone (or the server stopped).
  bool Done() const;

  // Runs f once when the context is cancelled: on the cancelling thread, or at once on this one
  // when it already is. f must not block. Dropping the returned handle unregisters f (a call that
  // has begun finishes before the drop returns, unless the drop happens inside f itself).
  [[nodiscard]] std::shared_ptr<void> OnDone(std::function<void()> f);

  // Idempotent; the first call runs the callbacks.
  void Cancel();

 private:
  struct Slot;
  mutable std::mutex mu_;
  bool done_ = false;
  std::vector<std::weak_ptr<Slot>> slots_;
};

}  // namespace base::http
