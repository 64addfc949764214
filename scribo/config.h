#pragma once
// The configuration section logging; its YAML decoder is in scribo/yaml.h.
#include <cstdint>
#include <string>

namespace scribo {

struct LogConfig {
  std::string Path;    // the log folder
  int64_t Split = 0;   // rotate a file at this size, in bytes
  int Keep = 0;        // files kept per base name: the current one and Keep-1 archives
  bool Debug = false;  // debug loggers write
  uint8_t Trace = 0;   // default call-stack level: 0, 1 or 2
};

}  // namespace scribo
