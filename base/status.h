#pragma once
// The platform's reason phrases for HTTP status codes.
#include <string_view>

namespace base {

// The text for `code` ("Not Found" for 404), or "" for a code without one.
std::string_view StatusText(int code);

}  // namespace base
