/*
 * Sends HTTP requests through libcurl. Each call borrows an easy handle paired with its own multi
 * handle from a pool and drives it in a polling loop that checks the head and idle deadlines and
 * wakes when the caller's context is cancelled. A Call record carries the request, the response
 * being filled and the caller's callbacks into libcurl's callbacks. OnHeaderLine builds status and
 * fields, HeaderReady settles the head once (length, size bound, on_header), OnBody stores or
 * forwards each piece, and OnRead pulls a streamed request body. Do, Stream and Relay all end in
 * Perform, which sets the options, runs the transfer and turns libcurl codes into texts built by
 * FailureText. Connections, DNS results and TLS sessions are shared by all calls of one Client
 * through a share handle guarded by one mutex per data kind.
 */
#include "base/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/http/response.h"
#include "base/status.h"

namespace base::http {
namespace {

// libcurl's global setup runs at most once per process, before the first share handle is created.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// Per-call state that every libcurl callback reaches through its userdata pointer. It lives on the
// stack of Do or Stream for the whole of Perform and owns none of what it points to.
struct Call {
  const ClientOptions* opts = nullptr;
  const ClientRequest* req = nullptr;
  ClientResponse* resp = nullptr;
  // Both callback pointers stay null in Do, which is what makes OnBody collect the body into
  // resp->body under the size bound.
  const std::function<bool(const ClientResponse&)>* on_header = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  // Set by the first HeaderReady. It switches Run from the head deadline to the idle deadline and
  // turns later HeaderReady calls into no-ops.
  bool header_done = false;
  bool stopped_by_header = false;
  bool stopped_by_data = false;
  // Set either at the head, from a declared length over the bound, or while appending a piece that
  // would pass it.
  bool too_large = false;
  size_t body_off = 0;  // how much of req->body was sent
  // A failure of body_reader, kept so Perform reports the reader's own text instead of libcurl's
  // abort code.
  Error read_err;
  // The last sign of life the deadlines run from: the request's last piece sent, then the head
  // (a final one, or a redirect that is followed), then each piece of the body.
  Clock::time_point last_activity = Clock::now();
};

bool HeaderReady(Call* call);

// Parses "HTTP/1.1 404 Not Found" or a header line into the response.
size_t OnHeaderLine(char* data, size_t size, size_t nitems, void* userp) {
  // libcurl calls this once per head line, the blank line included; returning anything but n (here
  // 0) aborts the transfer.
  auto* call = static_cast<Call*>(userp);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ClientResponse& r = *call->resp;
  if (line.empty()) {
    // The end of a head: the answer's own unless it is interim or a redirect that is followed.
    // An interim answer is no sign that the answer comes: the head's deadline runs on.
    if (r.status < 200) return n;
    // A redirect counts as followed only when following is on, the status is 3xx but not 304, and
    // a Location is present. For example, a 302 with Location makes libcurl fetch again, and its
    // new status line clears these fields.
    const bool followed = call->opts->follow_redirects && r.status >= 300 && r.status < 400 && r.status != 304 &&
                          r.header.Has("Location");
    // Also reset for a followed redirect, so the next hop gets a full head deadline of its own.
    call->last_activity = Clock::now();
    // Returning 0 aborts the transfer; HeaderReady has already set too_large or stopped_by_header
    // for Perform to read.
    if (!followed && !HeaderReady(call)) return 0;
    return n;
  }
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer or a redirect came before; start over.
    r.header.Clear();
    size_t sp = line.find(' ');
    r.proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    r.status = 0;
    // The first three characters give the code: "404 Not Found" yields 4*100 + 0*10 + 4 = 404.
    for (char c : rest.substr(0, 3)) r.status = r.status * 10 + (c - '0');
    r.status_text = std::string(rest);
    // An HTTP/2 status line carries no reason phrase. "HTTP/2 200" leaves rest as "200", so the
    // known phrase is added to make "200 OK".
    if (r.status_text.size() == 3) {
      std::string_view reason = base::StatusText(r.status);
      if (!reason.empty()) r.status_text += " " + std::string(reason);
    }
    // Gives HTTP/2 the same major.minor form that "HTTP/1.1" already has.
    if (r.proto == "HTTP/2") r.proto = "HTTP/2.0";
    return n;
  }
  size_t colon = line.find(':');
  // A line without a colon, or with an empty name, is skipped rather than failing the call.
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string key = CanonicalHeaderKey(line.substr(0, colon));
  std::string_view v = TrimBlanks(line.substr(colon + 1));
  // Repeated fields land under one canonical key, with their values appended in arrival order.
  r.header.fields()[key].emplace_back(v);
  return n;
}

// Called at the end of the final head, before the first body piece, and once more after a
// successful transfer. Returning false makes the calling callback abort the transfer.
bool HeaderReady(Call* call) {
  if (call->header_done) return true;
  call->header_done = true;
  ClientResponse& r = *call->resp;
  std::string cl = r.header.Get("Content-Length");
  r.content_length = -1;
  // Only all-digit values of at most 18 digits are parsed, so stoll cannot overflow int64. Empty,
  // signed or malformed values leave -1, meaning undeclared.
  if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19) {
    r.content_length = std::stoll(cl);
  }
  const size_t bound = call->opts->max_body_bytes;
  // Refusing at the head applies only to an answer read whole (no on_data), with a nonzero bound,
  // not a HEAD, and a positive declared length. For example, with a bound of 1000 and
  // Content-Length 1001 no body byte is read.
  if (!call->on_data && bound > 0 && call->req->method != "HEAD" && r.content_length > 0 && static_cast<uint64_t>(r.content_length) > bound) {
    call->too_large = true;
    return false;
  }
  // Stream passes a pointer to a std::function that may itself be empty (on_header given as
  // nullptr), so both are checked.
  if (call->on_header && *call->on_header && !(*call->on_header)(r)) {
    call->stopped_by_header = true;
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* call = static_cast<Call*>(userp);
  size_t n = size * nmemb;
  // Settles the head before the first piece is handed on; for later pieces it returns at once.
  if (!HeaderReady(call)) return 0;
  // Stream always installs a non-empty sink, so the else branch below runs only for Do.
  if (call->on_data && *call->on_data) {
    if (!(*call->on_data)(std::string_view(data, n))) {
      call->stopped_by_data = true;
      return 0;
    }
  } else {
    const size_t bound = call->opts->max_body_bytes;
    // For example, with a bound of 1000, 900 bytes stored and a 200-byte piece, nothing is
    // appended and the transfer aborts, so the body never passes the bound. Chunked answers with
    // no declared length are caught here.
    if (bound > 0 && call->resp->body.size() + n > bound) {
      call->too_large = true;
      return 0;
    }
    call->resp->body.append(data, n);
  }
  // After the piece was handed on: a caller that reads slowly is not the peer's stall.
  call->last_activity = Clock::now();
  return n;
}

// Fills libcurl's upload buffer from body_reader. Returning 0 at EOF ends the body, and a read
// error other than EOF aborts the transfer.
size_t OnRead(char* buf, size_t size, size_t nitems, void* userp) {
  auto* call = static_cast<Call*>(userp);
  size_t n = size * nitems;
  ReadResult r = call->req->body_reader->Read(std::span<char>(buf, n));
  if (r.err && !IsEOF(r.err)) {
    call->read_err = r.err;
    return CURL_READFUNC_ABORT;
  }
  call->last_activity = Clock::now();
  return r.n;
}

}  // namespace

