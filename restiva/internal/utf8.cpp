/*
 * Lower-cases and compares text rune by rune. ASCII takes a byte-wide fast path, and other code
 * points go to ICU's simple case mapping and folding.
 */
#include "restiva/internal/utf8.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace restiva::internal::utf8 {

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      s.remove_prefix(1);
      continue;
    }
    const base::utf8::Decoded d = base::utf8::DecodeRune(s);
    // A RuneError of size 1 marks a byte that does not decode; it is copied as is, so "\xff" stays
    // "\xff".
    if (d.rune == base::utf8::kRuneError && d.size == 1) {
      out += s[0];
    } else {
      base::utf8::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const base::utf8::Decoded da = base::utf8::DecodeRune(a);
    const base::utf8::Decoded db = base::utf8::DecodeRune(b);
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
    if (da.rune == db.rune) continue;
    if (u_foldCase(static_cast<UChar32>(da.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(db.rune), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Both inputs must run out together, so "get" against "gets" is false.
  return a.empty() && b.empty();
}

}  // namespace restiva::internal::utf8
