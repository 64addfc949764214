#pragma once
// Decoding of the `dsn` configuration section from YAML.
#include "base/yaml/yaml.h"
#include "sqlino/sqlino.h"

namespace base::yaml {

template <>
struct Decoder<sqlino::ConnCtrl> {
  static void Decode(const YAML::Node& n, sqlino::ConnCtrl* out);
};

template <>
struct Decoder<sqlino::DSN> {
  static void Decode(const YAML::Node& n, sqlino::DSN* out);
};

}  // namespace base::yaml