// Holds the share handle, the mutexes that libcurl's lock callbacks take, and the pool of idle
// handle pairs. It must outlive every call that uses it.
struct Client::Impl {
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind, indexed by the kind libcurl passes. The requested access is
  // ignored, so every lock is exclusive.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // A transfer with the multi handle it runs in, so each call can wait on its own deadlines and
  // be woken when its caller goes.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  std::mutex pool_mu;
  std::vector<Handle> idle;

  Impl() {
    GlobalInit();
    share = curl_share_init();
    // The unary + turns each captureless lambda into the plain function pointer the C API needs;
    // Impl is reached through the userdata set below.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<Impl*>(p)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Impl*>(p)->locks[d].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Only the connection cache, DNS cache and TLS sessions are shared across calls and threads.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Only handles in the pool are freed here; a handle in use goes back through Give when its
  // Perform ends.
  ~Impl() {
    for (Handle& h : idle) Free(h);
    curl_share_cleanup(share);
  }

  static void Free(Handle& h) {
    if (h.multi) curl_multi_cleanup(h.multi);
    if (h.easy) curl_easy_cleanup(h.easy);
  }
  Handle Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        // Clears every option of the previous call while its live connections stay with the share.
        curl_easy_reset(h.easy);
        return h;
      }
    }
    // A new pair is created outside the lock. If either half fails, both are freed and an empty
    // Handle tells Perform to fail.
    Handle h{curl_easy_init(), curl_multi_init()};
    if (!h.easy || !h.multi) {
      Free(h);
      return {};
    }
    return h;
  }
  void Give(Handle h) {
    std::lock_guard lock(pool_mu);
    // The pool keeps at most 64 pairs; any beyond that are freed.
    if (idle.size() < 64) idle.push_back(h);
    else Free(h);
  }

  Error Perform(const ClientOptions& opts, const ClientRequest& req, Call& call);
  // Drives the transfer to its end; a deadline of the options or the caller's context that ends it
  // first is told in the text.
  static std::pair<CURLcode, std::string> Run(const ClientOptions& opts, Handle handle, Call& call, bool& added);
};

