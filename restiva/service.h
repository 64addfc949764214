#pragma once
// The running service as trace records and the API-call log name it (configuration section service).
#include <string>

#include "base/yaml/yaml.h"

namespace restiva {

struct ServiceInfo {
  std::string Name;
  std::string Address;
  std::string Version;
  std::string Environ;
};

}  // namespace restiva

template <>
struct base::yaml::Decoder<restiva::ServiceInfo> {
  static void Decode(const YAML::Node& n, restiva::ServiceInfo* out) {
    if (!n.IsMap()) Fail(n, "restiva.ServiceInfo");
    Field(n, "name", &out->Name);
    Field(n, "address", &out->Address);
    Field(n, "version", &out->Version);
    Field(n, "environ", &out->Environ);
  }
};
