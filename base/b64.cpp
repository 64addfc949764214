/*
 * Encodes Base64 and decodes it strictly, in the standard and URL-safe alphabets, with or without
 * padding. Both directions choose their alphabet string or lookup table from the Alphabet value,
 * and only Std uses '=' padding. Decode reads four characters at a time into a local buffer and
 * moves that buffer into the caller's string only after the whole input has been read without
 * error.
 */
#include "base/b64.h"

#include <array>

namespace base::b64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its six-bit value. 0xff marks a byte outside the alphabet; no real index (0 to
// 63) can equal it.
constexpr std::array<uint8_t, 256> MakeMap(std::string_view alphabet) {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xff;
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kStdMap = MakeMap(kStd);
constexpr auto kUrlMap = MakeMap(kUrl);

Error Corrupt(size_t at) { return NewError("illegal base64 data at input byte " + std::to_string(at)); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Encode(Alphabet a, std::string_view src) {
  const std::string_view abc = a == Alphabet::UrlRaw ? kUrl : kStd;
  const bool pad = a == Alphabet::Std;
  std::string out;
  // Reserves four characters for each started group of three bytes, so 5 bytes reserve 8.
  out.reserve((src.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(src[i])) << 16 | uint32_t(uint8_t(src[i + 1])) << 8 | uint8_t(src[i + 2]);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    out += abc[v & 63];
  }
  // One leftover byte gives two characters (plus "==" when padded), and two leftover bytes give
  // three (plus "="). For example, "f" becomes "Zg" or "Zg==".
  const size_t rest = src.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(uint8_t(src[i])) << 16;
  if (rest == 2) v |= uint32_t(uint8_t(src[i + 1])) << 8;
  out += abc[v >> 18 & 63];
  out += abc[v >> 12 & 63];
  if (rest == 2) {
    out += abc[v >> 6 & 63];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

// Quantum by quantum, with the platform's error offsets.
Error Decode(Alphabet a, std::string_view src, std::string& out) {
  const auto& map = a == Alphabet::UrlRaw ? kUrlMap : kStdMap;
  const bool padded = a == Alphabet::Std;
  std::string dst;
  dst.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool done = false;
    Error garbage;  // after the padding; a bad last character, found next, is reported instead
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) {
          out = std::move(dst);
          return nullptr;
        }
        // One character alone cannot form a byte, and padded input must end on a quantum boundary.
        // The offset counts back the j characters already read.
        if (j == 1 || padded) return Corrupt(si - j);
        dlen = j;
        done = true;
        break;
      }
      const char in = src[si++];
      const uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // A line break does not fill a slot: j is stepped back so the next byte fills the same
        // slot.
        --j;
        continue;
      }
      if (!padded || in != '=') return Corrupt(si - 1);
      // Padding: only after two or three characters of a quantum, then nothing but line breaks.
      if (j < 2) return Corrupt(si - 1);
      // After two characters a second '=' must follow, with line breaks allowed in between. "Zg="
      // runs out first and is reported at the input length.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) garbage = Corrupt(si);
      dlen = j;
      done = true;
      break;
    }
    const uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | dbuf[3];
    const uint8_t b0 = uint8_t(val >> 16), b1 = uint8_t(val >> 8), b2 = uint8_t(val);
    switch (dlen) {
      case 4:
        dst += char(b0);
        dst += char(b1);
        dst += char(b2);
        break;
      case 3:
        // Three characters carry 18 bits, and only 16 of them form bytes. The leftover low bits
        // land in b2 and must be zero, so "Zm9=" is refused.
        if (b2 != 0) return Corrupt(si - 1);
        dst += char(b0);
        dst += char(b1);
        break;
      case 2:
        if (b1 != 0 || b2 != 0) return Corrupt(si - 2);
        dst += char(b0);
        break;
    }
    // The padding-bit check runs before trailing data is reported, so "Zh==x" is named at 2 for
    // its bits, not at 4 for the x.
    if (garbage) return garbage;
    if (done) {
      out = std::move(dst);
      return nullptr;
    }
  }
}

}  // namespace base::b64
