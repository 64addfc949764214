#pragma once
// For tests: redirects a file descriptor (standard error unless told otherwise) into a
// temporary file for a scope. The file is unlinked as soon as it is made, so nothing is left
// behind, not even by a test that crashes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace base::testing {

class Capture {
 public:
  explicit Capture(int fd = STDERR_FILENO) : target_(fd) {
    std::fflush(nullptr);
    std::string path = (std::filesystem::temp_directory_path() / "capture_XXXXXX").string();
    file_ = ::mkstemp(path.data());
    if (file_ < 0) return;
    ::unlink(path.c_str());
    saved_ = ::dup(target_);
    ::dup2(file_, target_);
  }
  ~Capture() {
    Restore();
    if (file_ >= 0) ::close(file_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Ends the redirection (once) and returns everything written meanwhile.
  std::string Text() {
    Restore();
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }

  int target_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace base::testing
