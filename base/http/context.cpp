#include "base/http/context.h"

#include <atomic>
#include <thread>

namespace base::http {

struct Context::Slot {
  std::mutex mu;  // held while f runs, so a drop waits for a call in progress
  std::function<void()> f;
  std::atomic<std::thread::id> runner{};  // the thread inside f, which must not wait for itself
};

void Context::SetWatcher(std::weak_ptr<Watcher> w) {
  std::lock_guard lk(mu_);
  if (!done_) watcher_ = std::move(w);
}

void Context::Wake() const {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    w = watcher_.lock();
    watcher_.reset();
  }
  if (w) w->Watch();
}

bool Context::Done() const {
  Wake();
  std::lock_guard lk(mu_);
  return done_;
}

std::shared_ptr<void> Context::OnDone(std::function<void()> f) {
  Wake();
  auto slot = std::make_shared<Slot>();
  slot->f = std::move(f);
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      std::erase_if(slots_, [](const std::weak_ptr<Slot>& w) { return w.expired(); });
      slots_.push_back(slot);
      Slot* raw = slot.get();
      // The handle owns the slot; dropping it clears f under the slot's lock, so a running f
      // finishes first.
      return std::shared_ptr<void>(raw, [slot](void*) mutable {
        if (slot->runner.load() == std::this_thread::get_id()) {
          slot->f = nullptr;
        } else {
          std::lock_guard g(slot->mu);
          slot->f = nullptr;
        }
        slot.reset();
      });
    }
  }
  slot->f();
  return std::make_shared<int>(0);
}

void Context::Cancel() {
  std::vector<std::shared_ptr<Slot>> run;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    watcher_.reset();
    for (auto& w : slots_)
      if (auto s = w.lock()) run.push_back(std::move(s));
    slots_.clear();
  }
  for (auto& s : run) {
    std::lock_guard g(s->mu);
    if (!s->f) continue;
    s->runner = std::this_thread::get_id();
    auto f = std::move(s->f);
    s->f = nullptr;
    f();
    s->runner = std::thread::id{};
  }
}

}  // namespace base::http
