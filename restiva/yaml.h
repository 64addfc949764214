#pragma once
// Decoding of the `service` configuration section from YAML, for the configuration loader.
#include "base/yaml/yaml.h"
#include "restiva/service.h"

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
