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

// The configuration section id_mgr: key slot to master key text.
using IDManager = std::map<uint8_t, std::string>;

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
