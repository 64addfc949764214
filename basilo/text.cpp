#include "basilo/text.h"

#include "base/utf8.h"

namespace basilo::detail {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The start of the last rune of a non-empty text.
size_t LastRuneStart(std::string_view s) {
  size_t i = s.size() - 1;
  for (size_t n = 0; i > 0 && n < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++n) --i;
  return i;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto d = base::utf8::DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const size_t start = LastRuneStart(s);
    const auto d = base::utf8::DecodeRune(s.substr(start));
    // An invalid tail decodes one byte at a time and is never white space.
    if (static_cast<size_t>(d.size) != s.size() - start || !IsSpace(d.rune)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace basilo::detail
