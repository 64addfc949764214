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

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as the platform names the operation in its errors.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

std::string SafeUrl(const std::string& url) {
  URL u;
  if (ParseURL(url, u)) return url.substr(0, url.find_first_of("?#"));
  return u.Redacted();
}

struct Call {
  const ClientRequest* req = nullptr;
  ClientResponse* resp = nullptr;
  const std::function<bool(const ClientResponse&)>* on_header = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  bool header_done = false;
  bool stopped_by_header = false;
  bool stopped_by_data = false;
  size_t body_off = 0;  // how much of req->body was sent
  Error read_err;
};

// Parses "HTTP/1.1 404 Not Found" or a header line into the response.
size_t OnHeaderLine(char* data, size_t size, size_t nitems, void* userp) {
  auto* call = static_cast<Call*>(userp);
  size_t n = size * nitems;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ClientResponse& r = *call->resp;
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer or a redirect came before; start over.
    r.header.Clear();
    size_t sp = line.find(' ');
    r.proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    r.status = 0;
    for (char c : rest.substr(0, 3)) r.status = r.status * 10 + (c - '0');
    r.status_text = std::string(rest);
    if (r.status_text.size() == 3) {
      std::string_view reason = base::StatusText(r.status);
      if (!reason.empty()) r.status_text += " " + std::string(reason);
    }
    if (r.proto == "HTTP/2") r.proto = "HTTP/2.0";
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string key = CanonicalHeaderKey(line.substr(0, colon));
  std::string_view v = TrimBlanks(line.substr(colon + 1));
  r.header.fields()[key].emplace_back(v);
  return n;
}

bool HeaderReady(Call* call) {
  if (call->header_done) return true;
  call->header_done = true;
  ClientResponse& r = *call->resp;
  std::string cl = r.header.Get("Content-Length");
  r.content_length = -1;
  if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19) {
    r.content_length = std::stoll(cl);
  }
  if (call->on_header && *call->on_header && !(*call->on_header)(r)) {
    call->stopped_by_header = true;
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* call = static_cast<Call*>(userp);
  size_t n = size * nmemb;
  if (!HeaderReady(call)) return 0;
  if (call->on_data && *call->on_data) {
    if (!(*call->on_data)(std::string_view(data, n))) {
      call->stopped_by_data = true;
      return 0;
    }
  } else {
    call->resp->body.append(data, n);
  }
  return n;
}

size_t OnRead(char* buf, size_t size, size_t nitems, void* userp) {
  auto* call = static_cast<Call*>(userp);
  size_t n = size * nitems;
  ReadResult r = call->req->body_reader->Read(std::span<char>(buf, n));
  if (r.err && !IsEOF(r.err)) {
    call->read_err = r.err;
    return CURL_READFUNC_ABORT;
  }
  return r.n;
}

}  // namespace

struct Client::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CURL*> idle;

  Impl() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<Impl*>(p)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Impl*>(p)->locks[d].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  CURL* Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < 64) idle.push_back(h);
    else curl_easy_cleanup(h);
  }

  Error Perform(const ClientOptions& opts, const ClientRequest& req, Call& call);
};

