// YAML decoding of a configuration text: the first document, read into typed fields the way the
// configuration record reads its sections.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/yaml/yaml.h"
#include "fuzz/fuzz.h"

namespace kvfuzz {
namespace {

struct Section {
  std::string addr;
  int64_t limit = 0;
  uint16_t port = 0;
  bool on = false;
  double rate = 0;
  std::vector<std::string> list;
  std::map<std::string, int> table;
  std::optional<std::vector<double>> weights;
};

}  // namespace
}  // namespace kvfuzz

template <>
struct base::yaml::Decoder<kvfuzz::Section> {
  static void Decode(const YAML::Node& n, kvfuzz::Section* out) {
    if (!n.IsMap()) Fail(n, "main.Section");
    Field(n, "addr", &out->addr);
    Field(n, "limit", &out->limit);
    Field(n, "port", &out->port);
    Field(n, "on", &out->on);
    Field(n, "rate", &out->rate);
    Field(n, "list", &out->list);
    Field(n, "table", &out->table);
    Field(n, "weights", &out->weights);
  }
};

namespace kvfuzz {

int FuzzConf(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    YAML::Node root = base::yaml::LoadFirst(text);
    if (!root.IsMap()) return 0;
    Section s;
    std::optional<Section> opt;
    std::vector<Section> many;
    int port = 0;
    base::yaml::Field(root, "dsn", &s);
    base::yaml::Field(root, "upload_cfg", &opt);
    base::yaml::Field(root, "api_log", &many);
    base::yaml::Field(root, "port", &port);
  } catch (const base::yaml::DecodeError&) {
  } catch (const YAML::Exception&) {
    // yaml-cpp raises its own errors from node access (a key that is itself a map, for one).
  }
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzConf)
