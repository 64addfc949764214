#pragma once
// Decoding of the `user_mgr` configuration section from YAML, for the configuration loader.
#include "base/yaml/yaml.h"
#include "usermgr/usermgr.h"

template <>
struct base::yaml::Decoder<usermgr::EmailServer> {
  static void Decode(const YAML::Node& n, usermgr::EmailServer* out);
};
template <>
struct base::yaml::Decoder<usermgr::RoleCfg> {
  static void Decode(const YAML::Node& n, usermgr::RoleCfg* out);
};
template <>
struct base::yaml::Decoder<usermgr::Options> {
  static void Decode(const YAML::Node& n, usermgr::Options* out);
};
