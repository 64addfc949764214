// Reply envelope rendering and the parse-and-check of a request's parameters.
#include <string>

#include <benchmark/benchmark.h>

#include "base/http/response.h"
#include "base/json.h"
#include "restiva/arg/arg.h"
#include "restiva/param/param.h"
#include "restiva/restiva.h"

namespace {

using restiva::Json;

// A record of 20 members holding a nested list of 50 such records, as a detail endpoint sends.
Json Record(int i, bool nested) {
  // A nested record holds 50 flat records under "list", while flat records have a null list, so
  // the recursion stops one level down: 51 records in all.
  Json r = Json::object();
  r["id"] = std::to_string(1234567890123 + i);
  r["name"] = "网络 <" + std::to_string(i) + "> & co";
  r["created"] = "2024-05-01T12:34:56.789+08:00";
  r["updated"] = "2024-05-02T01:02:03.004+08:00";
  r["owner"] = "operator" + std::to_string(i % 7);
  r["stats"] = nullptr;
  r["online"] = i % 3;
  r["total"] = 100000 + i;
  r["ratio"] = i / 7.0;
  r["alive"] = i % 2 == 0;
  r["version"] = "V1.2." + std::to_string(i);
  r["province"] = "浙江";
  r["city"] = "杭州";
  r["lat"] = 30.25 + i / 1000.0;
  r["lng"] = 120.16 + i / 1000.0;
  r["nodes"] = 12 + i;
  r["tags"] = Json::array({"a", "b"});
  r["memo"] = "";
  r["status"] = 0;
  r["list"] = nested ? Json::array() : Json(nullptr);
  if (nested) {
    for (int k = 0; k < 50; ++k) r["list"].push_back(Record(k, false));
  }
  return r;
}

// Discards the body, keeping the header map, as a server writer would after sending.
class NullWriter : public base::http::ResponseWriter {
 public:
  // The status is ignored and Write only counts bytes, so the figure is rendering and not I/O.
  base::http::Header& Header() override { return header_; }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view data) override {
    bytes_ += data.size();
    return nullptr;
  }
  size_t bytes_ = 0;

 private:
  base::http::Header header_;
};

void SetFields() {
  // The lambda runs once per process, so the fixed fields are set a single time however often the
  // benchmarks call SetFields.
  static const bool once = [] {
    restiva::FixedReplyFields({{"service", "korvane"}, {"version", "V463.2275b5b"}});
    return true;
  }();
  (void)once;
}

void BM_EnvelopeEmit(benchmark::State& state) {
  SetFields();
  // The reply is built once, outside the loop. Each Emit renders it again into the same writer, so
  // bytes_ adds up over all iterations.
  auto r = restiva::Reply(200)->WithData(Record(0, true));
  NullWriter w;
  for (auto _ : state) r->Emit(w);
  benchmark::DoNotOptimize(w.bytes_);
}
BENCHMARK(BM_EnvelopeEmit);

// The yardstick: the JSON library's own indented dump of the same envelope.
void BM_EnvelopeDump4(benchmark::State& state) {
  // The same fields as the reply's envelope are built by hand, so the library's dump(4) renders
  // comparable content.
  Json env = Json::object();
  env["code"] = 200;
  env["data"] = Record(0, true);
  env["service"] = "korvane";
  env["version"] = "V463.2275b5b";
  size_t n = 0;
  for (auto _ : state) {
    std::string s = env.dump(4);
    n += s.size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_EnvelopeDump4);

// Ten declared parameters checked against a request that gives most of them.
void BM_ParseTenParams(benchmark::State& state) {
  using namespace restiva::param;
  // Ten parameters are declared. The request gives eight of them plus an undeclared "x"; netid and
  // refresh are absent, and page and limit are given, so their defaults go unused.
  const std::vector<ParamPtr> params = {
      New<std::string>("t")->IsRequired(),
      New<std::string>("title")->WithCheckers({CharLengthBetween(1, 32)}),
      New<std::string>("netid"),
      New<bool>("alive"),
      New<bool>("refresh"),
      New<uint64_t>("page")->WithDefault(1)->WithCheckers({ValueGreaterThan<uint64_t>(0)}),
      New<uint64_t>("limit")->WithDefault(20)->WithCheckers({ValueBetween<uint64_t>(1, 100)}),
      New<std::string>("sort")->WithCheckers({ValueIsOneOf<std::string>({"name", "created", "online"})}),
      New<bool>("desc"),
      New<std::string>("method")->WithCheckers({TextIsOneOf({"GET", "POST", "DELETE"})}),
  };
  const ArgMap request = {{"t", {"OJwfYVd4mA7r3nTj7CqvB2lHk0gq9uXv8b1c2d3e4f5g6h7i8j9k0l1m2n3o4p5"}},
                          {"title", {"杭州网络"}},
                          {"alive", {"1"}},
                          {"page", {"3"}},
                          {"limit", {"50"}},
                          {"sort", {"created"}},
                          {"desc", {""}},
                          {"method", {"get"}},
                          {"x", {"extra"}}};
  for (auto _ : state) {
    restiva::arg::ArgsPtr args = restiva::arg::Acquire();
    // The request is copied on every pass because the loop erases each parsed name from the copy.
    restiva::internal::ArgMap values = request;
    for (const auto& p : params) {
      ParseResult r = p->Parse(values);
      // A refused parameter marks the whole benchmark as failed.
      if (!r.messages.empty()) state.SkipWithError("refused");
      if (!r.values.empty()) args->Set(p->Name(), std::move(r.values));
      values.erase(p->Name());
    }
    // After all ten names are erased, what is left over (here only "x") is handed to the args as
    // extras.
    args->SetExtras(std::move(values));
    // Reading limit back keeps the parsed args in use.
    benchmark::DoNotOptimize(restiva::arg::Get<uint64_t>(*args, "limit"));
  }
}
BENCHMARK(BM_ParseTenParams);

}  // namespace

namespace {
// The JSON writer alone on the same envelope, to tell its share from the reply's.
void BM_EnvelopeWriterOnly(benchmark::State& state) {
  // This is the same envelope as in BM_EnvelopeDump4, written with base::json::Write. Set beside
  // BM_EnvelopeEmit and BM_EnvelopeDump4, it separates the writer's share from the rest of Emit.
  Json env = Json::object();
  env["code"] = 200;
  env["data"] = Record(0, true);
  env["service"] = "korvane";
  env["version"] = "V463.2275b5b";
  std::string out;
  for (auto _ : state) {
    out.clear();
    // No key sorting is asked for, so members come out in insertion order.
    base::json::Write(out, env, {.indent = true, .trailing_newline = true});
  }
  benchmark::DoNotOptimize(out.size());
}
BENCHMARK(BM_EnvelopeWriterOnly);
}  // namespace

namespace {
void BM_MatchLanguage(benchmark::State& state) {
  size_t n = 0;
  // The header has four ranges with falling q values. The sizes of the results are summed so the
  // call is not optimized away.
  for (auto _ : state) n += restiva::internal::MatchPreferredLanguage("zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7").size();
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_MatchLanguage);
}  // namespace
