#pragma once
// Handlers and the blocking response writer they write to. Writers stack: a wrapper (gzip,
// recording, CORS) implements ResponseWriter over another one.
#include <chrono>
#include <cstdint>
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
  // Writes length bytes of the open file fd from offset as body bytes, as Write would. The
  // server's own writer keeps a descriptor of its own and sends the file after the handler
  // returns, as the client reads, so the handler's thread is not held; fd stays the caller's.
  // The default reads the file in pieces and writes them, renewing the write time-out for each:
  // a wrapper that transforms the bytes needs nothing more, one that passes them on unchanged
  // passes this on too.
  virtual Error SendFile(int fd, int64_t offset, int64_t length);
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

// What is left of a request body its handler did not read is dropped, to serve the next request
// on the connection, when it is at most this many bytes; past it the connection ends after the
// answer.
inline constexpr int64_t kMaxDiscard = 256 << 10;

// What a handler's head stage decided about a request's body.
struct BodyPlan {
  static constexpr uint64_t kServerBound = UINT64_MAX;
  // The whole body, up to the server's max_body_bytes.
  static constexpr uint64_t kWhole = UINT64_MAX - 1;
  // The head stage answered the request (as does writing a response there).
  bool answered = false;
  // A body of at most this many bytes (declared, or chunked up to that) is read on the event
  // loop, holding no thread, before ServeHTTP runs; a longer one reaches the handler as it reads.
  // kServerBound: the server's own bound (buffered_body_bytes); never more than the server's
  // max_body_bytes. Of a body read ahead, at most buffered_body_bytes stay in memory, and only
  // while the server's budget has room; the rest goes on into the spool. One whose caller leaves
  // before it is all in is dropped then: ServeHTTP still runs, and its first read fails.
  uint64_t pre_read = kServerBound;
  // A longer body of known length has its first pre_read bytes read ahead all the same, as a
  // chunked one does, and the handler reads on from there: for a parser that takes no more.
  bool prefix = false;
  // The body read ahead goes to a file of its own from its first byte (the server's spool folder,
  // counted against max_upload_spool_bytes, as are its form's files), never to memory, and what
  // the handler reads of it is not charged to the server's budget: for a handler that moves the
  // body to disk as it reads. A body the spool cannot take still reaches ServeHTTP, whose read
  // of it fails, so the handler answers in its own form.
  bool to_file = false;
  // What the handler holds for each byte it reads of the body until the request ends, charged to
  // the server's budget as it reads (a read past the budget fails): a parser that builds values
  // of the body, and an answer that may repeat them, hold several times its bytes.
  uint32_t held_per_byte = 1;
};

class Handler {
 public:
  virtual ~Handler() = default;

  // The head stage of a request whose body is still to come: the server calls it before it reads
  // any of the body, on a thread that may block, with the request's head (its body is not there
  // yet: r.Body() reads nothing). A Prepare that answers (WriteHeader or Write, or a plan that
  // says so) ends the request:
  // ServeHTTP is not called, the body is never read, a client that waits for "100 Continue" gets
  // the answer instead, and the connection closes unless what is left of the body is small enough
  // to drop. Otherwise the server reads the body ahead as the plan says and calls ServeHTTP with
  // the same request and writer: headers set here stay set, and values set with SetValue live
  // until the request ends: once ServeHTTP has returned, or this has answered, and before the
  // client has the end of the answer.
  // A request without a body, or one a handler passes on itself, comes to ServeHTTP without
  // Prepare: ServeHTTP must not rely on it, a value Prepare set tells it that it ran. Wrapping
  // handlers pass Prepare on to the handler they wrap. The default reads ahead the server's bound.
  virtual BodyPlan Prepare(ResponseWriter& w, Request& r);
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
std::shared_ptr<Handler> MakeHandler(HandlerFunc f);

// A plain-text error: text + "\n" as "text/plain; charset=utf-8" with "X-Content-Type-Options:
// nosniff" and the status code; any "Content-Length" set before is removed.
void HttpError(ResponseWriter& w, std::string_view text, int code);
// How long a client refused for want of room is told to wait before it tries again.
inline constexpr int kRetryAfterSeconds = 5;
// The server's answer when it has no room for a request: 503 with "Retry-After" and the plain
// text "503 Service Unavailable: " followed by why.
void Unavailable(ResponseWriter& w, std::string_view why);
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
