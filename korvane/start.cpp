#include "korvane/start.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "base/format.h"
#include "base/http/server.h"
#include "base/strconv.h"
#include "basilo/lang.h"
#include "basilo/role.h"
#include "guardo/guardo.h"
#include "korvane/conf.h"
#include "korvane/lang.h"
#include "korvane/peers/hub_token.h"
#include "korvane/peers/schedulers.h"
#include "korvane/stop.h"
#include "korvane/tables.h"
#include "korvane/tasks/monitor.h"
#include "korvane/tasks/netstat.h"
#include "korvane/tasks/scheduler_tasks.h"
#include "korvane/tasks/summary.h"
#include "restiva/restiva.h"
#include "scribo/scribo.h"
#include "tallyx/tallyx.h"
#include "usermgr/usermgr.h"

namespace korvane {

const std::vector<EndpointGroup>& initEndpoints() {
  // The hub's own endpoint groups. Their order means nothing: the router picks the longest
  // pattern and the manifest sorts its entries.
  static const std::vector<EndpointGroup> groups = {
      registerAccess, registerDeviceActive, registerB2S, registerFwUpd, registerFwVer, registerFwVerArtifacts,
      registerFwVers, registerUserLookup, registerMasterKey, registerModels, registerPrivileged, registerScheduler,
      registerUiData, registerUiMenu, registerUiNetwork, registerUiNode, registerUiPassThrough,
      registerDeviceUnactive, registerUpdFw, registerUpdSw, registerVersion,
  };
  return groups;
}

const std::vector<EndpointGroup>& serviceEndpoints() {
  static const std::vector<EndpointGroup> groups = {
      registerUserManagement,
      registerLang,
      installUploadHandler,
      registerManifest,
      loadGUI,
  };
  return groups;
}

void initPackage() {
  // Tokens can be sealed before the configuration names the key.
  guardo::Assert(tallyx::Init(""));
  for (const auto& group : initEndpoints()) group(base::http::DefaultServeMux());
  // Built now, so the menu seeding after the configuration finds them ready.
  (void)defaultModules();
  startProber();
}

void startUserManagement() {
  auto& um = *config.UserMgr;
  um.UserRoles = std::string(1, '2');  // new accounts get the customer role
  um.FileStore = config.Upload.Store;
  usermgr::Init(db, &um);
  (void)basilo::SetRole(2, "role_customer", "");
  (void)basilo::SetRole(24, "role_developer", "");
  // Init derived the default roles before role 2 existed on a fresh database: derive them again
  // so registration is open from the first start.
  usermgr::DefaultRoles();
}

namespace {

// Writes the prompt and ": ", reads one line (at most 64 KiB; the end of input is an empty
// answer; a longer line is a failure, never cut short). Without echo when asked and standard
// input is a terminal.
std::string ask(const std::string& prompt, bool secret = false) {
  std::fputs((prompt + ": ").c_str(), stdout);
  std::fflush(stdout);
  termios saved{};
  const bool quiet = secret && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
  }
  std::string line;
  constexpr size_t kMaxLine = 64 * 1024;
  bool failed = false;
  bool too_long = false;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      failed = std::ferror(stdin) != 0;
      break;
    }
    if (c == '\n') break;
    if (line.size() == kMaxLine) {
      too_long = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stdout);
  }
  guardo::Assert(!failed, "reading standard input failed");
  guardo::Assert(!too_long, "reading standard input failed: line longer than 64 KiB");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int firstAdministrator() {
  std::fputs("Creating a new administrator...\n\n", stdout);
  const std::string answer = ask("mobile number (optional)");
  uint64_t mobile = 0;
  {
    std::istringstream words(answer);
    std::string first;
    words >> first;
    auto [v, err] = base::ParseUint(first, 10, 64);
    if (!err) mobile = v;
  }
  if (mobile < 10000000000ULL || mobile > 99999999999ULL) {
    std::fputs(base::Sprintf("\nERROR: '%v' is not a valid mobile number\n", {answer}).c_str(), stdout);
    std::fflush(stdout);
    return 1;
  }
  const std::string name = ask("user name (optional)");
  std::string pass = ask(base::Sprintf("password (default '%s')", {config.DefaultAdminPassword}), true);
  if (pass.empty()) pass = config.DefaultAdminPassword;
  auto [m, err] = usermgr::SetUser(0, {"name", name, "login", mobile, "passwd", pass, "role", uint64_t(basilo::RoleAdmin)});
  guardo::Assert(err);
  std::fputs(base::Sprintf("created admin user: id=%v; login=%s\n",
                           {base::Value::FromJson(m["id"]), m["login"].get<std::string>()})
                 .c_str(),
             stdout);
  std::fflush(stdout);
  return 0;
}

