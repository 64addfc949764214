/*
 * Serves files from a directory tree and in-memory strings over HTTP, with conditional requests
 * and single byte ranges. FileServer and ServeFile both reach ServeFileIn, which opens the cleaned
 * name under a root (optionally confined by OpenBeneath), redirects to the canonical directory or
 * file URL, replaces a directory with its index.html or lists it, and hands a regular file to
 * Serve. ServeContent wraps a string for the same Serve. Serve sets Last-Modified, answers 412 or
 * 304 through CheckPreconditions, picks a Content-Type from the extension or the first 512 bytes,
 * honours at most one byte range, and writes the body through the Content interface.
 */
#include "base/http/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <vector>

#include "base/ascii.h"
#include "base/http/mime.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "base/timefmt.h"

namespace base::http {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// None when the header is absent or cannot be judged; otherwise whether the condition holds.
enum class Cond { None, True, False };

// Closes its descriptor on scope exit; ServeFileIn swaps descriptors between two of these, so each
// descriptor is closed exactly once.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void ErrnoError(ResponseWriter& w, int err) {
  // A name too long for the file system names no file either.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return HttpError(w, "404 page not found", 404);
  if (err == EACCES || err == EPERM) return HttpError(w, "403 Forbidden", 403);
  HttpError(w, "500 Internal Server Error", 500);
}

// The query is carried over; new_path is relative, such as "./" or "docs/".
void LocalRedirect(ResponseWriter& w, Request& r, std::string new_path) {
  if (!r.url.raw_query.empty()) new_path += "?" + r.url.raw_query;
  w.Header().Set("Location", new_path);
  w.WriteHeader(301);
}

// Last path element, trailing slashes ignored: "/a/b/" gives b, "/" gives /, "" gives ".".
std::string BaseName(const std::string& p) {
  if (p.empty()) return ".";
  std::string_view s = p;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s == "/") return "/";
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

TimePoint ModTime(const struct stat& st) {
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// HTTP dates carry whole seconds, so every comparison with a header date uses this truncation.
int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool ParseDate(const std::string& text, int64_t& secs) {
  auto t = ParseHTTPDate(text);
  if (!t) return false;
  secs = t->Unix();
  return true;
}

void SetLastModified(ResponseWriter& w, TimePoint modtime) {
  // A zero time point stands for an unknown modification time; no header is sent, and the
  // condition checks treat zero the same way.
  if (modtime.time_since_epoch().count() != 0) {
    w.Header().Set("Last-Modified", FormatHTTPDate(Time::FromUnix(UnixSeconds(modtime))));
  }
}

// A 304 carries no body, so the body's headers are removed; Last-Modified stays only when there is
// no Etag.
void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

Cond CheckIfModifiedSince(Request& r, TimePoint modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ims = r.header.Get("If-Modified-Since");
  int64_t t;
  if (ims.empty() || modtime.time_since_epoch().count() == 0 || !ParseDate(ims, t)) return Cond::None;
  // Not modified when the file's second is at or before the date: a file at 1000 with a header
  // date of 1000 gives False, which the caller answers with 304.
  return UnixSeconds(modtime) <= t ? Cond::False : Cond::True;
}

Cond CheckIfUnmodifiedSince(Request& r, TimePoint modtime) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  int64_t t;
  if (ius.empty() || modtime.time_since_epoch().count() == 0 || !ParseDate(ius, t)) return Cond::None;
  return UnixSeconds(modtime) <= t ? Cond::True : Cond::False;
}

