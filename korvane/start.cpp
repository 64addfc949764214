#include "korvane/start.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/http/server.h"
#include "guardo/guardo.h"
#include "korvane/conf.h"
#include "korvane/lang.h"
#include "korvane/monitor.h"
#include "korvane/schedulers.h"
#include "restiva/restiva.h"
#include "tallyx/tallyx.h"
#include "usermgr/basilo/lang.h"

namespace korvane {

const std::vector<EndpointGroup>& initEndpoints() {
  // The hub's own endpoint files join here, one group each, in the order of their file names:
  // "/api/access", "/api/device/active", "/api/b2s", "/api/fwupd", "/api/fwver",
  // "/api/fwver/artifacts", "/api/fwvers", "/api/user/lookup", "/api/masterkey", "/api/models",
  // "/api/privileged", "/api/scheduler", the console endpoints "/api/ui/...", then
  // "/api/device/unactive", "/api/upd/fw", "/api/upd/sw" and "/api/version".
  static const std::vector<EndpointGroup> groups = {};
  return groups;
}

const std::vector<EndpointGroup>& serviceEndpoints() {
  static const std::vector<EndpointGroup> groups = {
      // The user-management endpoints (RegisterAPIs) join here.
      registerLang,
      // The upload handler ("/api/upload", "/dl/", with its store cleaner) joins here.
      registerManifest,
      // The console files (loadGUI, the hidden catch-all "/") join here.
  };
  return groups;
}

void initPackage() {
  // Tokens can be sealed before the configuration names the key.
  guardo::Assert(tallyx::Init(""));
  for (const auto& group : initEndpoints()) group(base::http::DefaultServeMux());
  // The default menu modules join here.
  startProber();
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

void installCORSPolicy(const Config& c) {
  if (c.Logging.Debug) {
    restiva::cors::SetGlobalPolicy(restiva::cors::AllowAll());
  } else {
    restiva::cors::SetGlobalPolicy(restiva::cors::SameOrigin(c.CorsDomains));
  }
}

void initMessages() { guardo::Assert(basilo::InitI18N(db, "lang", "zh_CN", messageTable())); }

void startServices() {
  loadSchedulers(db);
  initMessages();
  // The hub service token (initBToken with user management's IssueToken) and the statistics
  // collector join here, in this order.

  // Endpoints adopt the global cross-origin policy at their first request, so registering them
  // before the policy is installed changes nothing.
  for (const auto& group : serviceEndpoints()) group(base::http::DefaultServeMux());
  installCORSPolicy(config);
  // The API-call log starts here once it is built.
  // The daily summary joins here.
}

base::http::ServerOptions serverOptions(const Config& c) {
  base::http::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(60);
  opts.write_timeout = std::chrono::seconds(60);
  // The upload handler enforces the exact limits; the server only keeps bodies bounded. The room
  // for the form is added in unsigned arithmetic, where even the largest chunk size cannot overflow.
  constexpr uint64_t kRoom = 1 << 20;
  const int64_t one = c.Upload.Chunk > 0 ? c.Upload.Chunk : c.Upload.Limit;
  const uint64_t bound = static_cast<uint64_t>(std::max<int64_t>(one, 0)) + kRoom;
  opts.max_body_bytes = std::max<uint64_t>(opts.max_body_bytes, bound);
  return opts;
}

void serve() {
  const std::string port = std::to_string(config.Port);
  svcLog("korvane: port={{port}}; log={{path}}", "port", config.Port, "path", config.Logging.Path);
  std::printf("%s\n", base::Sprintf("korvane: port=%v; log=%s", {config.Port, config.Logging.Path}).c_str());
  std::fflush(stdout);
  std::string addr = ":";
  addr.append(port);
  guardo::Assert(base::http::ListenAndServe(addr, nullptr, serverOptions(config)));
  guardo::Raise("server stopped");
}

}  // namespace korvane
