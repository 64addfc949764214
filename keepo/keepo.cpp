/*
 * Implements the sharded cache. Each key hashes to one of 64 shard maps: single-key operations
 * lock only that shard, while the expiry and eviction passes lock all shards together. Values sit
 * behind shared pointers, so a reader copies a pointer under the lock and the value after it, and
 * replaced or removed values are moved into locals that die once the lock is released. An atomic
 * size_ tracks the entry count across shards; it is changed by every insertion and removal and
 * checked against the capacity under NoEviction. The constructor starts one jthread for each
 * background pass that has a positive period, and each thread loops in RunEvery until its stop
 * token fires.
 */
#include "keepo/keepo.h"

#include <algorithm>
#include <queue>
#include <tuple>
#include <vector>

#include "base/counter.h"
#include "guardo/guardo.h"

namespace keepo {
namespace {

constexpr int kDefaultCapacity = 1024;

// Only a capacity of 0 or less is replaced, with 1024; every other field is kept as given.
Option WithDefaults(Option o) {
  if (o.Capacity <= 0) o.Capacity = kDefaultCapacity;
  return o;
}

std::int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct KeyRank {
  std::string_view key;
  std::int64_t used;
  std::int64_t hits;
};

}  // namespace

// A non-null option is both read and written back, so a caller that passed Capacity -5 sees 1024
// afterwards.
std::unique_ptr<Cache> New(Option* option) {
  Option o = option ? *option : Option{};
  o = WithDefaults(std::move(o));
  if (option) option->Capacity = o.Capacity;
  return std::make_unique<Cache>(std::move(o));
}

// The threads start only after opt_ is initialised, because both lambdas read opt_ and call the
// passes through this.
Cache::Cache(Option option) : opt_(WithDefaults(std::move(option))) {
  if (opt_.ExpiryEvery.count() > 0) {
    expiry_ = std::jthread([this](std::stop_token st) { RunEvery(st, opt_.ExpiryEvery, &Cache::Expire); });
  }
  if (opt_.Policy != EvictionPolicy::NoEviction && opt_.EvictionEvery.count() > 0) {
    eviction_ = std::jthread([this](std::stop_token st) { RunEvery(st, opt_.EvictionEvery, &Cache::Evict); });
  }
}

// Both stops are requested before either jthread is joined by its destructor, so neither pass
// keeps waiting while the other is joined.
Cache::~Cache() {
  expiry_.request_stop();
  eviction_.request_stop();
}

void Cache::RunEvery(std::stop_token st, std::chrono::milliseconds every, void (Cache::*pass)()) {
  for (;;) {
    {
      std::unique_lock lock(wait_mu_);
      // The predicate is always false, so the wait ends only after every has elapsed or on a stop
      // request; only the stop check decides whether to return.
      if (wait_cv_.wait_for(lock, st, every, [] { return false; }) || st.stop_requested()) return;
    }
    if (st.stop_requested()) return;
    // A panic from a pass is trapped by Catch, so the thread survives it and runs the pass again
    // after the next period.
    guardo::Catch([&] { (this->*pass)(); });
  }
}

Cache::Shard& Cache::ShardOf(std::string_view key) {
  // The map hashes the key again; the upper bits pick the shard so the two stay independent.
  std::size_t h = KeyHash{}(key);
  // With h = 0x1280, h >> 7 is 37 and the key lands in shard 37.
  return shards_[(h >> 7) % kShards];
}

std::chrono::system_clock::time_point Cache::Now() const {
  return opt_.Clock ? opt_.Clock() : std::chrono::system_clock::now();
}

template <class F>
void Cache::WithAllShards(F&& f) {
  // Locks are taken in index order, and single-key operations hold only one shard lock, so
  // concurrent passes cannot deadlock.
  std::array<std::unique_lock<std::mutex>, kShards> locks;
  for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].mu);
  f();
}

namespace {

std::any OwnText(std::any value) {
  // A C string would be kept as a pointer to the caller's buffer; keep the text instead.
  if (value.type() == typeid(const char*)) return std::string(std::any_cast<const char*>(value));
  if (value.type() == typeid(char*)) return std::string(std::any_cast<char*>(value));
  return value;
}

}  // namespace