// Entity tags in a list header; weak comparison drops the "W/" prefix.
bool ETagListMatches(const std::string& list, const std::string& etag, bool weak) {
  // In weak mode "W/\"x\"" and "\"x\"" both reduce to "\"x\"" and so compare equal.
  auto strip = [&](std::string_view t) {
    t = TrimBlanks(t);
    if (weak && t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  if (etag.empty()) return false;
  std::string_view mine = strip(etag);
  // Strong comparison never matches when our own tag is weak.
  if (!weak && mine.substr(0, 2) == "W/") return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view one = strip(rest.substr(0, comma));
    // In strong mode a listed weak tag never matches: with etag "\"x\"" and list "W/\"x\", \"y\"",
    // weak mode matches the first entry, strong mode none.
    if (!one.empty() && one == mine && (weak || one.substr(0, 2) != "W/")) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

Cond CheckIfMatch(ResponseWriter& w, Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::None;
  // A value made only of '*' and blanks matches whatever the current representation is.
  if (im.find('*') != std::string::npos && im.find_first_not_of(" \t*") == std::string::npos) return Cond::True;
  return ETagListMatches(im, w.Header().Get("Etag"), false) ? Cond::True : Cond::False;
}

Cond CheckIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  // A value made only of '*' and blanks counts as matching any representation, so the condition
  // fails.
  if (inm.find_first_not_of(" \t*") == std::string::npos) return Cond::False;
  return ETagListMatches(inm, w.Header().Get("Etag"), true) ? Cond::False : Cond::True;
}

Cond CheckIfRange(ResponseWriter& w, Request& r, TimePoint modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  // A value starting with a quote or W/ is an entity tag compared strongly, so a weak tag never
  // validates a range; any other value is a date that must equal the modification second exactly.
  if (ir.front() == '"' || ir.substr(0, 2) == "W/") {
    return ETagListMatches(ir, w.Header().Get("Etag"), false) ? Cond::True : Cond::False;
  }
  int64_t t;
  // An unknown modification time or an unparsable date gives False, so the whole content is sent.
  if (modtime.time_since_epoch().count() == 0 || !ParseDate(ir, t)) return Cond::False;
  return t == UnixSeconds(modtime) ? Cond::True : Cond::False;
}

// True when the request is answered here (412 or 304); range gets the Range header to honour.
bool CheckPreconditions(ResponseWriter& w, Request& r, TimePoint modtime, std::string& range) {
  // If-Match is consulted first and If-Unmodified-Since only when it is absent; If-None-Match
  // likewise takes precedence over If-Modified-Since below.
  Cond ch = CheckIfMatch(w, r);
  if (ch == Cond::None) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::False:
      // For methods other than GET and HEAD, a matching If-None-Match is a failed precondition
      // rather than a 304.
      if (r.method == "GET" || r.method == "HEAD") WriteNotModified(w);
      else w.WriteHeader(412);
      return true;
    case Cond::None:
      if (CheckIfModifiedSince(r, modtime) == Cond::False) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range = r.header.Get("Range");
  // A failed If-Range drops the range, so the full content goes out with 200.
  if (!range.empty() && CheckIfRange(w, r, modtime) == Cond::False) range.clear();
  return false;
}

struct Range {
  int64_t start, length;
};

bool ParseInt64(std::string_view s, int64_t& out) {
  // Eighteen digits at most keep out * 10 + digit below the int64 limit; signs, blanks and empty
  // text are rejected.
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The byte ranges of a Range header; the error text of a bad one.
std::string ParseRange(std::string_view s, int64_t size, std::vector<Range>& out) {
  out.clear();
  if (s.empty()) return {};
  if (s.substr(0, 6) != "bytes=") return "invalid range";
  s.remove_prefix(6);
  // Set when a range starts past the end; it becomes an error only if no range at all overlaps.
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimBlanks(s.substr(0, comma));
    // Empty pieces, as in "bytes=0-1,,5-6", are skipped.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return "invalid range";
      std::string_view start = TrimBlanks(ra.substr(0, dash)), end = TrimBlanks(ra.substr(dash + 1));
      Range r{};
      int64_t i;
      if (start.empty()) {
        if (end.empty() || !ParseInt64(end, i)) return "invalid range";
        if (i == 0) {  // the last zero bytes: nothing to send
          no_overlap = true;
          goto next;
        }
        // Suffix form "-N" means the last N bytes, capped at size: with size 100, "-30" gives
        // start 70, length 30, and "-500" gives start 0, length 100.
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
      } else {
        if (!ParseInt64(start, i)) return "invalid range";
        if (i >= size) {
          no_overlap = true;
          goto next;
        }
        r.start = i;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          if (!ParseInt64(end, i) || r.start > i) return "invalid range";
          // An end past the last byte is clamped: with size 100, "90-200" gives start 90, length
          // 10. An end before the start is malformed.
          if (i >= size) i = size - 1;
          r.length = i - r.start + 1;
        }
      }
      out.push_back(r);
    }
  next:
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return "invalid range: failed to overlap";
  return {};
}

// Content that can be read from any offset: a file or a buffer.
struct Content {
  virtual ~Content() = default;
  virtual int64_t Size() const = 0;
  // Fills buf from offset; returns bytes read, -1 on error.
  virtual ssize_t ReadAt(char* buf, size_t n, int64_t off) = 0;
  // Writes length bytes from offset as the body.
  virtual Error Send(ResponseWriter& w, int64_t off, int64_t length) = 0;
};

struct FileContent : Content {
  int fd;
  int64_t size;
  FileContent(int f, int64_t s) : fd(f), size(s) {}
  int64_t Size() const override { return size; }
  // pread reads at the given offset without moving the descriptor's position.
  ssize_t ReadAt(char* buf, size_t n, int64_t off) override { return ::pread(fd, buf, n, off); }
  Error Send(ResponseWriter& w, int64_t off, int64_t length) override { return w.SendFile(fd, off, length); }
};

struct MemContent : Content {
  // Holds a reference, so the string must outlive this object, as it does in ServeContent.
  const std::string& data;
  explicit MemContent(const std::string& d) : data(d) {}
  int64_t Size() const override { return static_cast<int64_t>(data.size()); }
  ssize_t ReadAt(char* buf, size_t n, int64_t off) override {
    if (off >= Size()) return 0;
    size_t k = std::min(n, data.size() - static_cast<size_t>(off));
    std::memcpy(buf, data.data() + off, k);
    return static_cast<ssize_t>(k);
  }
  Error Send(ResponseWriter& w, int64_t off, int64_t length) override {
    // Pieces of 256 KiB; the last one is shorter because its count is min(length, kPiece).
    constexpr int64_t kPiece = 256 << 10;
    for (; length > 0; off += kPiece, length -= kPiece) {
      // A download that keeps flowing is not cut by the write time-out, however long it is.
      w.RenewWriteDeadline();
      if (Error e = w.Write(std::string_view(data).substr(static_cast<size_t>(off), static_cast<size_t>(std::min(length, kPiece))))) return e;
    }
    return nullptr;
  }
};

void Serve(ResponseWriter& w, Request& r, const std::string& name, TimePoint modtime, Content& content) {
  SetLastModified(w, modtime);
  std::string range_header;
  if (CheckPreconditions(w, r, modtime, range_header)) return;
  auto& h = w.Header();
  // A Content-Type set by the caller is kept; otherwise the extension decides, then sniffing.
  if (!h.fields().count("Content-Type")) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    std::string ctype;
    // A dot counts only in the last path element, so "a.d/file" has no extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ctype = TypeByExtension(name.substr(dot));
    if (ctype.empty()) {
      char buf[512];
      ssize_t n = content.ReadAt(buf, sizeof buf, 0);
      // A failed read (-1) sniffs an empty buffer.
      ctype = DetectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    }
    h.Set("Content-Type", ctype);
  }
  int64_t size = content.Size();
  int64_t send_start = 0, send_size = size;
  int code = 200;
  std::vector<Range> ranges;
  std::string rerr = ParseRange(range_header, size, ranges);
  if (!rerr.empty()) {
    // Empty content has no byte to overlap, so an unsatisfiable range there is ignored and the
    // empty body goes out with 200.
    if (rerr == "invalid range: failed to overlap" && size == 0) {
      ranges.clear();
    } else {
      if (rerr == "invalid range: failed to overlap") h.Set("Content-Range", "bytes */" + std::to_string(size));
      return HttpError(w, rerr, 416);
    }
  }
  int64_t sum = 0;
  for (const Range& ra : ranges) sum += ra.length;
  // Several ranges are answered with the whole content, which the standard allows.
  if (sum > size || ranges.size() > 1) ranges.clear();
  if (ranges.size() == 1) {
    send_start = ranges[0].start;
    send_size = ranges[0].length;
    code = 206;
    // Start 90, length 10, size 100 gives "bytes 90-99/100".
    h.Set("Content-Range", "bytes " + std::to_string(send_start) + "-" + std::to_string(send_start + send_size - 1) +
                               "/" + std::to_string(size));
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  // HEAD gets the same headers, Content-Length included, but no body.
  if (r.method == "HEAD") return;
  // A failure ends the body short of its length, and so the connection.
  content.Send(w, send_start, send_size);
}

void DirList(ResponseWriter& w, int fd) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is passed and fd stays
  // owned by its Fd.
  DIR* dir = ::fdopendir(::dup(fd));
  if (!dir) {
    std::cerr << "http: error reading directory: " << std::strerror(errno) << "\n";
    return HttpError(w, "Error reading directory", 500);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    bool is_dir = e->d_type == DT_DIR;
    // d_type can be unknown, and fstatat follows a link, so a link to a directory is listed with a
    // slash.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    names.push_back(is_dir ? n + "/" : n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Sorted by the entry's name, a folder's slash not counting.
    std::string_view x = a, y = b;
    if (x.back() == '/') x.remove_suffix(1);
    if (y.back() == '/') y.remove_suffix(1);
    return x < y;
  });
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    URL u;
    u.path = n;
    // The href is the name rendered by URL::String as a relative path; the visible text is
    // HTML-escaped.
    out += "<a href=\"" + u.String() + "\">" + HtmlEscape(n) + "</a>\n";
  }
  out += "</pre>\n";
  w.Write(out);
}

