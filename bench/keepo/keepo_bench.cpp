// Keyed cache and TTL cache rates from 1 to 8 threads. Figures only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "keepo/keepo.h"
#include "keepo/ttl.h"

namespace {

// Every benchmark below cycles through this many keys with index i % kKeys.
constexpr int kKeys = 1000;

std::vector<std::string> Keys() {
  std::vector<std::string> k;
  for (int i = 0; i < kKeys; ++i) k.push_back("sms:" + std::to_string(100000 + i));
  return k;
}

keepo::Cache& Shared() {
  // The cache is built on first use, which C++ makes thread-safe for a local static, and it is
  // never deleted. It holds every key before any thread reads, so Get finds its key for as long as
  // a run stays within the five-minute lifetime.
  static keepo::Cache* c = [] {
    auto* c = new keepo::Cache();
    for (const auto& k : Keys()) c->Set(k, std::string("13800000000"), std::chrono::minutes(5));
    return c;
  }();
  return *c;
}

void BM_KeepoGet(benchmark::State& state) {
  const auto keys = Keys();
  // Each thread starts 131 keys further on (thread 2 starts at key 262), so threads walk different
  // keys rather than hitting the same one together.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
  for (auto _ : state) benchmark::DoNotOptimize(Shared().Get(keys[i++ % kKeys]));
  state.SetItemsProcessed(state.iterations());
}
// UseRealTime reports wall-clock time, which is the figure that shows contention when several
// threads share the cache.
BENCHMARK(BM_KeepoGet)->ThreadRange(1, 8)->UseRealTime();

void BM_KeepoSet(benchmark::State& state) {
  const auto keys = Keys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
  for (auto _ : state) Shared().Set(keys[i++ % kKeys], std::string("13800000000"), std::chrono::minutes(5));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepoSet)->ThreadRange(1, 8)->UseRealTime();

// Nine reads to one write, the mix of the code cache.
void BM_KeepoMixed(benchmark::State& state) {
  const auto keys = Keys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    const auto& k = keys[i++ % kKeys];
    // i is already incremented here, so exactly one access in ten is a Set: nine reads to one
    // write.
    if (i % 10 == 0) {
      Shared().Set(k, std::string("13800000000"), std::chrono::minutes(5));
    } else {
      benchmark::DoNotOptimize(Shared().Get(k));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepoMixed)->ThreadRange(1, 8)->UseRealTime();

using Ttl = keepo::TtlCache<std::uint64_t, std::shared_ptr<const std::string>>;

Ttl& SharedTtl() {
  static Ttl* c = [] {
    // The capacity equals the 256 keys set below and the lifetime is an hour, so every Get of i %
    // 256 asks for a key that was set.
    auto* c = new Ttl({.lifetime = std::chrono::hours(1), .capacity = 256});
    for (std::uint64_t k = 0; k < 256; ++k) c->Set(k, std::make_shared<const std::string>("session"));
    return c;
  }();
  return *c;
}

void BM_TtlGet(benchmark::State& state) {
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 31;
  for (auto _ : state) benchmark::DoNotOptimize(SharedTtl().Get(i++ % 256));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TtlGet)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
