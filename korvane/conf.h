#pragma once
// The hub's configuration record, read once at start-up and read-only afterwards.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/netip.h"
#include "korvane/handles.h"
#include "parcelo/parcelo.h"
#include "restiva/service.h"
#include "scribo/config.h"
#include "scribo/scribo.h"
#include "sqlino/sqlino.h"
#include "basilo/basilo.h"
#include "usermgr/usermgr.h"

namespace korvane {

// The device-management service (section ccs).
struct CCSService {
  std::string Ident;  // the hub's identifier at the CCS
  std::string Url1;   // base address of every relay
  std::string Url2;
};

// The ERP service (section erp).
struct erpCfg {
  std::string addr;
};

struct Config {
  basilo::IDManager IDMgr;
  std::optional<sqlino::DSN> DSN;
  std::optional<usermgr::Options> UserMgr;
  std::optional<CCSService> CCS;
  restiva::ServiceInfo Service;
  basilo::EcgReportConfig ECG;
  std::string file;
  std::string GUIPath;
  erpCfg ERP;
  std::string TokenSeed;
  std::string fwDir;
  basilo::ApiLog ApiLog;
  std::string DomainPfx;
  std::vector<std::string> SuperUsers;
  std::vector<base::IPNet> cidrs;
  std::vector<std::string> CIDR;
  parcelo::Config Upload;
  scribo::LogConfig Logging;
  int Port = 0;
  // Seconds an orderly stop waits for requests in flight and background tasks.
  int StopGrace = 0;
  // Web domains (and their subdomains) whose pages may call the API while debug is off.
  std::vector<std::string> CorsDomains;
  // Folder of the files that take request bodies the server's memory budget has no room for and
  // uploads as they arrive (default: ".spool" in the upload queue), the bytes the bodies' files may
  // hold together and, beside them, the uploads' (each default 1 GiB; written as 0 or less, refused).
  std::string SpoolDir;
  int64_t SpoolBytes = 0;
  int64_t UploadSpoolBytes = 0;
  // The password of the first-administrator dialogue when the answer is empty.
  std::string DefaultAdminPassword = "Qwerty2024#";

  // A path beginning with "/" unchanged; any other joined to the configuration file's folder.
  std::string absPath(const std::string& path) const;
  // Loopback and every cidr entry: the networks the scheduler-facing endpoints admit.
  const std::vector<base::IPNet>& SafeNets() const { return cidrs; }
};

// Written once at start-up (by bringUp), read without locks afterwards; so are the handles of
// korvane/handles.h.
extern Config config;

// Loading is two steps, so tests can check a record without bringing anything up.
//
// completeConfig turns the file's text into a complete record: the first YAML document decoded,
// defaults filled, limits clamped, the service identity set, paths made absolute against the
// folder of `file` (itself made absolute against the working folder), and the checks made in
// this order, the first failure raised with its text: "missing 'dsn'", "missing 'user_mgr",
// "missing or invalid 'token_seed'", "missing 'ccs'", a cidr entry that does not parse,
// "invalid upload_cfg" (queue, then store). Nothing is created, keyed, installed or connected.
// A decoding failure names the file as given. Every key of the file that no part of the record
// reads goes to *unknown, when given, as "<file>:<line>: unknown key \"<path>\"" (before the
// checks, so a refused file still has them).
Config completeConfig(const std::string& text, const std::string& file, std::vector<std::string>* unknown = nullptr);

// Acts on a complete record, in this order: publishes it as `config`, keys the token codec with
// token_seed, creates the upload queue and firmware folders, fills `superUsers`, installs the
// rotating log files as the log handler and failure reporter and makes `svcLog`, opens the pool
// `db` (its limits fixed) and creates the hub's tables and menu, sets the fixed reply fields and
// compiles the API-call log filters. Failures are raised; what ran before stays done. Each of
// the warnings goes to the service log as soon as it exists.
void bringUp(Config cfg, const std::vector<std::string>& warnings = {});

// Reads the file and runs both steps. A missing file ends the process with status 1 and
// "ERROR: configuration '<path>' not found"; every other failure is raised. Unknown keys are
// written to standard error, "WARNING: " and the text, and to the service log.
void loadConfig(const std::string& path);

}  // namespace korvane
