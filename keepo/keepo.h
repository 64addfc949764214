#pragma once
// An in-memory cache from text keys to values of any type, with an optional lifetime per entry
// and a capacity kept by evicting least recently or least frequently used entries in the
// background, or by refusing new keys.
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"

namespace keepo {

enum class EvictionPolicy : std::uint8_t {
  LRU = 0,         // least recently used first (the default)
  LFU = 1,         // least frequently used first
  NoEviction = 2,  // new keys are refused when the cache is full
};

// Whether the eviction pass may drop an entry. A kept entry leaves only by expiry or Del; it
// still counts toward the capacity, so while kept entries fill the cache the others go first.
// Keep what must outlive the evictable entries it guards (a throttle, a failure count).
enum class Retention : std::uint8_t { Evictable = 0, Kept = 1 };

struct Option {
  int Capacity = 0;  // most entries; 0 or less means 1024
  EvictionPolicy Policy = EvictionPolicy::LRU;

  // Seams for tests: the wall clock, and the periods of the background passes. A period of
  // zero leaves that task unstarted; the owner then runs the pass with Expire() or Evict().
  std::function<std::chrono::system_clock::time_point()> Clock;
  std::chrono::milliseconds ExpiryEvery{500};
  std::chrono::milliseconds EvictionEvery{1500};
};

class Cache {
 public:
  explicit Cache(Option option = {});
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A lifetime above zero makes the entry expire that long from now; otherwise it is permanent.
  // Replacing an entry replaces its lifetime and retention too.
  // Fails with "keepo: full" only under NoEviction, for a new key when the cache is full.
  base::Error Set(std::string_view key, std::any value, std::chrono::nanoseconds lifetime = {},
                  Retention retention = Retention::Evictable);

  // One-step operations: each runs under its key's lock, so of concurrent callers on one key
  // each sees the result of the ones before it. As for Get, an entry is present until it is
  // removed: one whose lifetime ended still counts until the expiry pass takes it.

  // Stores the entry only when the key is absent; true when it stored. Of concurrent calls for
  // one absent key exactly one stores. False also under NoEviction when the cache is full.
  bool SetIfAbsent(std::string_view key, std::any value, std::chrono::nanoseconds lifetime = {},
                   Retention retention = Retention::Evictable);
  // Adds delta to the signed 64-bit integer (int64_t) held under key and returns the sum;
  // nullopt when the key is absent, and then nothing is stored. The entry keeps its lifetime
  // and counts as used. A value of another type raises a panic and is left as it was.
  std::optional<std::int64_t> Increment(std::string_view key, std::int64_t delta);
  // Gives a present entry a new lifetime from now, as Set would, and keeps its value and
  // retention; false when the key is absent. The entry counts as used.
  bool Touch(std::string_view key, std::chrono::nanoseconds lifetime);
  // Does not look at the lifetime: an expired entry is returned until the next expiry pass.
  std::optional<std::any> Get(std::string_view key);
  // "" for a missing key; a value that is not a text raises a panic.
  std::string GetString(std::string_view key);
  bool Del(std::string_view key);
  // Removes every entry, kept ones included.
  void Clear();
  // Entries held, expired ones that no pass has removed yet included.
  std::size_t Len() const { return size_.load(std::memory_order_relaxed); }

  // The background passes, one run each.
  void Expire();
  void Evict();

  const Option& option() const { return opt_; }

 private:
  struct Item {
    // Shared, so a reader copies a pointer under the lock and the value outside it.
    std::shared_ptr<const std::any> data;
    std::int64_t hits = 0;
    std::int64_t used = 0;  // Unix milliseconds of the last Set or Get
    std::optional<std::chrono::system_clock::time_point> ttl;
    Retention retention = Retention::Evictable;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Item, KeyHash, std::equal_to<>>;
  // Keys are spread over shards so that readers on many threads do not queue on one lock.
  // Each operation holds its key's shard lock; the passes hold every shard lock at once,
  // so they see and change the cache as one.
  struct alignas(64) Shard {
    std::mutex mu;
    Map items;
  };
  static constexpr std::size_t kShards = 64;  // the passes hold all of them at once

  Shard& ShardOf(std::string_view key);
  // Set and SetIfAbsent under the shard's lock. On storing, data receives the replaced value,
  // to be freed after the lock.
  enum class Stored : std::uint8_t { Yes, Present, Full };
  Stored StoreLocked(Shard& sh, std::string_view key, std::shared_ptr<const std::any>& data,
                     std::chrono::nanoseconds lifetime, Retention retention, bool only_new);
  void SetLifetimeLocked(Item& item, std::chrono::system_clock::time_point now, std::chrono::nanoseconds lifetime);
  std::shared_ptr<const std::any> Lookup(std::string_view key);
  std::chrono::system_clock::time_point Now() const;
  template <class F>
  void WithAllShards(F&& f);
  void RunEvery(std::stop_token st, std::chrono::milliseconds every, void (Cache::*pass)());

  Option opt_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> has_lifetimes_{false};

  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  // Declared last: the tasks stop before the state they use goes away.
  std::jthread expiry_;
  std::jthread eviction_;
};

// Applies the defaults to *option (when given) and starts the cache's tasks.
std::unique_ptr<Cache> New(Option* option = nullptr);

}  // namespace keepo
