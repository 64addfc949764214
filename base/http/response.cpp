/*
 * Provides the helpers shared by the server and handlers: function handlers, plain-text errors,
 * 404, redirects, prefix stripping, the Date header and cookies. It also holds the default
 * SendFile, which copies a file through Write. Redirect makes a relative target absolute against
 * the request's path and cleans it before writing Location. StripPrefix wraps another handler,
 * cutting the prefix for both Prepare and ServeHTTP and restoring the paths afterward.
 */
#include "base/http/response.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/http/request.h"
#include "base/http/url.h"
#include "base/status.h"
#include "base/timefmt.h"

namespace base::http {
namespace {

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  HandlerFunc f_;
};

}  // namespace

Error ResponseWriter::SendFile(int fd, int64_t offset, int64_t length) {
  // The buffer is length capped at 256 KiB: a 1 MiB file takes four reads. A zero or negative
  // length gives an empty buffer and no loop.
  std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(length, 0, 256 << 10)));
  while (length > 0) {
    // A download that keeps flowing is not cut by the write time-out, however long it is.
    RenewWriteDeadline();
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size()))), offset);
    // A read stopped by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewError(std::string("read: ") + std::strerror(errno));
    if (n == 0) return NewError("unexpected EOF");  // the file is shorter than it was
    if (Error e = Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return e;
    offset += n;
    length -= n;
  }
  return nullptr;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

// The default plan leaves the request unanswered and reads ahead up to the server's bound.
BodyPlan Handler::Prepare(ResponseWriter&, Request&) { return {}; }

std::shared_ptr<Handler> MakeHandler(HandlerFunc f) { return std::make_shared<FuncHandler>(std::move(f)); }

void HttpError(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  // A Content-Length set before would not match this body.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void Unavailable(ResponseWriter& w, std::string_view why) {
  w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
  HttpError(w, "503 Service Unavailable: " + std::string(why), 503);
}

void NotFound(ResponseWriter& w, Request&) { HttpError(w, "404 page not found", 404); }

std::shared_ptr<Handler> NotFoundHandler() {
  static const std::shared_ptr<Handler> h = MakeHandler(NotFound);
  return h;
}

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string url(target);
  URL u;
  // Only a target that parses and has neither scheme nor host is rewritten; any other is sent as
  // given.
  if (!ParseURL(url, u) && u.scheme.empty() && u.host.empty()) {
    std::string oldpath = r.url.path.empty() ? "/" : r.url.path;
    // A relative target replaces the last segment: request "/a/b" with target "c" gives "/a/c".
    if (url.empty() || url.front() != '/') url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    // CleanPath drops a trailing slash, so it is put back: "d/" stays "d/".
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  auto& h = w.Header();
  // Taken before Location is set, so only a Content-Type the caller set stops the HTML note.
  bool had_ct = h.fields().count("Content-Type") > 0;
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_ct && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  // HEAD gets the Content-Type but no body.
  if (!had_ct && r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + std::string(base::StatusText(code)) + "</a>.\n\n");
  }
}

std::shared_ptr<Handler> RedirectHandler(std::string url, int code) {
  return MakeHandler([url = std::move(url), code](ResponseWriter& w, Request& r) { Redirect(w, r, url, code); });
}

namespace {

class PrefixStripper : public Handler {
 public:
  PrefixStripper(std::string prefix, std::shared_ptr<Handler> h) : prefix_(std::move(prefix)), h_(std::move(h)) {}

  BodyPlan Prepare(ResponseWriter& w, Request& r) override {
    BodyPlan plan;
    // The inner Prepare runs only when the prefix matches; otherwise an empty plan leaves
    // ServeHTTP to send the 404.
    if (Stripped(r, [&] { plan = h_->Prepare(w, r); })) return plan;
    return {};  // ServeHTTP answers
  }
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (!Stripped(r, [&] { h_->ServeHTTP(w, r); })) NotFound(w, r);
  }

 private:
  // Runs f with the prefix cut from the request's paths; false when they lack it.
  template <class F>
  bool Stripped(Request& r, F f) {
    auto starts = [&](const std::string& s) { return s.compare(0, prefix_.size(), prefix_) == 0; };
    // raw_path, when set, must begin with the prefix as well.
    if (!starts(r.url.path) || (!r.url.raw_path.empty() && !starts(r.url.raw_path))) return false;
    std::string path = r.url.path, raw = r.url.raw_path;
    r.url.path = path.substr(prefix_.size());
    if (!raw.empty()) r.url.raw_path = raw.substr(prefix_.size());
    f();
    // The paths are restored so that layers outside see the request unchanged.
    r.url.path = std::move(path);
    r.url.raw_path = std::move(raw);
    return true;
  }

  std::string prefix_;
  std::shared_ptr<Handler> h_;
};

}  // namespace

std::shared_ptr<Handler> StripPrefix(std::string prefix, std::shared_ptr<Handler> h) {
  // An empty prefix returns h itself, with no wrapper.
  if (prefix.empty()) return h;
  return std::make_shared<PrefixStripper>(std::move(prefix), std::move(h));
}

std::string HttpDate() {
  // Formatting once per second is enough for a busy server.
  thread_local std::time_t cached_secs = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != cached_secs) {
    cached = FormatHTTPDate(Time::From(now));
    cached_secs = secs;
  }
  return cached;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  // An empty String() drops the cookie.
  if (!v.empty()) w.Header().Add("Set-Cookie", std::move(v));
}

}  // namespace base::http
