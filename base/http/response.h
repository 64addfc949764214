#pragma once
// Handlers and the blocking response writer they write to. Writers stack: a wrapper (gzip,
// recording, CORS) implements ResponseWriter over another one.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/cookie.h"
#include "base/http/header.h"

namespace base::http {

class Request;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header map sent with the status; changes after WriteHeader have no effect.
  virtual ::base::http::Header& Header() = 0;
  // Sends the status line and the header; later calls are ignored (and reported on stderr).
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes, sending status 200 first when no status was sent. Blocks until the data
  // is buffered or sent; fails once the client is gone or the write time-out passed.
  virtual Error Write(std::string_view data) = 0;
  // Sends what is buffered to the client now.
  virtual Error Flush() { return nullptr; }
  // The writer this one wraps, or null.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // Restarts the server's write time-out from now, for a long response that keeps sending: the
  // time-out then bounds each stall instead of the whole response. Wrappers pass it on.
  virtual void RenewWriteDeadline() {
    if (ResponseWriter* inner = Unwrap()) inner->RenewWriteDeadline();
  }
};

// Thrown by a handler whose answer cannot be completed once it has begun (a relay whose source
// failed midway): the server cuts the connection instead of ending the answer as if it were whole.
// Layers that trap a handler's failures let it through.
struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
std::shared_ptr<Handler> MakeHandler(HandlerFunc f);

// A plain-text error: text + "\n" as "text/plain; charset=utf-8" with "X-Content-Type-Options:
// nosniff" and the status code; any "Content-Length" set before is removed.
void HttpError(ResponseWriter& w, std::string_view text, int code);
// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
std::shared_ptr<Handler> NotFoundHandler();

// Redirects to url (made absolute against the request's path when relative) with code; GET and
// HEAD get an HTML note unless a Content-Type was set.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);
std::shared_ptr<Handler> RedirectHandler(std::string url, int code);

// Serves requests whose path begins with prefix by h, with the prefix cut from the path (and
// from raw_path); any other request gets the plain 404.
std::shared_ptr<Handler> StripPrefix(std::string prefix, std::shared_ptr<Handler> h);

// The current time in the header format "Mon, 02 Jan 2006 15:04:05 GMT" (other instants:
// base::FormatHTTPDate).
std::string HttpDate();

// Escapes < > & ' " for HTML text and attributes.
std::string HtmlEscape(std::string_view s);

// Sets a "Set-Cookie" header on the response; a cookie with an invalid name is dropped.
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace base::http
