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

  // What can tell that the caller has gone: told once, when the context is first asked about
  // (Done or OnDone), so that requests whose handlers never ask cost no watch.
  class Watcher {
   public:
    virtual void Watch() = 0;

   protected:
    ~Watcher() = default;
  };
  void SetWatcher(std::weak_ptr<Watcher> w);

 private:
  struct Slot;
  // The watcher, taken out under the lock and told outside it.
  void Wake() const;
  mutable std::mutex mu_;
  bool done_ = false;
  mutable std::weak_ptr<Watcher> watcher_;
  std::vector<std::weak_ptr<Slot>> slots_;
};

}  // namespace base::http
