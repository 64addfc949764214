#pragma once
// The program's shared application library: configuration sections it owns.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/yaml/yaml.h"
#include "globra/globra.h"
#include "usermgr/basilo/idmgr.h"

namespace basilo {

// One sampling filter of the API-call log.
struct ApiLogFilter {
  std::shared_ptr<globra::Matcher> Matcher;  // compiled by Init
  std::string Subj;                           // "path" or "ua"
  std::string Expr;
  double Rate = 0;
  bool Fold = false;
};

// The configuration section api_log.
struct ApiLog {
  std::string Logger;  // collector host[:port]; empty switches the API-call log off
  std::vector<ApiLogFilter> Filter;

  // Checks and compiles the filters.
  base::Error Init();
};

// The configuration section ecg.
struct EcgReportConfig {
  std::string URL;
  std::string Env;
  std::string Host;
};

}  // namespace basilo

template <>
struct base::yaml::Decoder<basilo::ApiLogFilter> {
  static void Decode(const YAML::Node& n, basilo::ApiLogFilter* out);
};
template <>
struct base::yaml::Decoder<basilo::ApiLog> {
  static void Decode(const YAML::Node& n, basilo::ApiLog* out);
};
template <>
struct base::yaml::Decoder<basilo::EcgReportConfig> {
  static void Decode(const YAML::Node& n, basilo::EcgReportConfig* out);
};

// Translations, roles, paging, password rules, operation log, device property schemas.
#include "usermgr/basilo/devprops.h"
#include "usermgr/basilo/lang.h"
#include "usermgr/basilo/oplog.h"
#include "usermgr/basilo/pager.h"
#include "usermgr/basilo/passwd.h"
#include "usermgr/basilo/role.h"
