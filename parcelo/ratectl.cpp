/*
 * Counts uploads in progress per token in a map under mu_. add and del are called from request
 * paths, while a jthread sweeper wakes every `every` and drops entries quiet longer than `idle`.
 * The sweeper is declared last, so it is stopped and joined before the map and mutex go.
 */
#include "parcelo/ratectl.h"

#include <ctime>

namespace parcelo {

RateControl::RateControl(int64_t limit, std::chrono::seconds every, std::chrono::seconds idle)
    : limit_(limit), idle_(idle) {
  sweeper_ = std::jthread([this, every](std::stop_token st) {
    std::mutex wait_mu;
    std::unique_lock lk(wait_mu);
    // The wait returns true once stop is requested, which ends the loop. A timeout returns false
    // and runs a sweep. wait_mu only serves the wait, since sweep takes mu_ itself.
    while (!cv_.wait_for(lk, st, every, [&] { return st.stop_requested(); })) {
      sweep(static_cast<int64_t>(std::time(nullptr)));
    }
  });
}

RateControl::~RateControl() = default;

bool RateControl::add(const std::string& token) {
  std::lock_guard lk(mu_);
  Slot& s = m_[token];
  // A refused add still creates the entry and refreshes `last`, so a token kept busy with refused
  // requests is not swept.
  bool free = s.n < limit_;
  if (free) s.n++;
  s.last = static_cast<int64_t>(std::time(nullptr));
  return free;
}

void RateControl::del(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = m_.find(token);
  if (it == m_.end()) return;
  // A count of 1 or less erases the entry, so count returns 0 and the entry's memory is freed.
  if (it->second.n >= 2) {
    it->second.n--;
  } else {
    m_.erase(it);
  }
}

void RateControl::sweep(int64_t now) {
  std::lock_guard lk(mu_);
  // The comparison is strict: with idle 600 and last 1000, a sweep at 1600 keeps the entry and one
  // at 1601 drops it. A negative idle drops every entry.
  std::erase_if(m_, [&](const auto& kv) { return now - kv.second.last > idle_.count(); });
}

int64_t RateControl::count(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = m_.find(token);
  return it == m_.end() ? 0 : it->second.n;
}

}  // namespace parcelo
