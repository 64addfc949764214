#include "keepo/keepo.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "guardo/guardo.h"

namespace keepo {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// A wall clock that moves only when told to.
struct FakeWallClock {
  std::atomic<SysTime::rep> now{SysTime(std::chrono::hours(24 * 365 * 50)).time_since_epoch().count()};
  SysTime operator()() const { return SysTime(SysTime::duration(now.load())); }
  void Advance(std::chrono::nanoseconds d) {
    now += std::chrono::duration_cast<SysTime::duration>(d).count();
  }
};

// A cache whose passes run only when the test calls them.
std::unique_ptr<Cache> Manual(FakeWallClock& clock, int capacity, EvictionPolicy policy) {
  Option o;
  o.Capacity = capacity;
  o.Policy = policy;
  o.Clock = [&clock] { return clock(); };
  o.ExpiryEvery = 0ms;
  o.EvictionEvery = 0ms;
  return New(&o);
}

bool Has(Cache& c, const std::string& k) { return c.Get(k).has_value(); }

TEST(Keepo, NewAppliesDefaults) {
  Option o;
  o.Capacity = -5;
  auto c = New(&o);
  EXPECT_EQ(o.Capacity, 1024);
  EXPECT_EQ(c->option().Capacity, 1024);
  EXPECT_EQ(c->option().Policy, EvictionPolicy::LRU);
  EXPECT_EQ(New()->option().Capacity, 1024);
}

TEST(Keepo, NoEvictionRefusesNewKeysWhenFull) {
  FakeWallClock clock;
  auto c = Manual(clock, 2, EvictionPolicy::NoEviction);
  ASSERT_EQ(c->Set("a", 1), nullptr);
  ASSERT_EQ(c->Set("b", 2), nullptr);
  base::Error err = c->Set("c", 3);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "keepo: full");
  EXPECT_FALSE(Has(*c, "c"));
  EXPECT_EQ(c->Set("a", 10), nullptr);  // replacing is not a new key
  auto a = c->Get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::any_cast<int>(*a), 10);
  // Expired and deleted entries give their room back.
  EXPECT_TRUE(c->Del("b"));
  EXPECT_EQ(c->Set("c", 3, 1s), nullptr);
  EXPECT_NE(c->Set("d", 4), nullptr);
  clock.Advance(2s);
  c->Expire();
  EXPECT_EQ(c->Set("d", 4), nullptr);
}

TEST(Keepo, NoEvictionCapacityHoldsUnderRaces) {
  Option o;
  o.Capacity = 100;
  o.Policy = EvictionPolicy::NoEviction;
  auto c = New(&o);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (c->Set("k" + std::to_string(t) + "-" + std::to_string(i), i) == nullptr) ++stored;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored.load(), 100);
}

