#pragma once
// In-process fakes of the outside services, on 127.0.0.1 and a free port, for unit and
// end-to-end tests and for scripts. Each records every request it receives; switches set how
// it answers (status, body, delay, or no answer at all). A fake of a new service is a
// FakeServer with its own responder, or a FakePeer with answers set per path.
//
// Thread safety: every member may be called while the server runs; responders run on the
// server's threads. Destruction ends delayed and unanswered requests and waits for responders.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/header.h"
#include "base/http/server.h"

namespace fakes {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One request as the fake received it.
struct Received {
  std::string method;
  std::string path;
  std::string query;  // raw, as sent
  base::http::Header header;
  std::string body;
  std::string remote_addr;
};

// How to answer: hang keeps the request open without an answer until the fake stops.
struct Answer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::string location{};  // a "Location" header, for redirects
  std::chrono::milliseconds delay{0};
  bool hang = false;
};

// The reply envelope of the system: "code", "data" when given, "mesg" when not empty.
std::string Envelope(int code, const Json& data = nullptr, std::string_view mesg = {});

class FakeServer {
 public:
  // Returns the answer to a received request (called after it was recorded).
  using Responder = std::function<Answer(const Received&)>;

  explicit FakeServer(Responder responder);
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "127.0.0.1:<port>", and a URL on it.
  std::string Addr() const;
  std::string Url(std::string_view path = "/") const;
  uint16_t Port() const;

  // The requests kept (all, unless a limit was set) and the count of all received.
  std::vector<Received> Requests() const;
  size_t Count() const;
  // Keeps at most n requests from now on (long load runs); counting goes on.
  void KeepAtMost(size_t n);
  // Waits until at least n requests arrived; false when the wait ran out first.
  bool WaitFor(size_t n, std::chrono::milliseconds wait = 10s) const;
  void Clear();

 protected:
  // Ends delayed and hanging answers; subclasses call it first in their destructor.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::unique_ptr<base::http::Server> server_;
};

// A generic peer: one answer for every request, or one per exact path.
class FakePeer : public FakeServer {
 public:
  // Answers 200 with the envelope of code 200 until told otherwise.
  FakePeer();
  ~FakePeer() override;

  void Set(Answer a);
  void SetFor(std::string path, Answer a);
  // Shorthands for the answer to every request.
  void Reply(int code, const Json& data = nullptr, std::string_view mesg = {});
  void Status(int http_status, std::string body = {});
  void Delay(std::chrono::milliseconds d);
  void Hang(bool on = true);

 protected:
  virtual Answer Pick(const Received& r);

 private:
  std::mutex mu_;
  Answer all_;
  std::map<std::string, Answer> by_path_;
};

// The collector of API-call records: takes POST /api/submit with a JSON array of records and
// answers the envelope of code 200 unless told otherwise.
class FakeCollector : public FakePeer {
 public:
  FakeCollector();
  ~FakeCollector() override;

  // Every record of every post that held a JSON array, in arrival order, and the size of
  // each post (0 for a body that was no array).
  std::vector<Json> Records() const;
  std::vector<size_t> PostSizes() const;
  // Records counted, kept or not.
  size_t RecordCount() const;
  // Waits until at least n records (or posts) arrived.
  bool WaitRecords(size_t n, std::chrono::milliseconds wait = 10s) const;
  bool WaitPosts(size_t n, std::chrono::milliseconds wait = 10s) const;
  // Counts records without keeping them (long load runs).
  void CountOnly();

 protected:
  Answer Pick(const Received& r) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool keep_ = true;
  size_t total_ = 0;
  std::vector<Json> records_;
  std::vector<size_t> sizes_;
};

// A TCP listener that accepts connections and never reads or answers: a peer that is up but
// silent, held without a thread per connection. A connection is closed `hold` after it was
// taken (by default longer than any client here waits), or when the peer stops.
class SilentPeer {
 public:
  explicit SilentPeer(std::chrono::seconds hold = std::chrono::seconds(10));
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string Addr() const;
  uint16_t Port() const { return port_; }
  // Connections accepted so far.
  size_t Accepted() const;
  // Connections held that the other end has not closed or reset.
  size_t Open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace fakes
