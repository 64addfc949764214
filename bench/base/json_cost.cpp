// What decoding each JSON file given holds of the heap at most, as the reader's byte bound counts
// it, beside the file's size and its values.
//   base_json_cost FILE...      (prints figures; asserts nothing)
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"

namespace {

size_t Values(const base::json::Json& v) {
  size_t n = 1;
  if (v.is_structured()) {
    for (const auto& e : v) n += Values(e);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    base::json::Json v;
    size_t held = 0;
    if (base::Error err = base::json::Unmarshal(text.str(), v, {.most_held = &held})) {
      std::printf("%s: %s\n", argv[i], err->Error().c_str());
      continue;
    }
    std::printf("%-40s %10zu bytes %9zu values: decoding holds %10zu bytes (%.1f MiB, %.0f a value)\n", argv[i],
                text.str().size(), Values(v), held, static_cast<double>(held) / (1 << 20),
                static_cast<double>(held) / static_cast<double>(Values(v)));
  }
}