TEST(Keepo, CountStaysTrueUnderMixedOperations) {
  // The entry count decides "keepo: full"; sets, deletes and both passes racing must not let it
  // drift from the entries actually held.
  for (EvictionPolicy p : {EvictionPolicy::NoEviction, EvictionPolicy::LRU}) {
    Option o;
    o.Capacity = 40;
    o.Policy = p;
    o.ExpiryEvery = 0ms;
    o.EvictionEvery = 0ms;
    auto c = New(&o);
    std::atomic<bool> done{false};
    std::thread passes([&] {
      while (!done) {
        c->Expire();
        c->Evict();
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3000; ++i) {
          const std::string k = "k" + std::to_string((i * 7 + t) % 64);
          switch (i % 4) {
            case 0: c->Set(k, i, (i % 8 == 0) ? 1ms : 0ms); break;
            case 1: c->Get(k); break;
            case 2: c->Set(k, i); break;
            case 3: c->Del(k); break;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    done = true;
    passes.join();
    const std::size_t counted = c->Len();
    std::size_t present = 0;
    for (int i = 0; i < 64; ++i) present += c->Del("k" + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(counted, present) << static_cast<int>(p);
    EXPECT_EQ(c->Len(), 0u);
  }
}

TEST(Keepo, LeastRecentlyUsedGoesFirst) {
  FakeWallClock clock;
  auto c = Manual(clock, 2, EvictionPolicy::LRU);
  c->Set("a", 1);
  clock.Advance(1ms);
  c->Set("b", 2);
  clock.Advance(1ms);
  c->Set("c", 3);  // beyond capacity: accepted, trimmed by the pass
  clock.Advance(1ms);
  EXPECT_TRUE(Has(*c, "a"));
  c->Evict();
  EXPECT_FALSE(Has(*c, "b"));
  EXPECT_TRUE(Has(*c, "a"));
  EXPECT_TRUE(Has(*c, "c"));
}

TEST(Keepo, LeastFrequentlyUsedGoesFirst) {
  FakeWallClock clock;
  auto c = Manual(clock, 2, EvictionPolicy::LFU);
  c->Set("x", 1);
  c->Get("x");
  c->Get("x");  // 3 hits, but the oldest use: least recently used, not least frequently
  clock.Advance(1ms);
  c->Set("old", 1);
  clock.Advance(1ms);
  c->Set("new", 1);
  c->Evict();
  EXPECT_FALSE(c->Del("old"));
  EXPECT_TRUE(c->Del("x"));
  EXPECT_TRUE(c->Del("new"));
}

TEST(Keepo, EvictionTiesAndLargeExcess) {
  // Equal use and hits: the smaller key goes first, under both orders.
  for (EvictionPolicy p : {EvictionPolicy::LRU, EvictionPolicy::LFU}) {
    FakeWallClock clock;
    auto c = Manual(clock, 1, p);
    c->Set("b", 1);
    c->Set("c", 1);
    c->Set("a", 1);
    c->Evict();
    EXPECT_TRUE(c->Del("c")) << static_cast<int>(p);
    EXPECT_FALSE(c->Del("a"));
    EXPECT_FALSE(c->Del("b"));
  }
  // Many entries over every shard: exactly the most recent ones stay.
  FakeWallClock clock;
  auto c = Manual(clock, 10, EvictionPolicy::LRU);
  for (int i = 0; i < 1000; ++i) {
    c->Set("k" + std::to_string(i), i);
    clock.Advance(1ms);
  }
  c->Evict();
  int kept = 0;
  for (int i = 0; i < 1000; ++i) {
    if (c->Del("k" + std::to_string(i))) {
      EXPECT_GE(i, 990);
      ++kept;
    }
  }
  EXPECT_EQ(kept, 10);
}

TEST(Keepo, Lifetimes) {
  FakeWallClock clock;
  auto c = Manual(clock, 0, EvictionPolicy::LRU);
  c->Set("made-permanent", 1, 5min);
  c->Set("made-permanent", 2);
  c->Set("zero", 1, 0s);
  c->Set("negative", 1, -1s);
  c->Set("short", 1, 1s);
  c->Set("long", 1, 1h);

  clock.Advance(1001ms);
  EXPECT_TRUE(Has(*c, "short"));  // Get does not look at the lifetime
  c->Expire();
  EXPECT_FALSE(Has(*c, "short"));
  EXPECT_TRUE(Has(*c, "long"));

  clock.Advance(2h);
  c->Expire();
  EXPECT_FALSE(Has(*c, "long"));
  for (const char* k : {"made-permanent", "zero", "negative"}) EXPECT_TRUE(Has(*c, k)) << k;

  // After a pass that found no lifetimes left, a new one still expires.
  c->Set("later", 1, 1s);
  clock.Advance(2s);
  c->Expire();
  EXPECT_FALSE(Has(*c, "later"));
}

TEST(Keepo, TouchRestartsTheLifetimeAndKeepsTheValue) {
  FakeWallClock clock;
  auto c = Manual(clock, 0, EvictionPolicy::LRU);
  EXPECT_FALSE(c->Touch("absent", 1s));
  EXPECT_FALSE(Has(*c, "absent"));
  c->Set("n", int64_t(7), 1s);
  c->Set("kept", 1, 1s);
  c->Set("permanent", 1);
  c->Expire();  // a pass that leaves lifetimes behind

  clock.Advance(900ms);
  ASSERT_TRUE(c->Touch("n", 1s));
  EXPECT_TRUE(c->Touch("kept", 0s));  // made permanent
  clock.Advance(900ms);
  c->Expire();
  ASSERT_TRUE(Has(*c, "n"));
  EXPECT_EQ(std::any_cast<int64_t>(*c->Get("n")), 7);
  EXPECT_EQ(c->Increment("n", 1), 8);
  clock.Advance(200ms);
  c->Expire();
  EXPECT_FALSE(Has(*c, "n"));
  EXPECT_TRUE(Has(*c, "kept"));

  // A pass that found no lifetime left does not stop a touched one from expiring.
  c->Expire();
  ASSERT_TRUE(c->Touch("permanent", 1s));
  clock.Advance(2s);
  c->Expire();
  EXPECT_FALSE(Has(*c, "permanent"));
}

TEST(Keepo, GetStringDelAndClear) {
  FakeWallClock clock;
  auto c = Manual(clock, 0, EvictionPolicy::LRU);
  EXPECT_FALSE(c->Del("missing"));
  EXPECT_EQ(c->GetString("missing"), "");
  c->Set("text", std::string("13800000000"));
  c->Set("literal", "abc");
  {
    char buf[] = "buffer";
    c->Set("buffer", buf);
    buf[0] = 'X';  // the cache kept its own copy
  }
  c->Set("number", 5);
  EXPECT_EQ(c->GetString("text"), "13800000000");
  EXPECT_EQ(c->GetString("literal"), "abc");
  EXPECT_EQ(c->GetString("buffer"), "buffer");
  EXPECT_THROW(c->GetString("number"), guardo::Panic);
  EXPECT_TRUE(c->Del("text"));
  EXPECT_FALSE(c->Del("text"));

  c->Set("kept", int64_t(1), std::chrono::seconds(5), keepo::Retention::Kept);
  c->Clear();
  EXPECT_EQ(c->Len(), 0u);
  EXPECT_FALSE(c->Get("kept").has_value());
  EXPECT_FALSE(c->Get("literal").has_value());
  EXPECT_TRUE(c->SetIfAbsent("kept", int64_t(2))) << "a cleared key is absent";
}

TEST(Keepo, SetIfAbsentStoresOnceUnderRaces) {
  FakeWallClock clock;
  auto c = Manual(clock, 0, EvictionPolicy::LRU);
  for (int round = 0; round < 20; ++round) {
    const std::string key = "mark" + std::to_string(round);
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] { stored += c->SetIfAbsent(key, int64_t(t), 1s) ? 1 : 0; });
    for (auto& th : threads) th.join();
    EXPECT_EQ(stored.load(), 1) << key;
  }
  // Present until removed, expired or not; then it stores again.
  EXPECT_TRUE(c->SetIfAbsent("k", std::string("first"), 1s));
  clock.Advance(2s);
  EXPECT_FALSE(c->SetIfAbsent("k", std::string("second"), 1s));
  EXPECT_EQ(c->GetString("k"), "first");
  c->Expire();
  EXPECT_TRUE(c->SetIfAbsent("k", "third"));
  EXPECT_EQ(c->GetString("k"), "third");  // a C string is kept as text here too

  Option o;
  o.Capacity = 1;
  o.Policy = EvictionPolicy::NoEviction;
  Cache full(o);
  EXPECT_TRUE(full.SetIfAbsent("a", 1));
  EXPECT_FALSE(full.SetIfAbsent("b", 1));
  EXPECT_FALSE(full.Get("b").has_value());
}

TEST(Keepo, IncrementAddsInOneStepAndNeverCreates) {
  FakeWallClock clock;
  auto c = Manual(clock, 0, EvictionPolicy::LRU);
  EXPECT_EQ(c->Increment("absent", 1), std::nullopt);
  EXPECT_FALSE(c->Get("absent").has_value());

  c->Set("n", int64_t(0), 1s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c->Increment("n", 1);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(c->Increment("n", 0), 8000);
  EXPECT_EQ(c->Increment("n", -8001), -1);
  c->Set("max", std::numeric_limits<int64_t>::max());
  EXPECT_EQ(c->Increment("max", 1), std::numeric_limits<int64_t>::min());  // wraps, no overflow

  // A reader's copy is not changed behind its back; the lifetime stays.
  auto before = c->Get("n");
  c->Increment("n", 5);
  EXPECT_EQ(std::any_cast<int64_t>(*before), -1);
  clock.Advance(2s);
  c->Expire();
  EXPECT_EQ(c->Increment("n", 1), std::nullopt);

  c->Set("int", 1);  // an int is not an int64
  EXPECT_THROW(c->Increment("int", 1), guardo::Panic);
  EXPECT_EQ(std::any_cast<int>(*c->Get("int")), 1);
}

TEST(Keepo, KeptEntriesOutliveEvictionButNotTheirLifetime) {
  FakeWallClock clock;
  auto c = Manual(clock, 2, EvictionPolicy::LRU);
  c->Set("kept", int64_t(0), 1s, Retention::Kept);
  ASSERT_TRUE(c->SetIfAbsent("kept-too", 1, 1s, Retention::Kept));
  clock.Advance(1ms);
  for (int i = 0; i < 10; ++i) {
    c->Set("e" + std::to_string(i), i);
    clock.Advance(1ms);
  }
  c->Evict();  // the kept ones fill the capacity: every evictable entry goes
  EXPECT_EQ(c->Len(), 2u);
  EXPECT_TRUE(Has(*c, "kept"));
  EXPECT_TRUE(Has(*c, "kept-too"));
  c->Set("kept-too", 2);  // replaced as evictable
  c->Evict();
  EXPECT_TRUE(Has(*c, "kept-too"));  // within the capacity
  c->Set("newer", 3);
  clock.Advance(1ms);
  c->Get("newer");
  c->Evict();
  EXPECT_FALSE(Has(*c, "kept-too"));
  EXPECT_TRUE(Has(*c, "newer"));
  clock.Advance(2s);
  c->Expire();
  EXPECT_FALSE(Has(*c, "kept"));
}

TEST(Keepo, BackgroundPassesRunOnTheirOwn) {
  // The passes run on real time; the entries' times come from a clock that stands until the
  // lifetime is to end, so a pass delayed on a busy machine cannot see it end first.
  FakeWallClock clock;
  Option o;
  o.Capacity = 3;
  o.ExpiryEvery = 5ms;
  o.EvictionEvery = 5ms;
  o.Clock = [&clock] { return clock(); };
  auto c = New(&o);
  for (int i = 0; i < 10; ++i) c->Set("k" + std::to_string(i), i);
  c->Set("zz", 1, 100ms);  // on a tie of times the greatest key survives eviction
  base::testing::Eventually([&] { return c->Len() <= 3; }, 10s, 1ms);
  EXPECT_EQ(c->Len(), 3u);
  clock.Advance(101ms);
  base::testing::Eventually([&] { return c->Len() <= 2; }, 10s, 1ms);
  EXPECT_EQ(c->Len(), 2u);
  EXPECT_FALSE(c->Del("zz"));
}

}  // namespace
}  // namespace keepo
