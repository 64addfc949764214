// Token sealing and opening rates. Figures only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tallyx/tallyx.h"

namespace {

// Fixed once, 24 hours ahead, so every token sealed during the runs carries the same expiry and
// stays unexpired.
const auto kExpiry = std::chrono::system_clock::now() + std::chrono::hours(24);

// Built on first use and never freed, one codec is shared by every benchmark and thread; Init's
// result is not checked.
tallyx::Token& Codec() {
  static tallyx::Token* t = [] {
    auto* t = new tallyx::Token();
    t->Init("0123456789abcdef");
    return t;
  }();
  return *t;
}

void BM_New(benchmark::State& state) {
  std::uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Codec().New(++n, kExpiry));
  state.SetItemsProcessed(state.iterations());
}
// ThreadRange(1, 8) runs at 1, 2, 4 and 8 threads.
BENCHMARK(BM_New)->ThreadRange(1, 8)->UseRealTime();

void BM_Verify(benchmark::State& state) {
  const std::string tok = Codec().New(42, kExpiry);
  for (auto _ : state) benchmark::DoNotOptimize(Codec().Verify(tok));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify)->ThreadRange(1, 8)->UseRealTime();

void BM_NewThenVerify(benchmark::State& state) {
  std::uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Codec().Verify(Codec().New(++n, kExpiry)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewThenVerify);

void BM_VerifyRefused(benchmark::State& state) {
  std::string tok = Codec().New(42, kExpiry);
  // The character at index 10 is swapped for a different one ('A' becomes 'B', anything else 'A'),
  // so each Verify sees an altered token.
  tok[10] = tok[10] == 'A' ? 'B' : 'A';
  for (auto _ : state) benchmark::DoNotOptimize(Codec().Verify(tok));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyRefused);

}  // namespace
