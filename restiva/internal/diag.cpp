/*
 * Writes one line to standard error, adding a final newline when missing and repeating ::write
 * until all bytes are out or a write fails.
 */
#include "restiva/internal/diag.h"

#include <unistd.h>

#include <string>

namespace restiva::internal {

void DiagLine(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace restiva::internal
