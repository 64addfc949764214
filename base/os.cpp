#include "base/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "No such file" -> "no such file", but an acronym such as "RFS specific error" stays.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

int ErrnoOf(const Error& err) {
  auto* pe = dynamic_cast<const PathError*>(err.get());
  return pe ? pe->Errno() : 0;
}

Error MkdirAll(const std::string& path, mode_t perm) {
  if (path.empty()) return NewPathError("mkdir", path, ENOENT);
  // Every prefix ending before a "/", then the whole path.
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    pos = slash + 1;
    const bool last = slash >= path.size() || path.find_first_not_of('/', slash) == std::string::npos;
    if (cur.empty() || cur.back() == '/') {
      if (last) break;
      continue;
    }
    if (::mkdir(cur.c_str(), perm) != 0) {
      int e = errno;
      if (e != EEXIST) return NewPathError("mkdir", cur, e);
      // A parent that is not a folder makes the next mkdir fail with "not a directory".
      if (last) {
        struct stat st;
        if (::stat(cur.c_str(), &st) != 0) return NewPathError("mkdir", path, EEXIST);
        if (!S_ISDIR(st.st_mode)) return NewPathError("mkdir", path, ENOTDIR);
      }
    }
    if (last) break;
  }
  return nullptr;
}

std::pair<std::string, Error> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", NewPathError("open", path, errno)};
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return {"", NewPathError("read", path, err)};
    }
  }
  ::close(fd);
  return {std::move(out), nullptr};
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace base
