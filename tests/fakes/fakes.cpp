/*
 * Runs the fake HTTP services and the silent TCP peer. FakeServer puts an HTTP handler on a free
 * loopback port. Each request is read whole and recorded in a shared State under its mutex, and
 * only then handed to the responder, whose Answer may be delayed or held until Stop. FakePeer and
 * FakeCollector supply that responder through the virtual Pick, each guarding its answers or
 * counts with its own mutex. SilentPeer runs one poll thread that accepts connections, holds them
 * unread and closes them once they age past the hold.
 */
#include "tests/fakes/fakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <thread>

#include "base/http/io.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json.h"

namespace fakes {

// A null data and an empty mesg are left out rather than written as null or "", so Envelope(200)
// holds only "code": 200.
std::string Envelope(int code, const Json& data, std::string_view mesg) {
  Json env = Json::object();
  env["code"] = code;
  if (!data.is_null()) env["data"] = data;
  if (!mesg.empty()) env["mesg"] = std::string(mesg);
  return base::json::MarshalIndent(env, {.trailing_newline = true});
}

// Shared between the object and the handler, which keeps its own shared_ptr, so a request still in
// flight can reach the state while Stop shuts the server down. One mutex guards the records and
// the flag, and one condition variable serves both WaitFor and the delayed answers.
struct FakeServer::State {
  Responder responder;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Received> got;
  // SIZE_MAX keeps every request; past the limit set by KeepAtMost, requests still raise total but
  // are not stored.
  size_t keep = SIZE_MAX;
  size_t total = 0;
  bool stopping = false;
};

FakeServer::FakeServer(Responder responder) : st_(std::make_shared<State>()) {
  st_->responder = std::move(responder);
  std::shared_ptr<State> st = st_;
  auto h = base::http::MakeHandler([st](base::http::ResponseWriter& w, base::http::Request& r) {
    // The result of reading the body is ignored, so the request is recorded whatever the read
    // returned.
    Received got{r.method, r.url.path, r.url.raw_query, r.header, {}, r.remote_addr};
    (void)base::http::ReadAll(r.Body(), got.body);
    {
      std::lock_guard lock(st->mu);
      ++st->total;
      if (st->got.size() < st->keep) st->got.push_back(got);
    }
    // Notified before the responder runs, so a test waiting for n requests is released even while
    // the answer is delayed or hanging.
    st->cv.notify_all();
    // With no responder the default Answer goes out: 200, an empty body and a JSON content type.
    Answer a = st->responder ? st->responder(got) : Answer{};
    // The delay and the hang both wait on the shared condition variable with the stopping
    // predicate, so Stop cuts either short; a hang wakes on every notify only to check the flag
    // again.
    if (a.hang || a.delay.count() > 0) {
      std::unique_lock lock(st->mu);
      if (a.hang) {
        st->cv.wait(lock, [&] { return st->stopping; });
      } else {
        st->cv.wait_for(lock, a.delay, [&] { return st->stopping; });
      }
      // Once stopped, the handler writes nothing, so the client gets no answer.
      if (st->stopping) return;
    }
    if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
    if (!a.location.empty()) w.Header().Set("Location", a.location);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  });
  server_ = std::make_unique<base::http::Server>(h);
  // Port 0 lets the system pick a free port; a failure throws from the constructor, so a
  // constructed fake is always serving.
  if (base::Error e = server_->Listen("127.0.0.1:0")) throw std::runtime_error(e->Error());
  if (base::Error e = server_->Start()) throw std::runtime_error(e->Error());
}

FakeServer::~FakeServer() { Stop(); }

// The flag is set and waiters woken before Shutdown, so Shutdown does not wait on handlers blocked
// in a delay or hang. A second call returns at once, since server_ is then null.
void FakeServer::Stop() {
  if (!server_) return;
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
  }
  st_->cv.notify_all();
  server_->Shutdown();
  server_.reset();
}

uint16_t FakeServer::Port() const { return server_->Port(); }
std::string FakeServer::Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
std::string FakeServer::Url(std::string_view path) const { return "http://" + Addr() + std::string(path); }

std::vector<Received> FakeServer::Requests() const {
  std::lock_guard lock(st_->mu);
  return st_->got;
}

size_t FakeServer::Count() const {
  std::lock_guard lock(st_->mu);
  return st_->total;
}

// Counts against total, not the kept requests, so it works with KeepAtMost(0); requests already
// received make it return true at once.
bool FakeServer::WaitFor(size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, wait, [&] { return st_->total >= n; });
}

// Also resets total, so a later WaitFor(n) counts from here; the keep limit stays.
void FakeServer::Clear() {
  std::lock_guard lock(st_->mu);
  st_->got.clear();
  st_->total = 0;
}

void FakeServer::KeepAtMost(size_t n) {
  std::lock_guard lock(st_->mu);
  st_->keep = n;
}

// ---- FakePeer -------------------------------------------------------------------------------

FakePeer::FakePeer() : FakeServer([this](const Received& r) { return Pick(r); }) { all_.body = Envelope(200); }
FakePeer::~FakePeer() { Stop(); }

// An answer set for the exact path, without the query, wins over the common one; a copy is
// returned, so the lock is not held while the handler waits or writes.
Answer FakePeer::Pick(const Received& r) {
  std::lock_guard lock(mu_);
  auto it = by_path_.find(r.path);
  return it != by_path_.end() ? it->second : all_;
}

void FakePeer::Set(Answer a) {
  std::lock_guard lock(mu_);
  all_ = std::move(a);
}

