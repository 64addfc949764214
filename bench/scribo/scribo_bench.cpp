// Records per second through a logger into a rotating file in the page cache.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "scribo/scribo.h"

namespace {

std::string bench_dir;

void SetUpHandler(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/scribo_bench_XXXXXX";
  bench_dir = ::mkdtemp(tmpl.data());
  // 64 MiB files, so rotation and compression are part of the run.
  auto [h, err] = scribo::RotatedHandler(bench_dir, 64 << 20, 3);
  if (err) std::abort();
  scribo::SwapHandler(h);
}

void TearDownHandler(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  if (scribo::Handler* h = scribo::DefaultHandler()) h->Close();
  scribo::SwapHandler(nullptr);
  std::filesystem::remove_all(bench_dir);
}

// A short record: one placeholder, one attribute.
void ShortRecords(benchmark::State& state) {
  scribo::Logger log = scribo::NewLogger();
  std::int64_t i = 0;
  for (auto _ : state) log("request {{id}} served", "id", ++i, "ms", 3);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ShortRecords)->Setup(SetUpHandler)->Teardown(TearDownHandler)->Threads(1)->Threads(8)->UseRealTime();

// The same through the line writer (the report writer of trapped failures).
void WriterLines(benchmark::State& state) {
  static std::shared_ptr<scribo::Writer> w = scribo::NewWriter();
  for (auto _ : state) w->Write("b2s login failed: connection refused\n");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(WriterLines)->Setup(SetUpHandler)->Teardown(TearDownHandler)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
