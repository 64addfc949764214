#pragma once
// The HTTP client over libcurl: connection reuse across calls, TLS peer verification always on,
// a deadline per request, deadlines for connecting, for the answer's head and between body
// pieces, a call that ends once its caller's context is cancelled, bodies from memory or a
// stream, and responses read whole (bounded) or streamed.
// Error texts name the method and the URL without its query: `Get "http://h/p": <reason>`.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/context.h"
#include "base/http/header.h"
#include "base/http/io.h"
#include "base/http/url.h"

namespace base::http {

class ResponseWriter;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  // The "Host" header to send instead of the URL's host (as the platform's Request.Host).
  std::string host;
  // Verify the peer's certificate against this name (and send it as SNI) while connecting to the
  // URL's address; for reaching a peer by IP address while verifying it by name.
  std::string tls_server_name;
  std::string body;
  // A streamed body instead of body; content_length -1 sends it chunked.
  Reader* body_reader = nullptr;
  int64_t content_length = -1;
  // The call (response body included) must end by then; none: the client's time-out.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The call ends, failing with "context canceled", once this is cancelled (its caller has gone).
  // Must outlive the call.
  Context* ctx = nullptr;

  ClientRequest() = default;
  ClientRequest(std::string m, std::string u, std::string b = {})
      : method(std::move(m)), url(std::move(u)), body(std::move(b)) {}
  // Form values as an urlencoded body, with its Content-Type.
  void SetForm(const Values& v);
};

struct ClientResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::string proto;        // "HTTP/1.1"
  Header header;
  std::string body;
  int64_t content_length = -1;
};

struct ClientOptions {
  // Whole-call time-out when a request has no deadline; 0: none.
  std::chrono::milliseconds timeout{0};
  // Connecting, the TLS handshake included, must end within this; 0: libcurl's own bound.
  std::chrono::milliseconds connect_timeout{0};
  // The answer's head must arrive within this after the last byte of the request went out (the
  // call's start for a body from memory); interim answers (1xx) do not count as it; 0: none.
  std::chrono::milliseconds header_timeout{0};
  // Once the head is in, each piece of the body must follow the one before (or the head) within
  // this, so a long answer that keeps coming is never cut by it; 0: none.
  std::chrono::milliseconds idle_timeout{0};
  // An answer read whole (Do) longer than this fails with "answer too large" and is not read
  // further; far above any real answer of a peer, so only a broken or hostile one meets it.
  // Streamed answers (Stream, Relay) are bounded by their deadlines instead. 0: no bound.
  size_t max_body_bytes = size_t{32} << 20;
  // Extra CA bundle (PEM) to trust besides the system's; for tests.
  std::string ca_file;
  // Follow redirects (up to 10), as the platform's client does.
  bool follow_redirects = true;
  // Use proxies named by the environment (http_proxy, https_proxy, no_proxy).
  bool proxy_from_environment = true;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole response.
  Error Do(const ClientRequest& req, ClientResponse& resp);

  // Streams the response: on_header runs once the status and header are in (return false to
  // stop), on_data for each piece of the body (return false to stop; the call then fails with
  // "aborted by callback" unless on_header stopped it). An interim answer (1xx) and a redirect
  // that is followed do not count as the head.
  Error Stream(const ClientRequest& req, const std::function<bool(const ClientResponse&)>& on_header,
               const std::function<bool(std::string_view)>& on_data);

  // Streams the response into w: status and header (hop-by-hop fields left out) once the head is
  // in, then the body, flushed as it arrives when its length is not declared. A failure before
  // the head came leaves w untouched; *wrote tells whether w got the head.
  Error Relay(const ClientRequest& req, ResponseWriter& w, bool* wrote = nullptr);

  const ClientOptions& options() const { return opts_; }

 private:
  struct Impl;
  ClientOptions opts_;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client: no time-out of its own, shared connections.
Client& DefaultClient();

// A call's failure in the client's words: `Get "http://h/p": <reason>`, the URL without its
// query (which may carry a token).
std::string FailureText(const ClientRequest& req, std::string_view reason);

// Header fields that belong to one connection and are not passed on by relays.
bool IsHopByHopHeader(std::string_view canonical_key);
// Removes those fields and the ones that "Connection" names.
void RemoveHopByHopHeaders(Header& h);

}  // namespace base::http
