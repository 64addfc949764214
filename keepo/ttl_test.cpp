#include "keepo/ttl.h"

#include <atomic>
#include <functional>
#include <future>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"

namespace keepo {
namespace {

using namespace std::chrono_literals;
using Cache = TtlCache<std::string, std::string>;

struct FakeSteadyClock {
  std::atomic<std::chrono::steady_clock::rep> ticks{1'000'000'000};
  std::chrono::steady_clock::time_point operator()() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ticks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count(); }
};

Cache::Options Opts(FakeSteadyClock& clock, Cache::Duration lifetime, std::size_t capacity = 0) {
  Cache::Options o;
  o.lifetime = lifetime;
  o.capacity = capacity;
  o.clock = [&clock] { return clock(); };
  return o;
}

TEST(TtlCache, HitRestartsLifetime) {
  FakeSteadyClock clock;
  Cache c(Opts(clock, 10s));
  c.Set("a", "1");
  c.Set("b", "2");
  clock.Advance(8s);
  EXPECT_EQ(c.Get("a"), "1");
  clock.Advance(8s);  // 16 s after the set, 8 s after the hit
  EXPECT_EQ(c.Get("a"), "1");
  EXPECT_EQ(c.Get("b"), std::nullopt);  // never hit: expired, and counts as missing
  clock.Advance(10s);
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Len(), 0u);  // expired entries went at their lookups
}

TEST(TtlCache, LoaderFillsMissesAndFailuresStoreNothing) {
  FakeSteadyClock clock;
  int calls = 0;
  auto o = Opts(clock, 1h);
  o.loader = [&](const std::string& key, Cache::Duration& lifetime) -> std::optional<std::string> {
    ++calls;
    if (key == "none") return std::nullopt;
    if (key == "throws") throw std::runtime_error("database down");
    if (key == "short") lifetime = 5s;
    return "v:" + key;
  };
  Cache c(o);

  EXPECT_EQ(c.Get("x"), "v:x");
  EXPECT_EQ(c.Get("x"), "v:x");
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(c.Get("none"), std::nullopt);
  EXPECT_EQ(c.Get("none"), std::nullopt);
  EXPECT_EQ(calls, 3);  // nothing was stored, so it loads again
  EXPECT_THROW(c.Get("throws"), std::runtime_error);
  EXPECT_EQ(c.Len(), 1u);

  // The loader chose a shorter lifetime for this entry only.
  EXPECT_EQ(c.Get("short"), "v:short");
  clock.Advance(4s);
  EXPECT_EQ(c.Get("short"), "v:short");  // a hit restarts its own 5 s
  clock.Advance(4s);
  c.Expire();
  EXPECT_EQ(c.Len(), 2u);
  clock.Advance(6s);
  c.Expire();
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(c.Get("short"), "v:short");
  EXPECT_EQ(calls, 6);
}

// The loader reads the source, then blocks until the test has written the key; whatever the
// write did must hold afterwards, and a load begun after the write stores as usual.
TEST(TtlCache, LoadLosesToWritesMadeWhileItRan) {
  struct Case {
    const char* name;
    std::function<void(Cache&)> write;
    std::optional<std::string> after;  // what Get gives once the load has ended
  };
  const Case cases[] = {
      {"set", [](Cache& c) { c.Set("k", "written"); }, "written"},
      {"set with lifetime", [](Cache& c) { c.Set("k", "written", 5s); }, "written"},
      {"del", [](Cache& c) { c.Del("k"); }, "load 2"},
      {"delete if", [](Cache& c) { c.DeleteIf([](const std::string&, const std::string&) { return false; }); },
       "load 2"},
      {"other key", [](Cache& c) { c.Set("other", "x"); }, "load 1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSteadyClock clock;
    std::promise<void> reading, written;
    int loads = 0;
    auto o = Opts(clock, 1h);
    o.loader = [&](const std::string&, Cache::Duration&) -> std::optional<std::string> {
      if (++loads == 1) {
        reading.set_value();
        written.get_future().wait();
      }
      return "load " + std::to_string(loads);
    };
    Cache c(o);
    std::optional<std::string> got;
    std::thread getter([&] { got = c.Get("k"); });
    reading.get_future().wait();
    tc.write(c);
    written.set_value();
    getter.join();
    EXPECT_EQ(got, "load 1");  // its caller still gets what it read
    EXPECT_EQ(c.Get("k"), tc.after);
    EXPECT_EQ(c.Get("k"), tc.after);  // and the load after a Del is stored again
  }
}

TEST(TtlCache, CapacityPushesOutLeastRecentlyUsed) {
  FakeSteadyClock clock;
  Cache c(Opts(clock, 1h, 2));
  c.Set("a", "1");
  c.Set("b", "2");
  EXPECT_TRUE(c.Get("a"));  // b is now the least recently used
  c.Set("c", "3");
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_FALSE(c.Get("b"));
  EXPECT_TRUE(c.Get("a"));
  EXPECT_TRUE(c.Get("c"));
  c.Set("a", "1'");  // replacing is no new entry
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Get("c"), "3");
}

TEST(TtlCache, SetLifetimesAndDeletes) {
  FakeSteadyClock clock;
  Cache c(Opts(clock, 1h));
  c.Set("forever", "x", Cache::Duration::zero());
  c.Set("brief", "x", 1s);
  c.Set("k1", "drop");
  c.Set("k2", "keep");
  EXPECT_EQ(c.DeleteIf([](const std::string&, const std::string& v) { return v == "drop"; }), 1u);
  EXPECT_TRUE(c.Del("k2"));
  EXPECT_FALSE(c.Del("k2"));
  clock.Advance(2h);
  c.Expire();
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.Get("forever"), "x");
}

TEST(TtlCache, ExpiryTaskRemovesEntries) {
  FakeSteadyClock clock;
  auto o = Opts(clock, 1s);
  o.expiry_every = 2ms;
  auto c = std::make_unique<Cache>(o);
  c->Set("a", "1");
  clock.Advance(2s);
  base::testing::Eventually([&] { return c->Len() == 0; }, 10s, 1ms);
  EXPECT_EQ(c->Len(), 0u);
  c.reset();  // stops the task promptly
}

TEST(TtlCache, SharedPointerValuesAndIntegerKeys) {
  TtlCache<std::uint64_t, std::shared_ptr<const std::string>> c({.lifetime = 1h, .capacity = 64});
  c.Set(3333333333u, std::make_shared<const std::string>("hub"));
  auto v = c.Get(3333333333u);
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, "hub");
  EXPECT_FALSE(c.Get(1u));
}

}  // namespace
}  // namespace keepo
