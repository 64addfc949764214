// The JSON reader, and the writer over whatever the reader accepts.
#include "base/format.h"
#include "base/json.h"
#include "fuzz/fuzz.h"

namespace kvfuzz {

int FuzzJson(const uint8_t* data, size_t size) {
  using base::json::Json;
  Json v;
  if (base::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), v)) return 0;
  // What the reader accepts, the writer writes in a form the reader takes back; indentation and
  // key order change the text, never the values.
  const std::string compact = base::json::Marshal(v);
  Json back;
  KV_FUZZ_CHECK(!base::json::Unmarshal(compact, back));
  const std::string again = base::json::Marshal(back);
  Json indented;
  KV_FUZZ_CHECK(!base::json::Unmarshal(base::json::MarshalIndent(v), indented));
  KV_FUZZ_CHECK(base::json::Marshal(indented) == again);
  base::json::WriteOptions sorted{.escape_html = false, .sort_keys = true};
  Json resorted;
  KV_FUZZ_CHECK(!base::json::Unmarshal(base::json::Marshal(v, sorted), resorted));
  // A copy writes as the original does.
  const Json copy = base::json::Copy(v);
  KV_FUZZ_CHECK(base::json::Marshal(copy) == compact);
  base::Sprintf("%v", {base::Value::FromJson(v)});
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzJson)
