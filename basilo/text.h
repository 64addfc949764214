#pragma once
// Text helpers shared by the library's modules.
#include <string_view>

namespace basilo::detail {

// Without white space at both ends, Unicode white space included (U+00A0, U+3000, ...).
std::string_view TrimSpace(std::string_view s);

}  // namespace basilo::detail
