// The framework's own cost per request, without sockets: the whole dispatch pipeline of a tiny
// JSON endpoint with one typed parameter, written into a recorder.
#include <benchmark/benchmark.h>

#include "base/http/recorder.h"
#include "restiva/restiva.h"

namespace {

restiva::api::APIPtr Echo() {
  using restiva::arg::Int;
  // n is required and checked to be within 1 to 1000000. The request's n=42 passes, so every
  // iteration runs the action and renders a 200 reply.
  auto h = restiva::handler::GET(restiva::param::New<Int>("n")->IsRequired()->WithCheckers(
                                     {restiva::param::ValueBetween<Int>(1, 1000000)}))
               ->WithActions([](restiva::arg::Args& a, auto&, auto&) -> restiva::Result {
                 return restiva::Reply(200)->WithData(restiva::Json{{"n", restiva::arg::Get<Int>(a, "n")}});
               });
  return restiva::api::New("/api/echo")->WithHandlers(h);
}

// trace_flag is what the trace-flag function returns for every request: 2 in the untraced case, 0
// in the traced ones. The function is set back to nullptr afterwards, so benchmarks that run later
// are not affected.
void BM_Pipeline(benchmark::State& state, int trace_flag, const char* accept_language) {
  restiva::WithTraceFlagFunc([trace_flag](const base::http::Request&) { return trace_flag; });
  auto api = Echo();
  for (auto _ : state) {
    // The request and recorder are built inside the loop, so constructing them counts in each
    // iteration.
    base::http::Request r("GET", "/api/echo?n=42");
    // An empty language string leaves the header unset.
    if (*accept_language) r.header.Set("Accept-Language", accept_language);
    base::http::ResponseRecorder w;
    api->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.body);
  }
  restiva::WithTraceFlagFunc(nullptr);
}
BENCHMARK_CAPTURE(BM_Pipeline, untraced, 2, "")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pipeline, traced, 0, "")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pipeline, traced_with_language, 0, "zh-CN,zh;q=0.9,en;q=0.8")->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
