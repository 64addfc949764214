#include "base/http/response.h"

#include <cstdio>
#include <ctime>

#include "base/http/request.h"
#include "base/http/url.h"

namespace base::http {
namespace {

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  HandlerFunc f_;
};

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

std::shared_ptr<Handler> MakeHandler(HandlerFunc f) { return std::make_shared<FuncHandler>(std::move(f)); }

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
  }
  return {};
}

void HttpError(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { HttpError(w, "404 page not found", 404); }

std::shared_ptr<Handler> NotFoundHandler() {
  static const std::shared_ptr<Handler> h = MakeHandler(NotFound);
  return h;
}

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string url(target);
  URL u;
  if (!ParseURL(url, u) && u.scheme.empty() && u.host.empty()) {
    std::string oldpath = r.url.path.empty() ? "/" : r.url.path;
    if (url.empty() || url.front() != '/') url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  auto& h = w.Header();
  bool had_ct = h.fields().count("Content-Type") > 0;
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_ct && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_ct && r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + StatusText(code) + "</a>.\n\n");
  }
}

std::shared_ptr<Handler> RedirectHandler(std::string url, int code) {
  return MakeHandler([url = std::move(url), code](ResponseWriter& w, Request& r) { Redirect(w, r, url, code); });
}

std::shared_ptr<Handler> StripPrefix(std::string prefix, std::shared_ptr<Handler> h) {
  if (prefix.empty()) return h;
  return MakeHandler([prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    auto starts = [&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; };
    bool path_ok = starts(r.url.path);
    bool raw_ok = r.url.raw_path.empty() || starts(r.url.raw_path);
    if (!path_ok || !raw_ok) {
      NotFound(w, r);
      return;
    }
    std::string path = r.url.path, raw = r.url.raw_path;
    r.url.path = path.substr(prefix.size());
    if (!raw.empty()) r.url.raw_path = raw.substr(prefix.size());
    h->ServeHTTP(w, r);
    r.url.path = std::move(path);
    r.url.raw_path = std::move(raw);
  });
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string HttpDate() {
  // Formatting once per second is enough for a busy server.
  thread_local std::time_t cached_secs = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != cached_secs) {
    cached = HttpDate(now);
    cached_secs = secs;
  }
  return cached;
}

bool ParseHttpDate(std::string_view text, std::chrono::system_clock::time_point& out) {
  static constexpr const char* kFormats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  std::string s(text);
  for (const char* f : kFormats) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), f, &tm);
    if (end && *end == '\0') {
      out = std::chrono::system_clock::from_time_t(timegm(&tm));
      return true;
    }
  }
  return false;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) w.Header().Add("Set-Cookie", std::move(v));
}

}  // namespace base::http
