#pragma once
// Unicode case handling for the framework's text checks and names; malformed bytes are kept
// as they are and compare as U+FFFD.
#include <string>
#include <string_view>

namespace restiva::internal::utf8 {

// Unicode simple lower-case mapping of every code point.
std::string ToLower(std::string_view s);
// Equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace restiva::internal::utf8
