#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/netip.h"
#include "guardo/guardo.h"
#include "restiva/trace.h"
#include "basilo/basilo.h"

namespace basilo {
namespace {

using restiva::Json;
using restiva::ReplyPtr;

std::string ReadProgramName() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks a replaced executable; the name is the file's own.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const std::string kProgramName = ReadProgramName();

std::mutex version_mu;
std::string version_text;

std::atomic<int64_t> peer_deadline_ms{std::chrono::milliseconds(kPeerDeadline).count()};

thread_local size_t last_answer_held = 0;

// As the client words an answer past its byte bound.
std::string TooManyValuesText(const PeerRequest& req) {
  return base::http::FailureText(
      req, base::Sprintf("answer too large (more than %d values)", {base::Value(static_cast<int64_t>(kPeerAnswerValues))}));
}
std::string TooLargeText(const PeerRequest& req) {
  return base::http::FailureText(req, base::Sprintf("answer too large to decode (more than %d bytes decoded)",
                                                    {base::Value(static_cast<int64_t>(kPeerAnswerBytes))}));
}

}  // namespace

const std::string& ProgramName() { return kProgramName; }

std::string SysVer(std::initializer_list<std::string_view> parts) {
  std::lock_guard lock(version_mu);
  if (parts.size() == 0) return version_text;
  auto it = parts.begin();
  const std::string major(*it++);
  const std::string minor(it != parts.end() ? std::string(*it++) : std::string());
  std::string text = base::Sprintf("V%s.%s", {base::Value(major), base::Value(minor)});
  if (it != parts.end() && *it != "master") text += "/" + std::string(*it);
  version_text = text;
  return version_text;
}

std::pair<std::optional<PeerRequest>, base::Error> MakeRequest(std::string_view method, std::string_view address,
                                                               const base::http::Values* values) {
  std::optional<PeerRequest> out;
  base::Error err = guardo::Catch([&] {
    base::http::URL u;
    guardo::Assert(base::http::ParseURL(address, u));
    const std::string encoded = values ? values->Encode() : std::string();
    PeerRequest req;
    req.method = std::string(method);
    if (method == "GET" || method == "DELETE") {
      u.raw_query = encoded;
      req.url = u.String();
    } else if (method == "POST") {
      req.url = std::string(address);
      req.body = encoded;
    } else {
      guardo::Raise(base::Sprintf("method '%s' not supported", {base::Value(std::string(method))}));
    }
    req.header.Set("User-Agent", kProgramName + " " + SysVer());
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    out = std::move(req);
  });
  if (err) out.reset();
  return {std::move(out), err};
}

void PassTraceparent(PeerRequest& req, const base::http::Request& caller) {
  if (const restiva::TraceContext* t = restiva::GetTraceContext(caller)) req.header.Set("Traceparent", t->Traceparent());
}

std::string WithoutPeerAddress(std::string_view text, std::string_view url) {
  base::http::URL u;
  if (base::http::ParseURL(url, u) || u.host.empty()) return std::string(text);
  std::string out(text);
  auto replaceAll = [&out](const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  };
  replaceAll(u.scheme + "://" + u.host, "");
  // Longest form first: "host:port", then the bracketed and the bare host.
  replaceAll(u.host, "peer");
  const std::string name = u.Hostname();
  if (name.find(':') != std::string::npos) replaceAll("[" + name + "]", "peer");
  replaceAll(name, "peer");
  return out;
}

namespace detail {

void SetPeerDeadline(std::chrono::milliseconds d) { peer_deadline_ms.store(d.count()); }

size_t LastAnswerHeld() { return last_answer_held; }

std::string TlsNameFor(const PeerRequest& req) {
  if (req.host.empty()) return {};
  base::http::URL u;
  if (base::http::ParseURL(req.url, u) || u.scheme != "https") return {};
  // The host as written: a port (or IPv6 brackets) keeps the request on the shared client.
  if (!base::ParseIP(u.host)) return {};
  return req.host;
}

}  // namespace detail

base::Error ExecHttpRequest(const PeerRequest& req, const PeerHandle& handle) {
  base::Error failed;
  guardo::Catch([&] {
    PeerRequest copy;
    const PeerRequest* send = &req;
    auto with_copy = [&]() -> PeerRequest& {
      if (send != &copy) {
        copy = req;
        send = &copy;
      }
      return copy;
    };
    if (!req.deadline) {
      with_copy().deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(peer_deadline_ms.load());
    }
    PeerResponse resp;
    base::Error err;
    if (std::string name = detail::TlsNameFor(req); !name.empty()) {
      // A transport of its own: the peer is reached by address but verified by name.
      with_copy().tls_server_name = std::move(name);
      base::http::Client own;
      err = own.Do(*send, resp);
    } else {
      err = base::http::DefaultClient().Do(*send, resp);
    }
    guardo::Assert(err);
    if (handle) guardo::Assert(handle(*send, resp));
  }, [&](base::Error err) -> base::Error {
    failed = err;
    // A call cut short because its caller has gone is no failure of the peer's or ours: a client
    // that hangs up at will must not write the log at will.
    return err && req.ctx && req.ctx->Done() ? nullptr : err;
  });
  return failed;
}

namespace detail {

ReplyPtr ExecRestiva(const PeerRequest& req, const std::function<void(Json&)>& decode) {
  size_t spent = 0;  // the answer's text and what its decode held, freed when the call returns
  base::Error err = ExecHttpRequest(req, [&](const PeerRequest&, const PeerResponse& resp) -> base::Error {
    if (resp.status != 200) return base::NewError(resp.status_text);
    ReplyPtr peer = restiva::Reply(0);
    last_answer_held = 0;
    base::Error derr = peer->UnmarshalJSON(
        resp.body, {.max_values = kPeerAnswerValues, .max_bytes = kPeerAnswerBytes, .most_held = &last_answer_held});
    spent = resp.body.capacity() + last_answer_held;
    if (derr) {
      if (base::json::AsTooManyValues(derr)) return base::NewError(TooManyValuesText(req));
      if (base::json::AsTooLarge(derr)) return base::NewError(TooLargeText(req));
      return derr;
    }
    if (peer->Code != 200) return peer;
    if (decode) {
      Json none;
      Json* data = std::get_if<Json>(&peer->Data);
      decode(data ? *data : none);
    }
    return nullptr;
  });
  if (spent >= base::json::kGiveBackBytes) base::json::GiveBackFreed();
  if (!err) return nullptr;
  if (ReplyPtr peer = restiva::AsReply(err)) return peer;
  // The report in the log holds the whole text and the call stack; the caller's client gets
  // the text without the peer's address.
  return restiva::Refuse(500, WithoutPeerAddress(err->Error(), req.url));
}

}  // namespace detail

}  // namespace basilo