// Opens name inside root, no symbolic link leading out of it: the kernel's resolution
// confined to root, or where the kernel lacks it, the resolved path checked against root's.
int OpenBeneath(const std::string& root, const std::string& rel, int& err) {
  // O_PATH opens root only as a base for resolution; it is closed when dir leaves scope.
  Fd dir{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    err = errno;
    return -1;
  }
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty relative name opens root itself.
  int fd = static_cast<int>(::syscall(SYS_openat2, dir.fd, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
  // Only ENOSYS and EPERM fall back to the realpath check below; any other outcome of openat2 is
  // final.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
    // Escaping the root reads as a name that is not there.
    err = fd >= 0 ? 0 : errno == EXDEV ? ENOENT : errno;
    return fd;
  }
  char real_root[PATH_MAX], real[PATH_MAX];
  std::string full = root + "/" + rel;
  // realpath resolves every link, so the comparison below sees where the name really leads.
  if (!::realpath(root.c_str(), real_root) || !::realpath(full.c_str(), real)) {
    err = errno;
    return -1;
  }
  std::string_view r = real_root, p = real;
  // The prefix must end at a path boundary: root /srv/www accepts /srv/www/a but not /srv/wwwx. A
  // root of / accepts every path.
  if (r != "/" && (!p.starts_with(r) || (p.size() > r.size() && p[r.size()] != '/'))) {
    err = ENOENT;
    return -1;
  }
  fd = ::open(real, O_RDONLY | O_CLOEXEC);
  err = fd < 0 ? errno : 0;
  return fd;
}

// Opens root joined with the clean form of name; errno on failure.
int OpenIn(const std::string& root, const std::string& name, int& err, bool beneath = false) {
  // A NUL would cut the C string short, so such a name is treated as absent.
  if (name.find('\0') != std::string::npos) {
    err = ENOENT;
    return -1;
  }
  // Cleaning is done on a rooted path; clean.substr(1) drops that leading slash for OpenBeneath.
  std::string clean = CleanPath("/" + name);
  if (beneath) return OpenBeneath(root.empty() ? "." : root, clean.substr(1), err);
  std::string full = (root.empty() ? "." : root) + clean;
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  err = fd < 0 ? errno : 0;
  return fd;
}

void ServeFileIn(ResponseWriter& w, Request& r, const std::string& root, const std::string& name, bool redirect,
                 const FileServerOptions& opts = {}) {
  static const std::string kIndex = "/index.html";
  const std::string& upath = r.url.path;
  // A URL ending in /index.html is redirected to its directory, so each index page has one URL.
  if (upath.size() >= kIndex.size() && upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    return LocalRedirect(w, r, "./");
  }
  int err;
  Fd f{OpenIn(root, name, err, opts.beneath)};
  if (f.fd < 0) return ErrnoError(w, err);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return ErrnoError(w, errno);
  bool is_dir = S_ISDIR(st.st_mode);
  if (redirect) {
    if (is_dir) {
      // Directory URLs end in a slash and file URLs don't; the relative target changes only the
      // last element: /docs becomes docs/ and /a.txt/ becomes ../a.txt.
      if (upath.empty() || upath.back() != '/') return LocalRedirect(w, r, BaseName(upath) + "/");
    } else if (!upath.empty() && upath.back() == '/') {
      return LocalRedirect(w, r, "../" + BaseName(upath));
    }
  }
  std::string served_name = BaseName(name);
  if (is_dir) {
    // Even when redirect is off, a directory is served only under a URL ending in a slash.
    if (upath.empty() || upath.back() != '/') return LocalRedirect(w, r, BaseName(upath) + "/");
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += kIndex;
    int ierr;
    Fd ff{OpenIn(root, index, ierr, opts.beneath)};
    struct stat ist {};
    if (ff.fd >= 0 && ::fstat(ff.fd, &ist) == 0) {
      // f now owns the index descriptor and ff closes the directory's; when the index cannot be
      // opened, the directory stays.
      std::swap(f.fd, ff.fd);
      st = ist;
      is_dir = S_ISDIR(st.st_mode);
      served_name = "index.html";
    }
  }
  if (is_dir) {
    // With listings off, a directory reads as missing: 404.
    if (!opts.listings) return ErrnoError(w, ENOENT);
    // A listing honours only If-Modified-Since.
    if (CheckIfModifiedSince(r, ModTime(st)) == Cond::False) return WriteNotModified(w);
    SetLastModified(w, ModTime(st));
    return DirList(w, f.fd);
  }
  FileContent content(f.fd, static_cast<int64_t>(st.st_size));
  Serve(w, r, served_name, ModTime(st), content);
}

}  // namespace

