#pragma once
// Manifest entries: what the API manifest says of one handler of an endpoint.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "restiva/internal/reply.h"
#include "restiva/param/param.h"

namespace restiva {

using ParamSpec = param::ParamSpec;
using TagMap = std::map<std::string, std::vector<std::string>>;

struct ReplyDesc {
  internal::ReplyPtr Spec;
  std::string Mime;
  bool Raw = false;

  nlohmann::ordered_json ToJson() const;
};

struct ApiSpec {
  TagMap Tags;
  std::string Endpoint;
  std::string Method;
  std::vector<std::string> Help;
  std::vector<ParamSpec> Params;
  std::vector<ReplyDesc> Output;

  nlohmann::ordered_json ToJson() const;
};

nlohmann::ordered_json TagsJson(const TagMap& tags);

}  // namespace restiva
