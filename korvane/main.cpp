// The hub's process entry: the command line, then the start-up in its fixed order, then serving.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/http/server.h"
#include "guardo/guardo.h"
#include "korvane/conf.h"
#include "korvane/start.h"
#include "korvane/stop.h"
#include "korvane/version.h"

namespace korvane {
namespace {

int run(int argc, char** argv) {
  std::string conf;
  bool version = false;
  bool init = false;
  base::FlagSet flags(argc > 0 ? argv[0] : "korvane");
  flags.String("conf", &conf, "configuration file");
  flags.Bool("version", &version, "show version info");
  flags.Bool("init", &init, "add admin user");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case base::FlagSet::Outcome::Ok:
      break;
    case base::FlagSet::Outcome::Help:
      std::fputs(flags.error_text().c_str(), stderr);
      return 0;
    case base::FlagSet::Outcome::Error:
      std::fputs(flags.error_text().c_str(), stderr);
      return 2;
  }
  if (version) {
    std::printf("%s\n", verinfo().c_str());
    return 0;
  }
  if (conf.empty()) {
    std::fputs("ERROR: missing configuration (-conf)\n", stderr);
    return 1;
  }
  try {
    loadConfig(conf);
    startUserManagement();
    if (init) return firstAdministrator();
    auto& server = listenHub();
    startServices();
    return serve(server);
  } catch (const guardo::Panic& p) {
    std::fprintf(stderr, "ERROR: %s\n", p.error() ? p.error()->Error().c_str() : "<nil>");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 2;
  }
  return 2;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal thread takes the stop signals.
  korvane::blockStopSignals();
  korvane::watchStopSignals();
  korvane::initPackage();
  std::fflush(stdout);
  int status = korvane::run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks and handlers cut by the stop may still run: no exit handlers, no destructors.
  std::_Exit(status);
}
