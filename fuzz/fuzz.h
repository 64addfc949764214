#pragma once
// Shared pieces of the fuzz targets. Each target is a function over one input; built with
// KV_LIBFUZZER it is also the libFuzzer entry point, otherwise the replay test calls it on the
// seed corpus and on the kept findings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kvfuzz {

using Target = int (*)(const uint8_t* data, size_t size);

// A property every input must keep; a broken one is a finding like a crash.
#define KV_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

#ifdef KV_LIBFUZZER
#define KV_FUZZ_ENTRY(fn) \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return kvfuzz::fn(data, size); }
#else
#define KV_FUZZ_ENTRY(fn)
#endif

// Carves an input into the pieces a target needs, from the front.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : s_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return s_.empty(); }
  // One byte (0 when none is left).
  uint8_t Byte() {
    if (s_.empty()) return 0;
    const auto b = static_cast<uint8_t>(s_.front());
    s_.remove_prefix(1);
    return b;
  }
  // The text up to the next NUL (or the end), which is consumed.
  std::string_view Field() {
    const size_t n = s_.find('\0');
    std::string_view f = s_.substr(0, n);
    s_.remove_prefix(n == std::string_view::npos ? s_.size() : n + 1);
    return f;
  }
  // Everything left, split at NUL bytes.
  std::vector<std::string> Fields() {
    std::vector<std::string> out;
    while (!s_.empty()) out.emplace_back(Field());
    return out;
  }
  std::string_view Rest() {
    std::string_view r = s_;
    s_ = {};
    return r;
  }

 private:
  std::string_view s_;
};

}  // namespace kvfuzz
