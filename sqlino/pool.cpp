#include "sqlino/conn.h"

#include <algorithm>
#include <functional>

namespace sqlino {
namespace detail {

Pool::Pool(Settings s) : settings_(std::move(s)) {}

// In the functions below `drop` is declared before the lock, so the connections it takes are
// closed after the lock is released.

Pool::~Pool() {
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
  Close();
}

bool Pool::Expired(const Conn& c, Clock::time_point now) const {
  if (lifetime_.count() > 0 && now - c.created >= lifetime_) return true;
  return false;
}

void Pool::Trim(std::vector<std::unique_ptr<Conn>>& out, Clock::time_point now) {
  // Oldest returned first in the list: those go first.
  auto keep = std::remove_if(idle_.begin(), idle_.end(), [&](std::unique_ptr<Conn>& c) {
    bool drop = Expired(*c, now) || (idle_time_.count() > 0 && now - c->returned >= idle_time_);
    if (drop) out.push_back(std::move(c));
    return drop;
  });
  idle_.erase(keep, idle_.end());
  while (static_cast<int>(idle_.size()) > max_idle_) {
    out.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
  open_ -= static_cast<int>(out.size());
  stats_.closed += static_cast<int64_t>(out.size());
  if (!out.empty()) cv_.notify_all();
}

namespace {
// The connection this thread gave back last: taking it again keeps a thread on one connection
// while there is no contention, as a connection of its own would.
thread_local const void* t_last = nullptr;
}  // namespace

std::unique_ptr<Conn> Pool::Acquire() {
  std::unique_lock lk(mu_);
  const auto deadline = Clock::now() + max_wait_;
  bool counted_wait = false;
  for (;;) {
    if (closed_) guardo::Raise(base::NewError("sql: database is closed"));
    while (!idle_.empty()) {
      auto pick = idle_.end() - 1;
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->get() == t_last) {
          pick = it;
          break;
        }
      }
      std::unique_ptr<Conn> c = std::move(*pick);
      idle_.erase(pick);
      auto now = Clock::now();
      bool stale = Expired(*c, now) || (idle_time_.count() > 0 && now - c->returned >= idle_time_);
      ++in_use_;
      lk.unlock();
      if (!stale && c->Alive()) return c;
      c.reset();  // closing talks to the server: not under the lock
      lk.lock();
      --in_use_;
      --open_;
      ++stats_.closed;
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      ++open_;
      ++in_use_;
      ++stats_.opened;
      stats_.max_open_seen = std::max(stats_.max_open_seen, open_);
      lk.unlock();
      try {
        return Conn::Open(settings_);
      } catch (...) {
        lk.lock();
        --open_;
        --in_use_;
        --stats_.opened;
        cv_.notify_one();
        throw;
      }
    }
    if (!counted_wait) {
      ++stats_.waits;
      counted_wait = true;
    }
    ++waiters_;
    bool timed_out = cv_.wait_until(lk, deadline) == std::cv_status::timeout;
    --waiters_;
    if (timed_out && idle_.empty() && !(max_open_ <= 0 || open_ < max_open_)) {
      guardo::Raise(base::NewError("sqlino: no free database connection within the wait limit"));
    }
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  std::unique_lock lk(mu_);
  --in_use_;
  auto now = Clock::now();
  // Beyond most idle a connection is kept only for a task that waits and has none kept for it
  // yet; counting each waiter once leaves no surplus idle once the waiters are served.
  bool keep = !c->bad && !closed_ && !Expired(*c, now) && static_cast<int>(idle_.size()) < max_idle_ + waiters_ &&
              (max_open_ <= 0 || open_ <= max_open_);
  if (keep) {
    t_last = c.get();
    c->returned = now;
    idle_.push_back(std::move(c));
    cv_.notify_one();
    return;
  }
  --open_;
  ++stats_.closed;
  cv_.notify_one();
  lk.unlock();
  c.reset();
}

void Pool::Change(const std::function<void()>& set) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    set();
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;  // most idle follows most open
    Trim(drop, Clock::now());
    cv_.notify_all();
  }
  StartCleaner();
}

namespace {
std::chrono::nanoseconds AtLeastZero(std::chrono::nanoseconds d) { return d.count() > 0 ? d : std::chrono::nanoseconds(0); }
}  // namespace

void Pool::SetLifetime(std::chrono::nanoseconds d) {
  Change([&] { lifetime_ = AtLeastZero(d); });
}
void Pool::SetMaxOpen(int n) {
  Change([&] { max_open_ = std::max(n, 0); });
}
void Pool::SetMaxIdle(int n) {
  Change([&] { max_idle_ = std::max(n, 0); });
}
void Pool::SetIdleTime(std::chrono::nanoseconds d) {
  Change([&] { idle_time_ = AtLeastZero(d); });
}

void Pool::SetMaxWait(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  max_wait_ = d.count() > 0 ? d : std::chrono::nanoseconds(0);
}

DB::Stats Pool::GetStats() const {
  std::lock_guard lk(mu_);
  DB::Stats s = stats_;
  s.open = open_;
  s.in_use = in_use_;
  s.idle = static_cast<int>(idle_.size());
  return s;
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lk(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  stats_.closed += static_cast<int64_t>(idle_.size());
  drop.swap(idle_);
  cv_.notify_all();
}

void Pool::StartCleaner() {
  std::lock_guard lk(mu_);
  if (cleaner_.joinable() || (lifetime_.count() == 0 && idle_time_.count() == 0)) return;
  cleaner_ = std::jthread([this](std::stop_token st) { Cleaner(st); });
}

// Closes idle connections whose lifetime or idle time has run out, also while nobody asks.
void Pool::Cleaner(std::stop_token st) {
  std::mutex m;
  for (;;) {
    std::chrono::nanoseconds every;
    {
      std::lock_guard lk(mu_);
      auto shortest = std::chrono::nanoseconds::max();
      if (lifetime_.count() > 0) shortest = std::min(shortest, lifetime_);
      if (idle_time_.count() > 0) shortest = std::min(shortest, idle_time_);
      every = std::max<std::chrono::nanoseconds>(shortest / 2, std::chrono::milliseconds(500));
      if (shortest == std::chrono::nanoseconds::max()) every = std::chrono::seconds(1);
    }
    {
      std::unique_lock lk(m);
      if (cleaner_cv_.wait_for(lk, st, every, [] { return false; })) return;
      if (st.stop_requested()) return;
    }
    std::vector<std::unique_ptr<Conn>> drop;
    std::lock_guard lk(mu_);
    if (closed_) return;
    Trim(drop, Clock::now());
  }
}

}  // namespace detail
}  // namespace sqlino