Cache::Stored Cache::StoreLocked(Shard& sh, std::string_view key, std::shared_ptr<const std::any>& data,
                                 std::chrono::nanoseconds lifetime, Retention retention, bool only_new) {
  const auto now = Now();
  auto it = sh.items.find(key);
  // SetIfAbsent returns here before anything changes, so an existing entry keeps its value, use
  // time, hits and lifetime.
  if (it != sh.items.end() && only_new) return Stored::Present;
  if (it == sh.items.end()) {
    if (opt_.Policy == EvictionPolicy::NoEviction) {
      // Full is returned before any insertion, so a refused key leaves the map untouched.
      if (!base::ChargeWithin(size_, std::size_t{1}, static_cast<std::size_t>(opt_.Capacity))) return Stored::Full;
    } else {
      // Evicting policies accept keys beyond the capacity; Evict trims them later.
      size_.fetch_add(1, std::memory_order_relaxed);
    }
    it = sh.items.emplace(std::string(key), Item{}).first;
  }
  Item& item = it->second;
  // After the swap, data holds the replaced value, or null for a new key, and it is freed when the
  // caller drops it after unlocking.
  item.data.swap(data);
  item.used = UnixMillis(now);
  // A Set counts as a hit, so under LFU a freshly stored entry starts at 1.
  item.hits++;
  item.retention = retention;
  SetLifetimeLocked(item, now, lifetime);
  return Stored::Yes;
}

void Cache::SetLifetimeLocked(Item& item, std::chrono::system_clock::time_point now, std::chrono::nanoseconds lifetime) {
  if (lifetime.count() > 0) {
    item.ttl = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime);
    // Once set, this flag makes Expire scan the shards; Expire clears it again when no lifetime is
    // left.
    has_lifetimes_.store(true, std::memory_order_relaxed);
  } else {
    item.ttl.reset();
  }
}

base::Error Cache::Set(std::string_view key, std::any value, std::chrono::nanoseconds lifetime, Retention retention) {
  auto data = std::make_shared<const std::any>(OwnText(std::move(value)));
  Shard& sh = ShardOf(key);
  std::unique_lock lock(sh.mu);
  if (StoreLocked(sh, key, data, lifetime, retention, false) == Stored::Full) return base::NewError("keepo: full");
  lock.unlock();  // the replaced value is freed outside the lock
  return nullptr;
}

bool Cache::SetIfAbsent(std::string_view key, std::any value, std::chrono::nanoseconds lifetime, Retention retention) {
  auto data = std::make_shared<const std::any>(OwnText(std::move(value)));
  Shard& sh = ShardOf(key);
  std::lock_guard lock(sh.mu);
  return StoreLocked(sh, key, data, lifetime, retention, true) == Stored::Yes;
}

std::optional<std::int64_t> Cache::Increment(std::string_view key, std::int64_t delta) {
  const auto used = UnixMillis(Now());
  Shard& sh = ShardOf(key);
  std::unique_lock lock(sh.mu);
  auto it = sh.items.find(key);
  if (it == sh.items.end()) return std::nullopt;
  // The pointer form of any_cast yields null for any other type, int included.
  const auto* n = std::any_cast<std::int64_t>(it->second.data.get());
  if (!n) {
    lock.unlock();
    guardo::Raise(std::string("keepo: value is not an int64"));
  }
  // Readers may hold the old value: the sum goes into a new one. Unsigned addition wraps
  // instead of overflowing.
  const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(*n) + static_cast<std::uint64_t>(delta));
  // For example, INT64_MAX plus 1 wraps to INT64_MIN.
  auto data = std::make_shared<const std::any>(sum);
  it->second.data.swap(data);
  it->second.used = used;
  it->second.hits++;
  lock.unlock();
  return sum;
}

bool Cache::Touch(std::string_view key, std::chrono::nanoseconds lifetime) {
  const auto now = Now();
  Shard& sh = ShardOf(key);
  std::lock_guard lock(sh.mu);
  auto it = sh.items.find(key);
  if (it == sh.items.end()) return false;
  it->second.used = UnixMillis(now);
  it->second.hits++;
  SetLifetimeLocked(it->second, now, lifetime);
  return true;
}

std::shared_ptr<const std::any> Cache::Lookup(std::string_view key) {
  const auto used = UnixMillis(Now());
  Shard& sh = ShardOf(key);
  std::lock_guard lock(sh.mu);
  auto it = sh.items.find(key);
  if (it == sh.items.end()) return nullptr;
  it->second.used = used;
  it->second.hits++;
  return it->second.data;
}

