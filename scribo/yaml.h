#pragma once
// Decoding of the `logging` configuration section from YAML, for the configuration loader.
#include "base/yaml/yaml.h"
#include "scribo/config.h"

template <>
struct base::yaml::Decoder<scribo::LogConfig> {
  static void Decode(const YAML::Node& n, scribo::LogConfig* out) {
    if (!n.IsMap()) Fail(n, "scribo.LogConfig");
    Field(n, "path", &out->Path);
    Field(n, "split", &out->Split);
    Field(n, "keep", &out->Keep);
    Field(n, "debug", &out->Debug);
    Field(n, "trace", &out->Trace);
  }
};
