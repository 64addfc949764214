#pragma once
// The framework's own diagnostics: plain lines on standard error, each in one write.
#include <string_view>

namespace restiva::internal {

void DiagLine(std::string_view text);

}  // namespace restiva::internal
