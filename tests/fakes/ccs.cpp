#include "tests/fakes/ccs.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/http/io.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"

namespace fakes {

struct FakeCCS::Impl {
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
  };
  // Guards closing, calls, answers and trickles; wake is notified under it.
  mutable std::mutex mu;
  std::condition_variable wake;
  bool closing = false;
  std::vector<CCSCall> calls;
  std::map<std::string, Answer> answers;
  std::map<std::string, Trickle> trickles;
  // Atomic, so Busy and SentBytes read them without taking the mutex.
  std::atomic<size_t> busy{0};
  std::atomic<uint64_t> sent{0};
  std::unique_ptr<base::http::Server> server;

  // Waits up to `for_` (none: for ever) unless the fake ends or the caller leaves; false then.
  bool Pause(base::http::Request& r, std::optional<std::chrono::milliseconds> for_) {
    // The callback wakes waiters when the client leaves. Notifying under the lock keeps the wake
    // from falling between a waiter's check of Done and its wait. The handle is held until Pause
    // returns.
    std::shared_ptr<void> gone = r.Ctx().OnDone([this] {
      std::lock_guard lock(mu);
      wake.notify_all();
    });
    std::unique_lock lock(mu);
    auto stop = [&] { return closing || r.Ctx().Done(); };
    // wait_for returns the predicate, so true means stopped early and Pause gives false; a timeout
    // with neither event gives true.
    if (for_) return !wake.wait_for(lock, *for_, stop);
    wake.wait(lock, stop);
    // Without a limit the wait ends only once stopped, so the result is always false.
    return false;
  }

  void Misbehave(base::http::ResponseWriter& w, base::http::Request& r, const Trickle& t) {
    if (t.head) {
      w.Header().Set("Content-Type", "application/octet-stream");
      // A negative content_length leaves the length undeclared, so the body goes out chunked.
      if (t.content_length >= 0) w.Header().Set("Content-Length", std::to_string(t.content_length));
      w.WriteHeader(200);
      (void)w.Flush();
    }
    const std::string piece(t.piece_bytes, 'x');
    // A negative pieces count loops until a write fails, the caller leaves or the fake closes.
    for (int i = 0; t.pieces < 0 || i < t.pieces; ++i) {
      // There is no gap before the first piece: for example, 3 pieces 100 ms apart wait twice.
      if (i > 0 && t.gap.count() > 0 && !Pause(r, t.gap)) return;
      // An error from Write or Flush ends the answer.
      if (w.Write(piece) || w.Flush()) return;
      sent += piece.size();
      // Checking closing after each piece lets the destructor stop an endless trickle even when
      // the gap is zero.
      std::lock_guard lock(mu);
      if (closing) return;
    }
    if (t.hang) Pause(r, std::nullopt);
  }

  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    // The body is read in full before recording, and a read error is ignored.
    CCSCall call{r.method, r.url.path, r.url.raw_query, r.host, r.header, {}};
    (void)base::http::ReadAll(r.Body(), call.body);
    Answer a;
    bool set = false;
    std::optional<Trickle> trickle;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      if (auto it = trickles.find(call.path); it != trickles.end()) trickle = it->second;
      if (auto it = answers.find(call.path); it != answers.end()) {
        a = it->second;
        set = true;
      }
    }
    // A trickle for the path wins over a set answer, and busy counts it for as long as it runs.
    if (trickle) {
      ++busy;
      Misbehave(w, r, *trickle);
      --busy;
      return;
    }
    if (!set) {
      nlohmann::ordered_json header = nlohmann::ordered_json::object();
      for (const auto& [k, v] : call.header) header[k] = v;
      a.content_type = "application/json";
      a.body = nlohmann::ordered_json{{"method", call.method}, {"path", call.path}, {"query", call.raw_query},
                                      {"host", call.host},     {"header", header},  {"body", call.body}}
                   .dump();
    }
    w.Header().Set("Content-Type", a.content_type);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }
};

FakeCCS::FakeCCS() : impl_(std::make_shared<Impl>()) {
  std::shared_ptr<Impl> im = impl_;
  auto h = base::http::MakeHandler([im](base::http::ResponseWriter& w, base::http::Request& r) { im->Serve(w, r); });
  impl_->server = std::make_unique<base::http::Server>(h);
  // A failed Listen or Start throws, so construction succeeds only with a started server.
  if (base::Error e = impl_->server->Listen("127.0.0.1:0")) throw std::runtime_error(e->Error());
  if (base::Error e = impl_->server->Start()) throw std::runtime_error(e->Error());
}

// Setting closing and waking the waiters before Shutdown makes paused and trickling handlers
// return.
FakeCCS::~FakeCCS() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
    impl_->wake.notify_all();
  }
  impl_->server->Shutdown();
}

uint16_t FakeCCS::Port() const { return impl_->server->Port(); }
std::string FakeCCS::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::vector<CCSCall> FakeCCS::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

size_t FakeCCS::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls.size();
}

void FakeCCS::SetAnswer(const std::string& path, int status, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = {status, std::move(content_type), std::move(body)};
}

void FakeCCS::SetTrickle(const std::string& path, Trickle t) {
  std::lock_guard lock(impl_->mu);
  impl_->trickles[path] = t;
}

size_t FakeCCS::Busy() const { return impl_->busy.load(); }
uint64_t FakeCCS::SentBytes() const { return impl_->sent.load(); }

}  // namespace fakes