void FakePeer::SetFor(std::string path, Answer a) {
  std::lock_guard lock(mu_);
  by_path_[std::move(path)] = std::move(a);
}

// The envelope's code travels in the body while the HTTP status stays 200; a delay or hang set
// earlier is kept.
void FakePeer::Reply(int code, const Json& data, std::string_view mesg) {
  std::lock_guard lock(mu_);
  all_.status = 200;
  all_.content_type = "application/json";
  all_.body = Envelope(code, data, mesg);
}

void FakePeer::Status(int http_status, std::string body) {
  std::lock_guard lock(mu_);
  all_.status = http_status;
  all_.body = std::move(body);
}

void FakePeer::Delay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  all_.delay = d;
}

void FakePeer::Hang(bool on) {
  std::lock_guard lock(mu_);
  all_.hang = on;
}

// ---- FakeCollector --------------------------------------------------------------------------

FakeCollector::FakeCollector() {
  // Because per-path answers win in Pick, Set and Reply change every other path but not posts to
  // /api/submit.
  SetFor("/api/submit", Answer{.body = Envelope(200)});
}

FakeCollector::~FakeCollector() { Stop(); }

// Only POSTs to /api/submit are counted; every request still takes its answer from FakePeer::Pick.
Answer FakeCollector::Pick(const Received& r) {
  if (r.method == "POST" && r.path == "/api/submit") {
    bool keep;
    {
      std::lock_guard lock(mu_);
      keep = keep_;
    }
    size_t n = 0;
    Json batch;
    if (keep) {
      // A body that is not valid JSON or not an array counts 0 records but still adds a post size.
      if (!base::json::Unmarshal(r.body, batch) && batch.is_array()) n = batch.size();
    } else {
      // Load runs: the records are counted, not read.
      for (size_t at = r.body.find("\"traceparent\":"); at != std::string::npos;
           at = r.body.find("\"traceparent\":", at + 1))
        ++n;
    }
    {
      std::lock_guard lock(mu_);
      sizes_.push_back(n);
      total_ += n;
      // In count-only mode batch stays null, so no record is stored while sizes_ and total_ still
      // grow.
      if (n > 0 && batch.is_array()) {
        for (auto& rec : batch) records_.push_back(std::move(rec));
      }
    }
    cv_.notify_all();
  }
  return FakePeer::Pick(r);
}

void FakeCollector::CountOnly() {
  // Also stops FakeServer from storing the requests and their bodies over a load run.
  KeepAtMost(0);
  std::lock_guard lock(mu_);
  keep_ = false;
}

std::vector<Json> FakeCollector::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<size_t> FakeCollector::PostSizes() const {
  std::lock_guard lock(mu_);
  return sizes_;
}

size_t FakeCollector::RecordCount() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool FakeCollector::WaitRecords(size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return total_ >= n; });
}

bool FakeCollector::WaitPosts(size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return sizes_.size() >= n; });
}

// ---- SilentPeer -----------------------------------------------------------------------------

struct SilentPeer::Impl {
  int listener = -1;
  // A byte written to wake[1] makes wake[0] readable, which tells the loop to return.
  int wake[2] = {-1, -1};
  // Each connection with the time it was taken; held longer than any client waits, then closed.
  std::deque<std::pair<int, std::chrono::steady_clock::time_point>> conns;
  size_t accepted = 0;
  mutable std::mutex mu;
  std::thread loop;
};

SilentPeer::SilentPeer(std::chrono::seconds hold) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // getsockname reads the port the system chose back into a.
  if (im.listener < 0 || ::bind(im.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(im.listener, 4096) != 0 || ::getsockname(im.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(im.wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("SilentPeer: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // The thread holds the Impl by reference; it lives behind impl_, and the destructor joins the
  // thread before it goes.
  im.loop = std::thread([&im, hold] {
    for (;;) {
      pollfd fds[2] = {{im.listener, POLLIN, 0}, {im.wake[0], POLLIN, 0}};
      // The 500 ms timeout lets held connections age out when nothing connects.
      const int n = ::poll(fds, 2, 500);
      // A stop request is taken before any pending connection.
      if (n > 0 && fds[1].revents) return;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(im.mu);
      // Connections sit in accept order, so closing from the front stops at the first young one;
      // with a 10 s hold, one taken at t closes at the first pass after t+10 s, up to half a
      // second late.
      while (!im.conns.empty() && now - im.conns.front().second > hold) {
        ::close(im.conns.front().first);
        im.conns.pop_front();
      }
      if (n <= 0 || !fds[0].revents) continue;
      const int c = ::accept4(im.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Out of descriptors: wait for held connections to age out instead of spinning.
        if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);
        continue;
      }
      im.conns.emplace_back(c, now);
      ++im.accepted;
    }
  });
}

// The join comes before the descriptors close, so the loop never polls or accepts on a closed one.
SilentPeer::~SilentPeer() {
  Impl& im = *impl_;
  (void)!::write(im.wake[1], "x", 1);
  im.loop.join();
  for (const auto& c : im.conns) ::close(c.first);
  ::close(im.listener);
  ::close(im.wake[0]);
  ::close(im.wake[1]);
}

std::string SilentPeer::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

size_t SilentPeer::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

size_t SilentPeer::Open() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->conns) {
    // The request waits unread, so readable says nothing; the end of the stream does.
    pollfd p{c.first, POLLRDHUP, 0};
    // A zero timeout makes this a check: no event counts as open, while a hangup or reset drops
    // the connection from the count though it stays held until it ages out.
    if (::poll(&p, 1, 0) == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++n;
  }
  return n;
}

}  // namespace fakes