std::optional<std::any> Cache::Get(std::string_view key) {
  auto data = Lookup(key);
  if (!data) return std::nullopt;
  // The any is copied here, after Lookup has released the shard lock.
  return *data;
}

std::string Cache::GetString(std::string_view key) {
  auto v = Lookup(key);
  // A missing key and a stored empty text both give "".
  if (!v) return "";
  if (const auto* s = std::any_cast<std::string>(v.get())) return *s;
  // The key is left out of the text: keys hold one-time codes.
  guardo::Raise(std::string("keepo: value is not a string"));
}

bool Cache::Del(std::string_view key) {
  // Declared before the lock, so it is destroyed after the lock is released.
  Map::node_type gone;  // freed after the lock is released
  Shard& sh = ShardOf(key);
  std::lock_guard lock(sh.mu);
  auto it = sh.items.find(key);
  if (it == sh.items.end()) return false;
  gone = sh.items.extract(it);
  size_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void Cache::Clear() {
  // Declared before WithAllShards takes its locks, so the old maps are freed after those locks are
  // released.
  std::array<Map, kShards> gone;  // freed after the locks are released
  WithAllShards([&] {
    for (std::size_t i = 0; i < kShards; ++i) gone[i].swap(shards_[i].items);
    size_.store(0, std::memory_order_relaxed);
  });
}

void Cache::Expire() {
  if (!has_lifetimes_.load(std::memory_order_relaxed)) return;
  const auto now = Now();
  WithAllShards([&] {
    bool remain = false;
    std::size_t removed = 0;
    for (Shard& sh : shards_) {
      for (auto it = sh.items.begin(); it != sh.items.end();) {
        // The comparison is strict: an entry whose ttl equals now stays until a later pass.
        if (it->second.ttl && *it->second.ttl < now) {
          it = sh.items.erase(it);
          ++removed;
        } else {
          // remain records whether any surviving entry still has a lifetime.
          remain = remain || it->second.ttl.has_value();
          ++it;
        }
      }
    }
    size_.fetch_sub(removed, std::memory_order_relaxed);
    has_lifetimes_.store(remain, std::memory_order_relaxed);
  });
}

void Cache::Evict() {
  WithAllShards([&] {
    std::size_t total = 0;
    for (Shard& sh : shards_) total += sh.items.size();
    const auto cap = static_cast<std::size_t>(opt_.Capacity);
    // Within the capacity nothing is removed, kept entries included in the count.
    if (total <= cap) return;
    const std::size_t excess = total - cap;

    auto key_of = [&](const KeyRank& r) {
      // Tuples compare field by field: LFU orders by hits, then use, then key; LRU orders by use,
      // then hits, then key. The key comes last, so on a tie the smaller key ranks lower and goes
      // first.
      return opt_.Policy == EvictionPolicy::LFU ? std::tie(r.hits, r.used, r.key) : std::tie(r.used, r.hits, r.key);
    };
    // A max-heap of the lowest-ranked candidates seen so far: never more than excess + 1.
    auto higher_first = [&](const KeyRank& a, const KeyRank& b) { return key_of(a) < key_of(b); };
    std::priority_queue<KeyRank, std::vector<KeyRank>, decltype(higher_first)> worst(higher_first);
    for (Shard& sh : shards_) {
      for (const auto& [k, item] : sh.items) {
        if (item.retention == Retention::Kept) continue;
        worst.push(KeyRank{k, item.used, item.hits});
        // Popping the highest-ranked entry leaves the excess lowest. With capacity 1 and tied keys
        // b, c and a, excess is 2, the heap keeps a and b, and c survives. Kept entries are
        // skipped, so fewer than excess may go.
        if (worst.size() > excess) worst.pop();
      }
    }
    std::vector<std::string> victims;
    // Keys are copied to strings because the KeyRank views point into the nodes that are about to
    // be erased.
    victims.reserve(worst.size());
    while (!worst.empty()) {
      victims.emplace_back(worst.top().key);
      worst.pop();
    }
    // Every shard lock is already held by WithAllShards, so erasing here takes no further lock.
    for (const std::string& k : victims) ShardOf(k).items.erase(k);
    size_.fetch_sub(victims.size(), std::memory_order_relaxed);
  });
}

}  // namespace keepo
