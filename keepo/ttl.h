#pragma once
// A time-to-live cache: every entry lives for its lifetime counted from its last hit, an
// optional capacity pushes out the least recently used entry, a loader fills misses, and an
// optional task removes expired entries. Without the task an expired entry counts as missing
// and is dropped when it is next looked up.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "guardo/guardo.h"

namespace keepo {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class TtlCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  // Runs on a miss, outside the cache's lock, so two misses of one key may both load. It may
  // change the lifetime of what it returns (preset to the cache's). Returning nothing, or
  // raising, stores nothing. A load loses to every Set or Del of its key, and every DeleteIf,
  // made while it ran: its caller gets the result but it is not stored, so a load that read
  // the source before a write can never undo that write.
  using Loader = std::function<std::optional<V>(const K& key, Duration& lifetime)>;

  struct Options {
    Duration lifetime{};           // of every entry unless set otherwise; zero or less: no expiry
    std::size_t capacity = 0;      // most entries; 0: no bound
    Loader loader{};               // none: a miss yields nothing
    Duration expiry_every{};       // period of the expiry task; zero: no task
    std::function<Clock::time_point()> clock{};  // seam for tests
  };

  explicit TtlCache(Options o) : opt_(std::move(o)) {
    if (opt_.expiry_every > Duration::zero()) {
      task_ = std::jthread([this](std::stop_token st) { RunExpiry(st); });
    }
  }
  ~TtlCache() { task_.request_stop(); }
  TtlCache(const TtlCache&) = delete;
  TtlCache& operator=(const TtlCache&) = delete;

  // A hit restarts the entry's lifetime; a miss runs the loader.
  std::optional<V> Get(const K& key) {
    {
      std::lock_guard lock(mu_);
      const auto now = Now();
      auto it = index_.find(key);
      if (it != index_.end()) {
        Node& n = *it->second;
        if (!Expired(n, now)) {
          n.expires = Deadline(now, n.lifetime);
          lru_.splice(lru_.begin(), lru_, it->second);
          return n.value;
        }
        lru_.erase(it->second);
        index_.erase(it);
      }
    }
    if (!opt_.loader) return std::nullopt;
    return Load(key);
  }

  void Set(const K& key, V value) { Set(key, std::move(value), opt_.lifetime); }

  void Set(const K& key, V value, Duration lifetime) {
    std::lock_guard lock(mu_);
    Written(key);
    Store(key, std::move(value), lifetime);
  }

  bool Del(const K& key) {
    std::lock_guard lock(mu_);
    Written(key);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    lru_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Removes every entry for which pred(key, value) holds; returns how many. pred runs under
  // the cache's lock and must not call back into the cache. A key being loaded has no value to
  // judge yet, so every load running now loses.
  template <class Pred>
  std::size_t DeleteIf(Pred&& pred) {
    std::lock_guard lock(mu_);
    for (auto& [k, f] : flights_) ++f.writes;
    std::size_t n = 0;
    for (auto it = lru_.begin(); it != lru_.end();) {
      if (pred(std::as_const(it->key), std::as_const(it->value))) {
        index_.erase(it->key);
        it = lru_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Entries held, expired ones not yet removed included.
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }

  // One pass of the expiry task.
  void Expire() {
    std::lock_guard lock(mu_);
    const auto now = Now();
    for (auto it = lru_.begin(); it != lru_.end();) {
      if (Expired(*it, now)) {
        index_.erase(it->key);
        it = lru_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Node {
    K key;
    V value;
    Duration lifetime;
    std::optional<Clock::time_point> expires;
  };
  using List = std::list<Node>;

  // Loads of one key in flight, and the writes of that key since the first of them began.
  struct Flight {
    std::size_t loads = 0;
    std::uint64_t writes = 0;
  };

  std::optional<V> Load(const K& key) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      Flight& f = flights_[key];
      ++f.loads;
      seen = f.writes;
    }
    Duration lifetime = opt_.lifetime;
    std::optional<V> v;
    try {
      v = opt_.loader(key, lifetime);
    } catch (...) {
      std::lock_guard lock(mu_);
      Land(key);
      throw;
    }
    std::lock_guard lock(mu_);
    if (Land(key) == seen && v) Store(key, *v, lifetime);
    return v;
  }

  // Ends one load of key under the lock; returns the writes its flight saw.
  std::uint64_t Land(const K& key) {
    auto it = flights_.find(key);
    const std::uint64_t writes = it->second.writes;
    if (--it->second.loads == 0) flights_.erase(it);
    return writes;
  }

  // Under the lock, before a write of key.
  void Written(const K& key) {
    if (flights_.empty()) return;
    if (auto it = flights_.find(key); it != flights_.end()) ++it->second.writes;
  }

  void Store(const K& key, V value, Duration lifetime) {
    const auto now = Now();
    auto it = index_.find(key);
    if (it != index_.end()) {
      Node& n = *it->second;
      n.value = std::move(value);
      n.lifetime = lifetime;
      n.expires = Deadline(now, lifetime);
      lru_.splice(lru_.begin(), lru_, it->second);
      return;
    }
    if (opt_.capacity > 0 && index_.size() >= opt_.capacity) {
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
    lru_.push_front(Node{key, std::move(value), lifetime, Deadline(now, lifetime)});
    index_.emplace(key, lru_.begin());
  }

  Clock::time_point Now() const { return opt_.clock ? opt_.clock() : Clock::now(); }
  static std::optional<Clock::time_point> Deadline(Clock::time_point now, Duration lifetime) {
    if (lifetime <= Duration::zero()) return std::nullopt;
    return now + lifetime;
  }
  static bool Expired(const Node& n, Clock::time_point now) { return n.expires && *n.expires <= now; }

  void RunExpiry(std::stop_token st) {
    for (;;) {
      {
        std::unique_lock lock(wait_mu_);
        wait_cv_.wait_for(lock, st, opt_.expiry_every, [] { return false; });
      }
      if (st.stop_requested()) return;
      guardo::Catch([&] { Expire(); });
    }
  }

  const Options opt_;
  mutable std::mutex mu_;
  List lru_;  // most recently used first
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
  std::unordered_map<K, Flight, Hash, Eq> flights_;

  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  std::jthread task_;  // last: stops before the state it uses goes away
};

}  // namespace keepo
