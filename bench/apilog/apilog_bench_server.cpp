// The example service, optionally with the API-call log sampling at a rate:
//   apilog_bench_server host:port [collector-host:port [rate]]
#include <cstdio>
#include <cstdlib>

#include "restiva/restiva.h"
#include "tests/restiva/example.h"
#include "basilo/basilo.h"

int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:2499";
  restiva::FixedReplyFields({{"service", "example"}, {"version", "V1"}});
  // Without the log every request is traced but none sampled, so both runs pay for the record.
  restiva::WithTraceFlagFunc([](const base::http::Request&) { return 0; });
  if (argc > 2) {
    basilo::ApiLog log{argv[2], {}};
    if (base::Error err = log.Init()) {
      std::fprintf(stderr, "%s\n", err->Error().c_str());
      return 2;
    }
    const restiva::ServiceInfo service{"example", addr, "V1", "bench"};
    log.Start(nullptr, &service, argc > 3 ? std::atof(argv[3]) : 1.0);
  }
  example::RegisterAPIs();
  std::printf("apilog bench: listening on %s\n", addr.c_str());
  std::fflush(stdout);
  base::Error err = base::http::ListenAndServe(addr, nullptr);
  std::fprintf(stderr, "apilog bench: %s\n", err ? err->Error().c_str() : "stopped");
  return 1;
}
