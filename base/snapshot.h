#pragma once
// A value that is replaced whole and read by many threads at once (a table, a key, a list of
// peers): readers get a shared pointer to the value current at that moment. This is what
// std::atomic<std::shared_ptr<T>> promises, but that type in the library of this platform wakes
// waiters through the kernel at every load, a system call on every read; here a load only holds
// a spin lock while one pointer is copied. Old values are released outside the lock.
#include <atomic>
#include <memory>
#include <thread>

namespace base {

template <class T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<T> v) : v_(std::move(v)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<T> load(std::memory_order = std::memory_order_seq_cst) const {
    Hold h(busy_);
    return v_;
  }
  void store(std::shared_ptr<T> v, std::memory_order = std::memory_order_seq_cst) {
    Hold h(busy_);
    v_.swap(v);
  }

 private:
  struct Hold {
    explicit Hold(std::atomic<bool>& b) : b_(b) {
      while (b_.exchange(true, std::memory_order_acquire)) {
        while (b_.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    ~Hold() { b_.store(false, std::memory_order_release); }
    std::atomic<bool>& b_;
  };
  mutable std::atomic<bool> busy_{false};
  std::shared_ptr<T> v_;
};

}  // namespace base
