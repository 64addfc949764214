#pragma once
// Base64 in the three forms the system uses: standard with "=" padding, standard without
// padding, URL-safe without padding. Decoding is strict: characters outside the alphabet,
// wrong padding or length, and non-zero bits after the last byte are refused with the
// platform's text, "illegal base64 data at input byte N". Line breaks (CR, LF) are skipped,
// as the platform's decoder does.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::b64 {

enum class Alphabet { Std, StdRaw, UrlRaw };

std::string Encode(Alphabet a, std::string_view bytes);
// On failure `out` is left unchanged.
Error Decode(Alphabet a, std::string_view text, std::string& out);

inline std::string StdEncode(std::string_view b) { return Encode(Alphabet::Std, b); }
inline std::string RawStdEncode(std::string_view b) { return Encode(Alphabet::StdRaw, b); }
inline std::string RawUrlEncode(std::string_view b) { return Encode(Alphabet::UrlRaw, b); }
inline Error StdDecode(std::string_view t, std::string& out) { return Decode(Alphabet::Std, t, out); }
inline Error RawStdDecode(std::string_view t, std::string& out) { return Decode(Alphabet::StdRaw, t, out); }
inline Error RawUrlDecode(std::string_view t, std::string& out) { return Decode(Alphabet::UrlRaw, t, out); }

}  // namespace base::b64
