// The example service on its own: "restiva_example_server [host:port]".
#include <algorithm>
#include <cstdio>
#include <string>

#include "restiva/restiva.h"
#include "tests/restiva/example.h"

int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:2499";
  restiva::FixedReplyFields({{"service", "example"}, {"version", "V1"}});
  restiva::WithTraceFlagFunc([](const base::http::Request&) { return 0; });
  example::RegisterAPIs();
  // The same reply outside the framework: what the server alone costs.
  base::http::Handle("/plain", base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\n    \"code\": 200,\n    \"data\": {\n        \"n\": 42\n    }\n}\n");
  }));
  // A large answer, for clients that read it slowly or never.
  base::http::Handle("/big", base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request& r) {
    size_t kb = 256;
    try {
      kb = std::min<size_t>(std::stoul(r.Query().Get("kb")), 1 << 20);
    } catch (...) {
    }
    w.Write(std::string(kb << 10, 'x'));
  }));
  std::printf("example: listening on %s\n", addr.c_str());
  std::fflush(stdout);
  base::Error err = base::http::ListenAndServe(addr, nullptr);
  std::fprintf(stderr, "example: %s\n", err ? err->Error().c_str() : "stopped");
  return 1;
}
