#pragma once
// The hub's configuration record, read once at start-up and read-only afterwards.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/netip.h"
#include "parcelo/parcelo.h"
#include "restiva/service.h"
#include "scribo/config.h"
#include "scribo/scribo.h"
#include "sqlino/sqlino.h"
#include "usermgr/basilo/basilo.h"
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
  // Web domains (and their subdomains) whose pages may call the API while debug is off.
  std::vector<std::string> CorsDomains;

  // A path beginning with "/" unchanged; any other joined to the configuration file's folder.
  std::string absPath(const std::string& path) const;
  // Loopback and every cidr entry: the networks the scheduler-facing endpoints admit.
  const std::vector<base::IPNet>& SafeNets() const { return cidrs; }
};

// Written once by loadConfig, read without locks afterwards.
extern Config config;
extern std::shared_ptr<sqlino::DB> db;
extern scribo::Logger svcLog;
extern std::set<std::string> superUsers;

// Reads, checks and completes the configuration and brings up logging, the token key, the
// database and its tables, and the fixed reply fields. A missing file ends the process with
// status 1; every other failure is raised.
void loadConfig(const std::string& path);

}  // namespace korvane