// True only when some element, split on '/' or '\\', is exactly "..": "a/../b" and "..\\x" are,
// "a..b" is not. The loop runs until i passes the size, so a trailing empty element is checked
// too.
bool ContainsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = v.size();
    if (v.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::shared_ptr<Handler> FileServer(std::string root, FileServerOptions opts) {
  return MakeHandler([root = std::move(root), opts](ResponseWriter& w, Request& r) {
    if (r.url.path.empty() || r.url.path.front() != '/') r.url.path = "/" + r.url.path;
    // Redirect is on here, so directory and file URLs are brought to their canonical form.
    ServeFileIn(w, r, root, CleanPath(r.url.path), true, opts);
  });
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& name) {
  // The request path is not cleaned on this route, so a ".." element in it is rejected outright.
  if (ContainsDotDot(r.url.path)) return HttpError(w, "invalid URL path", 400);
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  // The directory keeps its slash only when it is "/" itself: "/srv/a.txt" splits into "/srv" and
  // "a.txt", "/a.txt" into "/" and "a.txt", and a bare "a.txt" has an empty directory, opened as
  // ".".
  if (!dir.empty() && dir.size() > 1) dir.pop_back();
  ServeFileIn(w, r, dir, "/" + file, false);
}

void ServeContent(ResponseWriter& w, Request& r, const std::string& name, TimePoint modtime,
                  const std::string& content) {
  // c refers to content, which outlives the call to Serve.
  MemContent c(content);
  Serve(w, r, name, modtime, c);
}

}  // namespace base::http
