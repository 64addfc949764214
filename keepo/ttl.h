#pragma once
// A time-to-live cache: every entry lives for its lifetime counted from its last hit, an
// optional capacity pushes out the least recently used entry, a loader fills misses, and an
// optional task removes expired entries. Without the task an expired entry counts as missing
// and is dropped when it is next looked up.
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // raising, stores nothing.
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
    Duration lifetime = opt_.lifetime;
    std::optional<V> v = opt_.loader(key, lifetime);
    if (v) Set(key, *v, lifetime);
    return v;
  }

  void Set(const K& key, V value) { Set(key, std::move(value), opt_.lifetime); }

  void Set(const K& key, V value, Duration lifetime) {
    std::lock_guard lock(mu_);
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

  bool Del(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    lru_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Removes every entry for which pred(key, value) holds; returns how many. pred runs under
  // the cache's lock and must not call back into the cache.
  template <class Pred>
  std::size_t DeleteIf(Pred&& pred) {
    std::lock_guard lock(mu_);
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

  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  std::jthread task_;  // last: stops before the state it uses goes away
};

}  // namespace keepo
