#pragma once
// Counters shared by threads that must never pass a bound: bytes held, entries stored.
#include <atomic>

namespace base {

// Adds n to a if the sum stays within limit, in one step: threads that charge at the same moment
// never pass the bound together.
template <class T>
bool ChargeWithin(std::atomic<T>& a, T n, T limit) {
  T now = a.load(std::memory_order_relaxed);
  do {
    if (now + n > limit) return false;
  } while (!a.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

}  // namespace base
