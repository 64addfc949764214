#pragma once
// The `upload_cfg` section as YAML: keys queue, store, limit, chunk, conns, cors, isolated,
// check, verify. Paths are taken as written; making them absolute is the loader's business.
#include "base/yaml/yaml.h"
#include "parcelo/parcelo.h"

template <>
struct base::yaml::Decoder<parcelo::Config> {
  static void Decode(const YAML::Node& n, parcelo::Config* out);
};
