// Rendering and reading a reply envelope: ours against the JSON library's own dump(4) and parse.
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"

namespace {

using base::json::Json;

// An envelope around a page of 50 records, as a list endpoint sends it.
Json Envelope() {
  Json rows = Json::array();
  for (int i = 0; i < 50; ++i) {
    Json r = Json::object();
    r["id"] = std::to_string(1234567890123 + i);
    r["name"] = "网络 <" + std::to_string(i) + "> & co";
    r["created"] = "2024-05-01T12:34:56.789+08:00";
    r["stats"] = nullptr;
    r["online"] = i % 3;
    r["ratio"] = i / 7.0;
    r["tags"] = Json::array({"a", "b"});
    rows.push_back(std::move(r));
  }
  Json data = Json::object();
  data["total"] = 500;
  data["list"] = std::move(rows);
  Json env = Json::object();
  env["code"] = 200;
  env["data"] = std::move(data);
  env["mesg"] = "OK";
  env["service"] = "korvane";
  env["version"] = "1.0.0";
  return env;
}

// The options turn on indentation, sorting of the top-level keys and a closing newline.
// BM_WriteInsertionOrder drops only the sorting, so the gap between the two figures is the cost of
// sorting.
void BM_Write(benchmark::State& state) {
  const Json env = Envelope();
  std::string out;
  for (auto _ : state) {
    // The buffer is cleared rather than made anew, so later passes can reuse its capacity and
    // mostly measure writing rather than allocation.
    out.clear();
    base::json::Write(out, env, {.indent = true, .sort_top_keys = true, .trailing_newline = true});
    benchmark::DoNotOptimize(out.data());
  }
  // Every pass writes the same text, so the size of the last output stands for each iteration's
  // byte count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Write);

void BM_WriteInsertionOrder(benchmark::State& state) {
  const Json env = Envelope();
  std::string out;
  for (auto _ : state) {
    out.clear();
    base::json::Write(out, env, {.indent = true, .trailing_newline = true});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteInsertionOrder);

// dump(4) returns a fresh string on every pass, so allocating it counts in this figure, unlike
// BM_Write's reused buffer.
void BM_LibraryDump4(benchmark::State& state) {
  const Json env = Envelope();
  size_t n = 0;
  for (auto _ : state) {
    std::string out = env.dump(4);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_LibraryDump4);

void BM_Parse(benchmark::State& state) {
  // The input is made once by Marshal from the same envelope, so this figure and BM_LibraryParse
  // read identical text.
  const std::string text = base::json::Marshal(Envelope());
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

// As a peer's answer is read: both bounds on.
void BM_ParseBounded(benchmark::State& state) {
  const std::string text = base::json::Marshal(Envelope());
  for (auto _ : state) {
    Json v;
    // Both bounds (2,000,000 values and 64 << 20 = 64 MiB) are far above what this envelope holds,
    // so neither refuses it and the figure shows what keeping count costs.
    benchmark::DoNotOptimize(base::json::Unmarshal(text, v, {.max_values = 2'000'000, .max_bytes = 64 << 20}));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBounded);

// An object of 10,000 members: past the size where members are found through an index.
void BM_ParseWideObject(benchmark::State& state) {
  std::string text = "{";
  // Only the first member goes without a leading comma, giving
  // {"node-0":0,"node-1":1,...,"node-9999":9999}.
  for (int i = 0; i < 10000; ++i) text += (i ? ",\"node-" : "\"node-") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideObject);

void BM_LibraryParse(benchmark::State& state) {
  const std::string text = base::json::Marshal(Envelope());
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryParse);

}  // namespace