static std::string TooLarge(const ClientOptions& opts) {
  return "answer too large (more than " + std::to_string(opts.max_body_bytes) + " bytes)";
}

std::pair<CURLcode, std::string> Client::Impl::Run(const ClientOptions& opts, Handle handle, Call& call,
                                                   bool& added) {
  CURLM* m = handle.multi;
  // Run's own failures come back as CURLE_OK with a non-empty text, and Perform checks the text
  // first.
  if (CURLMcode mc = curl_multi_add_handle(m, handle.easy)) return {CURLE_OK, curl_multi_strerror(mc)};
  // Tells Cleanup to remove the easy handle from the multi before the pair is pooled.
  added = true;
  Context* ctx = call.req->ctx;
  // Dropped before the multi handle can go back to the pool.
  std::shared_ptr<void> wake;
  // curl_multi_wakeup makes a pending curl_multi_poll return at once, so a cancel from another
  // thread is seen at the next check instead of after the poll's wait.
  if (ctx) wake = ctx->OnDone([m] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running)) return {CURLE_OK, curl_multi_strerror(mc)};
    if (running == 0) break;
    // Checked after every perform step, so an already-cancelled context ends the call after the
    // first one.
    if (ctx && ctx->Done()) return {CURLE_OK, "context canceled"};
    const Clock::time_point now = Clock::now();
    // The poll waits at most a second, so Done is checked again even if no wakeup arrives.
    Clock::time_point next = now + std::chrono::seconds(1);
    // Before the head the header deadline applies, after it the idle deadline; both count from
    // last_activity. A zero value disables the check.
    const std::chrono::milliseconds wait = call.header_done ? opts.idle_timeout : opts.header_timeout;
    if (wait.count() > 0) {
      const Clock::time_point at = call.last_activity + wait;
      // For example, with header_timeout 200 ms, last_activity at t=0 and now at t=210 ms, the
      // call fails with the headers text.
      if (now >= at) {
        return {CURLE_OK, call.header_done ? "net/http: timeout awaiting response body"
                                           : "net/http: timeout awaiting response headers"};
      }
      next = std::min(next, at);
    }
    // The extra millisecond keeps truncation from waking just before the deadline and spinning:
    // 199.6 ms becomes 199 + 1 = 200.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    // libcurl wakes sooner when a timer of its own (the call's deadline, connecting) is due.
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(ms), nullptr)) {
      return {CURLE_OK, curl_multi_strerror(mc)};
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    // The DONE message for this easy handle carries libcurl's result for the transfer.
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.easy) return {msg->data.result, ""};
  }
  return {CURLE_OK, ""};
}

