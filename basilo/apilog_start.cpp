/*
 * Turns a compiled ApiLog into process-wide tracing hooks: a per-request sampling decision,
 * optional service information, and a post-response logger that sends records to the collector.
 * Start copies the configuration into a shared pointer held by the sampling closure, so the
 * decision does not depend on the caller's object staying alive.
 */
#include <random>

#include "restiva/trace.h"
#include "basilo/apilog/apilog.h"
#include "basilo/basilo.h"

namespace basilo {

namespace detail {

int SampleRequest(const ApiLog& cfg, bool debug, double rate, const base::http::Request& r, double draw) {
  // Debug forces rate 1, but a matching filter still replaces it, so a filter of rate 0 silences
  // its requests even in debug mode.
  double p = debug ? 1 : rate;
  for (const ApiLogFilter& f : cfg.Filter) {
    // Filters that Init did not compile are skipped.
    if (!f.Matcher) continue;
    const bool hit = f.Subj == "ua" ? f.Matcher->Match(r.header.Get("User-Agent")) : f.Matcher->Match(r.url.path);
    if (hit) {
      p = f.Rate;
      break;
    }
  }
  // Draws lie in [0, 1). Rate 0.01 samples a draw of 0.005 but not 0.5; rate 1 samples every draw
  // and rate 0 none.
  return p > draw ? 1 : 0;
}

}  // namespace detail

void ApiLog::Start(const scribo::LogConfig* logging, const restiva::ServiceInfo* service, double rate) const {
  if (Logger.empty()) return;
  const bool debug = logging && logging->Debug;
  auto cfg = std::make_shared<const ApiLog>(*this);
  restiva::WithTraceFlagFunc([cfg, debug, rate](const base::http::Request& r) {
    // Each thread has its own generator, so concurrent requests share no random state.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    thread_local std::uniform_real_distribution<double> dist(0.0, 1.0);
    return detail::SampleRequest(*cfg, debug, rate, r, dist(gen));
  });
  if (service) restiva::WithServiceInfo(*service);
  restiva::WithPostResponseTrace(apilog::Logger(Logger, debug));
}

}  // namespace basilo
