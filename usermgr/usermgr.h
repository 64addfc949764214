#pragma once
// User and access management: what the hub sees of it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/yaml/yaml.h"

namespace usermgr {

// The SMTP account that sends e-mail codes.
struct EmailServer {
  std::string server;  // host:port
  std::string user;
  std::string pass;
};

// One SMS provider entry: provider ("ali" or "lsm"), apikey, secret, signature, template.
using SmsConfig = std::map<std::string, std::string>;

struct RoleCfg {
  std::string Name;
  std::string Memo;
  uint8_t ID = 0;
};

// The configuration section user_mgr.
struct Options {
  std::optional<EmailServer> Email;
  std::map<std::string, std::string> WxOAuth;
  bool has_wx_oauth = false;  // the section named wx_oauth (an empty map is still "given")
  std::map<std::string, std::string> Routes;
  std::map<std::string, std::vector<SmsConfig>> SmsCfg;
  std::string MobAppKey;
  std::string MobSecret;
  std::string FileStore;
  std::string TemplateDir;
  std::string UserRoles;
  std::string DevAuth;
  std::vector<RoleCfg> AllRoles;
};

}  // namespace usermgr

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
