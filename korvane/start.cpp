#include "korvane/start.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/http/server.h"
#include "guardo/guardo.h"
#include "korvane/conf.h"
#include "restiva/restiva.h"
#include "tallyx/tallyx.h"

namespace korvane {

void initPackage() {
  // Tokens can be sealed before the configuration names the key.
  guardo::Assert(tallyx::Init(""));
  // The hub's endpoint declarations, the default menu modules and the scheduler prober
  // join here as their subsystems are built.
}

void startUserManagement() {
  auto& um = *config.UserMgr;
  um.UserRoles = std::string(1, '2');  // new accounts get the customer role
  um.FileStore = config.Upload.Store;
  // User management (Init with the database pool and these options) and the hub's roles
  // "role_customer" (2) and "role_developer" (24) join here when user management is built.
}

int firstAdministrator() {
  std::fputs("ERROR: creating an administrator needs user management, which this build lacks\n", stderr);
  return 2;
}

void startServices() {
  // The scheduler reload, the hub's message texts, the hub service token, the statistics
  // collector, the user-management endpoints, the language endpoint and the upload handler
  // join here, in this order, as their subsystems are built.

  // Cross-origin policy and who may read the manifest follow the debug switch.
  restiva::NetRangePtr manifest_range;
  if (config.Logging.Debug) {
    restiva::cors::SetGlobalPolicy(restiva::cors::AllowAll());
    manifest_range = restiva::NewNetRange({base::ParseCIDR("0.0.0.0/0").first});
  } else {
    restiva::cors::SetGlobalPolicy(restiva::cors::SameOrigin(config.CorsDomains));
  }
  // The API-call log starts here once it is built.
  restiva::Register(restiva::api::ListAPIs("/api", manifest_range));
  // The console files and the daily summary join here.
}

void serve() {
  const std::string port = std::to_string(config.Port);
  svcLog("korvane: port={{port}}; log={{path}}", "port", config.Port, "path", config.Logging.Path);
  std::printf("%s\n", base::Sprintf("korvane: port=%v; log=%s", {config.Port, config.Logging.Path}).c_str());
  std::fflush(stdout);
  base::http::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(60);
  opts.write_timeout = std::chrono::seconds(60);
  // One upload request carries one chunk (or the whole file when chunks are unbounded); the
  // upload handler enforces the exact limits, the server only keeps bodies bounded.
  const int64_t upload_body = (config.Upload.Chunk > 0 ? config.Upload.Chunk : config.Upload.Limit) + (1 << 20);
  opts.max_body_bytes = std::max<uint64_t>(opts.max_body_bytes, static_cast<uint64_t>(upload_body));
  std::string addr = ":";
  addr.append(port);
  guardo::Assert(base::http::ListenAndServe(addr, nullptr, opts));
  guardo::Raise("server stopped");
}

}  // namespace korvane