void installCORSPolicy(const Config& c) {
  if (c.Logging.Debug) {
    restiva::cors::SetGlobalPolicy(restiva::cors::AllowAll());
  } else {
    restiva::cors::SetGlobalPolicy(restiva::cors::SameOrigin(c.CorsDomains));
  }
}

void initMessages() { guardo::Assert(basilo::InitI18N(db, "lang", "zh_CN", messageTable())); }

void startApiLog(const Config& c) { c.ApiLog.Start(&c.Logging, &c.Service, 0.01); }

void startServices() {
  loadSchedulers(db);
  initMessages();
  initBToken(issueHubToken);
  collectNetStat(db);

  // Endpoints adopt the global cross-origin policy at their first request, so registering them
  // before the policy is installed changes nothing.
  for (const auto& group : serviceEndpoints()) group(base::http::DefaultServeMux());
  installCORSPolicy(config);
  startApiLog(config);
  startSummary(db);
}

base::http::ServerOptions serverOptions(const Config& c) {
  base::http::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(60);
  opts.write_timeout = std::chrono::seconds(60);
  // The upload handler enforces the exact limits and answers a chunk beyond them itself; the server
  // only keeps bodies bounded, with room to spare so that its own refusal never comes first. Added
  // in unsigned arithmetic, where even the largest chunk size cannot overflow.
  constexpr uint64_t kRoom = 1 << 20;
  const int64_t one = c.Upload.Chunk > 0 ? c.Upload.Chunk : c.Upload.Limit;
  const uint64_t bound = static_cast<uint64_t>(std::max<int64_t>(one, 0)) + kRoom;
  opts.max_body_bytes = std::max<uint64_t>(opts.max_body_bytes, bound);
  opts.spool_dir = c.SpoolDir;
  opts.max_spool_bytes = static_cast<uint64_t>(c.SpoolBytes);
  opts.max_upload_spool_bytes = static_cast<uint64_t>(c.UploadSpoolBytes);
  opts.log = [](const std::string& line) { svcLog("{{mesg}}", "mesg", line); };
  // Bodies read ahead stay at the server's small default: only the upload endpoint reads its
  // chunk ahead, once its head has passed the upload's checks.
  return opts;
}

base::http::Server& listenHub() {
  // Each connection is a descriptor: the usual soft limit of 1024 would cap the clients at that.
  base::http::RaiseFileLimit();
  // Never destroyed: handlers cut at the end of the grace period may still run as the process ends.
  auto* server = new base::http::Server(nullptr, serverOptions(config));
  guardo::Assert(server->Listen(":" + std::to_string(config.Port)));
  return *server;
}

int serve(base::http::Server& server) {
  // The folder in use: a configured one that refused the records has been replaced by now.
  std::string folder = scribo::LogFolder();
  if (folder.empty()) folder = "stderr";
  svcLog("korvane: port={{port}}; log={{path}}", "port", config.Port, "path", folder);
  std::printf("%s\n", base::Sprintf("korvane: port=%v; log=%s", {config.Port, folder}).c_str());
  std::fflush(stdout);
  // Before the first request: a signal from now on stops the hub in order, never kills it.
  armStopSignals();
  guardo::Assert(server.Start());
  return stopHub(server, waitForStop());
}

}  // namespace korvane
