#pragma once
// The running service as trace records and the API-call log name it (configuration section service);
// its YAML decoder is in restiva/yaml.h.
#include <string>

namespace restiva {

struct ServiceInfo {
  std::string Name;
  std::string Address;
  std::string Version;
  std::string Environ;
};

}  // namespace restiva
