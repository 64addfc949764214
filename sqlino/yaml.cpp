/*
 * Decodes a DSN and its connection controls from YAML maps, one key per field; a node that is not
 * a map fails. The two durations of the connection controls take either duration text or a whole
 * count of nanoseconds.
 */
#include "sqlino/yaml.h"

namespace base::yaml {

namespace {

// A duration is a text such as "180s" or "1m30s", or a whole number of nanoseconds.
void DecodeDuration(const YAML::Node& map, const char* key, std::chrono::nanoseconds* out) {
  if (!map.IsMap()) return;
  YAML::Node n = Member(map, key);
  // An absent or null key leaves *out untouched, so a value set before decoding survives.
  if (!n.IsDefined() || n.IsNull()) return;
  std::string s = Scalar(n, "time.Duration");
  __int128 v = 0;
  if (ParseInteger(s, &v)) {
    // A count beyond the int64 range, such as 2^63, fails instead of wrapping.
    if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) Fail(n, "time.Duration");
    *out = std::chrono::nanoseconds(static_cast<int64_t>(v));
    return;
  }
  base::Duration d{};
  // Not an integer, so text such as "1m30s" goes to base::ParseDuration; a true result from it
  // fails the node.
  if (base::ParseDuration(s, d)) Fail(n, "time.Duration");
  *out = d;
}

}  // namespace

void Decoder<sqlino::ConnCtrl>::Decode(const YAML::Node& n, sqlino::ConnCtrl* out) {
  if (!n.IsMap()) Fail(n, "sqlino.ConnCtrl");
  DecodeDuration(n, "life_time", &out->Lifetime);
  Field(n, "max_open", &out->MaxOpen);
  // The YAML key max_idle fills the member spelled MaxIdel.
  Field(n, "max_idle", &out->MaxIdel);
  DecodeDuration(n, "idle_time", &out->IdleTime);
}

void Decoder<sqlino::DSN>::Decode(const YAML::Node& n, sqlino::DSN* out) {
  if (!n.IsMap()) Fail(n, "sqlino.DSN");
  Field(n, "host", &out->Host);
  Field(n, "port", &out->Port);
  Field(n, "user", &out->User);
  Field(n, "pass", &out->Pass);
  Field(n, "name", &out->Name);
  Field(n, "args", &out->Args);
  Field(n, "conn", &out->Conn);
}

}  // namespace base::yaml