Error Client::Impl::Perform(const ClientOptions& opts, const ClientRequest& req, Call& call) {
  const std::string op = OpName(req.method);
  const std::string safe = SafeUrl(req.url);
  auto fail = [&](const std::string& reason) { return NewError(op + " \"" + safe + "\": " + reason); };

  URL u;
  if (Error e = ParseURL(req.url, u)) return e;  // its text leaves the query out
  if (u.scheme != "http" && u.scheme != "https") return fail("unsupported protocol scheme \"" + u.scheme + "\"");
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

  CURL* h = Take();
  if (!h) return fail("cannot create a transfer");
  struct Cleanup {
    Impl* impl;
    CURL* h;
    curl_slist* headers = nullptr;
    curl_slist* connect = nullptr;
    ~Cleanup() {
      curl_slist_free_all(headers);
      curl_slist_free_all(connect);
      curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
      impl->Give(h);
    }
  } cleanup{this, h};

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as given, dot segments included
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (!opts.proxy_from_environment) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (opts.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!connect_to.empty()) {
    cleanup.connect = curl_slist_append(nullptr, connect_to.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, cleanup.connect);
  }

  long timeout_ms = 0;
  if (req.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("context deadline exceeded");
    timeout_ms = static_cast<long>(left.count());
  } else if (opts.timeout.count() > 0) {
    timeout_ms = static_cast<long>(opts.timeout.count());
  }
  if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);

  bool has_body = !req.body.empty() || req.body_reader;
  const std::string& m = req.method;
  if (m == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (req.body_reader) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &call);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Only the caller's header fields go out, besides Host, Content-Length and framing.
  curl_slist* hl = nullptr;
  bool has_accept = false, has_ct = false;
  for (const auto& [k, vs] : req.header) {
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
    if (k == "Accept") has_accept = true;
    if (k == "Content-Type") has_ct = true;
    for (const auto& v : vs) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      hl = curl_slist_append(hl, line.c_str());
    }
  }
  if (!req.host.empty()) hl = curl_slist_append(hl, ("Host: " + req.host).c_str());
  if (!has_accept) hl = curl_slist_append(hl, "Accept:");
  if (!has_ct && m != "GET" && m != "HEAD") hl = curl_slist_append(hl, "Content-Type:");
  hl = curl_slist_append(hl, "Expect:");
  cleanup.headers = hl;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    HeaderReady(&call);
    return nullptr;
  }
  if (call.stopped_by_header) return nullptr;
  if (call.stopped_by_data) return fail("aborted by callback");
  if (call.read_err) return fail(call.read_err->Error());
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

void ClientRequest::SetForm(const Values& v) {
  body = v.Encode();
  header.Set("Content-Type", "application/x-www-form-urlencoded");
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

Error Client::Do(const ClientRequest& req, ClientResponse& resp) {
  resp = ClientResponse{};
  Call call;
  call.req = &req;
  call.resp = &resp;
  return impl_->Perform(opts_, req, call);
}

Error Client::Stream(const ClientRequest& req, const std::function<bool(const ClientResponse&)>& on_header,
                     const std::function<bool(std::string_view)>& on_data) {
  ClientResponse resp;
  Call call;
  call.req = &req;
  call.resp = &resp;
  call.on_header = &on_header;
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
        Header copy = r.header;
        RemoveHopByHopHeaders(copy);
        auto& h = w.Header();
        for (const auto& [k, vs] : copy) {
          for (const auto& v : vs) h.Add(k, v);
        }
        started = true;
        streaming = r.content_length < 0;
        w.WriteHeader(r.status);
        return true;
      },
      [&](std::string_view data) {
        if ((werr = w.Write(data))) return false;
        if (streaming) w.Flush();
        return true;
      });
  if (wrote) *wrote = started;
  if (werr) return werr;
  return err;
}

Client& DefaultClient() {
  static Client* c = new Client();
  return *c;
}

bool IsHopByHopHeader(std::string_view k) {
  static constexpr std::string_view kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                              "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  return std::find(std::begin(kHop), std::end(kHop), k) != std::end(kHop);
}

void RemoveHopByHopHeaders(Header& h) {
  for (const auto& v : std::vector<std::string>(h.Values("Connection"))) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t c = v.find(',', i);
      const std::string t(TrimBlanks(std::string_view(v).substr(i, c == std::string::npos ? std::string::npos : c - i)));
      if (!t.empty()) h.Del(t);
      if (c == std::string::npos) break;
      i = c + 1;
    }
  }
  for (auto it = h.fields().begin(); it != h.fields().end();) {
    it = IsHopByHopHeader(it->first) ? h.fields().erase(it) : std::next(it);
  }
}

}  // namespace base::http