Error Client::Impl::Perform(const ClientOptions& opts, const ClientRequest& req, Call& call) {
  auto fail = [&](std::string_view reason) { return NewError(FailureText(req, reason)); };

  URL u;
  // A URL that does not parse returns ParseURL's own error, without the method prefix that fail
  // adds.
  if (Error e = ParseURL(req.url, u)) return e;  // its text leaves the query out
  if (u.scheme != "http" && u.scheme != "https") return fail("unsupported protocol scheme \"" + u.scheme + "\"");
  // A method containing whitespace or line breaks would corrupt the request line, so it is
  // refused.
  if (req.method.empty() || req.method.find_first_of(" \t\r\n") != std::string::npos) {
    return NewError("net/http: invalid method \"" + req.method + "\"");
  }

  std::string target = req.url;
  std::string connect_to;
  if (!req.tls_server_name.empty()) {
    // Connect to the URL's address while naming (and verifying) the peer by tls_server_name.
    std::string port = u.Port().empty() ? (u.scheme == "https" ? "443" : "80") : u.Port();
    // An IPv6 literal stands in brackets, in the URL and in both halves of the mapping.
    auto bracketed = [](const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; };
    const std::string name = bracketed(req.tls_server_name);
    URL named = u;
    named.host = name + (u.Port().empty() ? "" : ":" + u.Port());
    target = named.String();
    connect_to = name + ":" + port + ":" + bracketed(u.Hostname()) + ":" + port;
  }

  Handle handle = Take();
  if (!handle.easy) return fail("cannot create a transfer");
  CURL* h = handle.easy;
  // Every return after Take runs this. It removes the easy handle from the multi before the pair
  // goes back to the pool, frees both lists and detaches the share.
  struct Cleanup {
    Impl* impl;
    Handle handle;
    curl_slist* headers = nullptr;
    curl_slist* connect = nullptr;
    bool added = false;
    ~Cleanup() {
      if (added) curl_multi_remove_handle(handle.multi, handle.easy);
      curl_slist_free_all(headers);
      curl_slist_free_all(connect);
      // An idle handle in the pool then stays unattached to the share.
      curl_easy_setopt(handle.easy, CURLOPT_SHARE, nullptr);
      impl->Give(handle);
    }
  } cleanup{this, handle};

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  // Timeouts then work without signals, which is required when several threads use libcurl.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as given, dot segments included
  // Only http and https, here and for redirects, even when libcurl supports more.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's answer to CONNECT is not the peer's head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!opts.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
  // An empty proxy string keeps libcurl from using any proxy, the environment's included.
  if (!opts.proxy_from_environment) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (opts.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // This limit matches the "stopped after 10 redirects" text below.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!connect_to.empty()) {
    cleanup.connect = curl_slist_append(nullptr, connect_to.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, cleanup.connect);
  }

  long timeout_ms = 0;
  // A request deadline takes the place of opts.timeout. Its remaining time becomes libcurl's
  // whole-call limit, and one already passed fails before connecting.
  if (req.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("context deadline exceeded");
    timeout_ms = static_cast<long>(left.count());
  } else if (opts.timeout.count() > 0) {
    timeout_ms = static_cast<long>(opts.timeout.count());
  }
  if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (opts.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  }

  bool has_body = !req.body.empty() || req.body_reader;
  const std::string& m = req.method;
  // A GET with a body takes the POST path below and is renamed GET by CURLOPT_CUSTOMREQUEST.
  if (m == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Every other method goes out as a POST-style upload, with the method name replaced
    // afterwards, as for PUT, PATCH or DELETE.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.body_reader) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &call);
      // A content_length of -1 reaches libcurl as an unknown size, and it then sends the body
      // chunked.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // libcurl reads req.body in place, so the request must stay alive for the whole call, as Do
      // and Stream ensure.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Only the caller's header fields go out, besides Host, Content-Length and framing.
  curl_slist* hl = nullptr;
  bool has_accept = false, has_ct = false;
  for (const auto& [k, vs] : req.header) {
    // libcurl frames the body itself, and Host comes from req.host, so these fields from the
    // caller are dropped.
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
    if (k == "Accept") has_accept = true;
    if (k == "Content-Type") has_ct = true;
    for (const auto& v : vs) {
      // "Name;" is libcurl's form for a field with an empty value, because "Name:" would remove
      // the field.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      for (char& c : line) {
        // A line break in a value would start a new header line, so each becomes a space.
        if (c == '\r' || c == '\n') c = ' ';
      }
      hl = curl_slist_append(hl, line.c_str());
    }
  }
  if (!req.host.empty()) hl = curl_slist_append(hl, ("Host: " + req.host).c_str());
  // An empty "Name:" removes libcurl's default field. Accept and Content-Type then go out only
  // when the caller set them, and "Expect:" stops libcurl waiting for 100-continue.
  if (!has_accept) hl = curl_slist_append(hl, "Accept:");
  if (!has_ct && m != "GET" && m != "HEAD") hl = curl_slist_append(hl, "Content-Type:");
  hl = curl_slist_append(hl, "Expect:");
  cleanup.headers = hl;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);

  const Clock::time_point start = Clock::now();
  // The head deadline counts from here for a body held in memory; OnRead moves it forward as
  // streamed pieces go out.
  call.last_activity = start;
  auto [rc, own] = Run(opts, handle, call, cleanup.added);
  // A deadline or cancel noticed by Run wins over whatever libcurl reported.
  if (!own.empty()) return fail(own);
  if (rc == CURLE_OK) {
    // Settles the head if no callback did and applies the declared-length bound one last time.
    HeaderReady(&call);
    if (call.too_large) return fail(TooLarge(opts));
    return nullptr;
  }
  if (call.too_large) return fail(TooLarge(opts));
  // Stopping at on_header counts as success.
  if (call.stopped_by_header) return nullptr;
  if (call.stopped_by_data) return fail("aborted by callback");
  if (call.read_err) return fail(call.read_err->Error());
  // A timeout after at least connect_timeout may be the connect limit. Zero connect or handshake
  // times show which step it cut.
  if (rc == CURLE_OPERATION_TIMEDOUT && opts.connect_timeout.count() > 0 &&
      Clock::now() - start >= opts.connect_timeout) {
    // Which step the connect deadline cut: the TCP connection or the TLS handshake.
    curl_off_t connected = 0, handshaken = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    if (connected == 0) return fail("dial tcp " + u.host + ": i/o timeout");
    if (u.scheme == "https" && handshaken == 0) return fail("net/http: TLS handshake timeout");
  }
  // libcurl codes become texts in the platform's wording. Anything else uses libcurl's detailed
  // message, or its generic one if the buffer is empty.
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return fail("context deadline exceeded");
    case CURLE_COULDNT_CONNECT:
      return fail("dial tcp " + u.host + ": connect: connection refused");
    case CURLE_COULDNT_RESOLVE_HOST:
      return fail("dial tcp: lookup " + u.Hostname() + ": no such host");
    case CURLE_PEER_FAILED_VERIFICATION:
      return fail(std::string("tls: failed to verify certificate: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    case CURLE_TOO_MANY_REDIRECTS:
      return fail("stopped after 10 redirects");
    default:
      return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
}

std::string FailureText(const ClientRequest& req, std::string_view reason) {
  // "GET" -> "Get", as the platform names the operation in its errors.
  std::string text = req.method;
  // Every letter after the first is lowered: "DELETE" becomes "Delete".
  for (size_t i = 1; i < text.size(); ++i) text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  URL u;
  text += " \"";
  // A parsed URL is shown through Redacted. One that fails to parse is cut at its first '?' or
  // '#'.
  text += ParseURL(req.url, u) ? req.url.substr(0, req.url.find_first_of("?#")) : u.Redacted();
  text += "\": ";
  text += reason;
  return text;
}

void ClientRequest::SetForm(const Values& v) {
  // Replaces any earlier body and Content-Type.
  body = v.Encode();
  header.Set("Content-Type", "application/x-www-form-urlencoded");
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

Error Client::Do(const ClientRequest& req, ClientResponse& resp) {
  // A reused response keeps nothing from a previous call.
  resp = ClientResponse{};
  Call call;
  call.opts = &opts_;
  call.req = &req;
  call.resp = &resp;
  return impl_->Perform(opts_, req, call);
}

Error Client::Stream(const ClientRequest& req, const std::function<bool(const ClientResponse&)>& on_header,
                     const std::function<bool(std::string_view)>& on_data) {
  // Streaming callers see the response only through on_header; the body never collects here.
  ClientResponse resp;
  Call call;
  call.opts = &opts_;
  call.req = &req;
  call.resp = &resp;
  call.on_header = &on_header;
  // An empty on_data becomes a sink that drops each piece. Stream therefore never fills resp.body
  // and is not bounded by max_body_bytes.
  std::function<bool(std::string_view)> sink = on_data ? on_data : [](std::string_view) { return true; };
  call.on_data = &sink;
  return impl_->Perform(opts_, req, call);
}

Error Client::Relay(const ClientRequest& req, ResponseWriter& w, bool* wrote) {
  bool started = false;
  bool streaming = false;
  Error werr;
  Error err = Stream(
      req,
      [&](const ClientResponse& r) {
        // A copy, so removing hop-by-hop fields does not touch the response the client still
        // holds.
        Header copy = r.header;
        RemoveHopByHopHeaders(copy);
        auto& h = w.Header();
        for (const auto& [k, vs] : copy) {
          for (const auto& v : vs) h.Add(k, v);
        }
        started = true;
        // With no declared length each piece is flushed at once, so a stream reaches the caller as
        // it comes.
        streaming = r.content_length < 0;
        w.WriteHeader(r.status);
        return true;
      },
      [&](std::string_view data) {
        // A write failure stops the stream, and its error is returned instead of "aborted by
        // callback".
        if ((werr = w.Write(data))) return false;
        if (streaming) w.Flush();
        return true;
      });
  if (wrote) *wrote = started;
  if (werr) return werr;
  return err;
}

Client& DefaultClient() {
  // Allocated once and never destroyed, so calls made during process exit do not meet a destroyed
  // client.
  static Client* c = new Client();
  return *c;
}

bool IsHopByHopHeader(std::string_view k) {
  static constexpr std::string_view kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                              "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  // Names are compared exactly as given, so the key must already be canonical.
  return std::find(std::begin(kHop), std::end(kHop), k) != std::end(kHop);
}

void RemoveHopByHopHeaders(Header& h) {
  // Works on a copy of the Connection values, because the deletes below change the header. "close,
  // X-Private" deletes the fields "close" and "X-Private".
  for (const auto& v : std::vector<std::string>(h.Values("Connection"))) {
    size_t i = 0;
    // Empty tokens, as from "a,,b" or a trailing comma, are skipped.
    while (i <= v.size()) {
      size_t c = v.find(',', i);
      const std::string t(TrimBlanks(std::string_view(v).substr(i, c == std::string::npos ? std::string::npos : c - i)));
      if (!t.empty()) h.Del(t);
      if (c == std::string::npos) break;
      i = c + 1;
    }
  }
  for (auto it = h.fields().begin(); it != h.fields().end();) {
    // erase returns the next iterator, so the loop never advances past a removed entry.
    it = IsHopByHopHeader(it->first) ? h.fields().erase(it) : std::next(it);
  }
}

}  // namespace base::http
