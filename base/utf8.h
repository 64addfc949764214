#pragma once
// UTF-8 decoding with the platform's rules: an invalid, overlong or surrogate sequence
// decodes as U+FFFD of width one byte, so every byte is accounted for.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  int size;  // bytes used; 0 only for an empty input
};

// The first rune of s.
Decoded DecodeRune(std::string_view s);

// Number of runes, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

bool ValidString(std::string_view s);

// False for surrogates and values above kMaxRune.
bool ValidRune(char32_t r);

// Appends the encoding of r; invalid runes are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace base::utf8
