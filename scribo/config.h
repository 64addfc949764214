#pragma once
// The configuration section logging.
#include <cstdint>
#include <string>

#include "base/yaml/yaml.h"

namespace scribo {

struct LogConfig {
  std::string Path;    // the log folder
  int64_t Split = 0;   // rotate a file at this size, in bytes
  int Keep = 0;        // files kept per base name: the current one and Keep-1 archives
  bool Debug = false;  // debug loggers write
  uint8_t Trace = 0;   // default call-stack level: 0, 1 or 2
};

}  // namespace scribo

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
