#pragma once
// Decoding of the configuration sections basilo owns (api_log, ecg, id_mgr) from YAML, for the
// configuration loader.
#include "base/yaml/yaml.h"
#include "basilo/basilo.h"
#include "basilo/idmgr.h"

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
template <>
struct base::yaml::Decoder<basilo::IDManager> {
  static void Decode(const YAML::Node& n, basilo::IDManager* out) {
    base::yaml::Decode(n, static_cast<std::map<uint8_t, std::string>*>(out));
  }
};
