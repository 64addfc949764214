#pragma once
// The password hashing threads. bcrypt runs on threads of its own, at most one per core; a
// request thread hands its run over and sleeps until it is done: the server sees a blocked
// handler and gives that thread's other connections a helper at once, and however many logins
// arrive together, cheap requests beside them still find a free processor.
//
// What a flood of logins can hold is bounded: a check waits in a queue of two seconds' work at
// most, at the pace of the latest runs (past it the check is refused at once), a check whose caller has gone is taken out of the
// queue and never runs, and its handler stops waiting the moment the caller goes. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/http/context.h"

namespace usermgr::detail {

// What a run handed to the hashing threads came to.
struct Crypted {
  enum class Outcome {
    kDone,  // hash holds the result: nothing when the setting was refused
    kBusy,  // refused at once: the queue was full
    kGone,  // the caller went first; whatever was left undone stays undone
  };
  Outcome outcome = Outcome::kDone;
  std::optional<std::string> hash;
};

class Hasher {
 public:
  // crypt(3) of pass under setting: nothing when the setting is refused.
  using CryptFn = std::function<std::optional<std::string>(const std::string& pass, const std::string& setting)>;
  struct Options {
    unsigned threads = 0;  // 0: one per core
    // Checks waiting for a thread, at most; 0: what the threads get through in kQueueWait at the
    // pace of the latest runs (a run takes 0.1 s of an idle core, longer on a busy machine).
    size_t queue = 0;
    CryptFn crypt;  // null: crypt(3)
  };
  static constexpr std::chrono::milliseconds kQueueWait{2000};

  Hasher();
  explicit Hasher(Options o);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // Runs crypt on a hashing thread and sleeps until it is done. A run for a caller (a check of a
  // password a client sent) is refused at once while the queue is full, and ends with kGone, its
  // run skipped or its result dropped, once the caller has gone. A run without one (the hash of a
  // new password: it comes after a code, the old password or an administrator's token was
  // checked) always waits its turn.
  Crypted Crypt(std::string pass, std::string setting, const base::http::Context* caller);

  struct Load {
    size_t queued = 0;   // runs waiting for a thread
    size_t waiting = 0;  // callers sleeping in Crypt
    uint64_t runs = 0;   // runs begun so far
  };
  Load Now() const;

 private:
  struct Job;
  void Run(std::stop_token st);

  // Under mu_.
  bool Full() const;

  CryptFn crypt_;
  const unsigned threads_;
  const size_t bound_;  // 0: by the pace
  std::chrono::nanoseconds pace_{100'000'000};  // a run's wall time, averaged over the latest
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  size_t waiting_ = 0;
  uint64_t runs_ = 0;
  std::vector<std::jthread> workers_;  // last: stopped before the queue goes
};

// The process's hashing threads, made at first use.
std::shared_ptr<Hasher> Hashing();
// Puts h in their place (null: a new default Hasher at next use) and returns the old one. For
// tests; runs already handed to the old one finish there.
std::shared_ptr<Hasher> SetHashing(std::shared_ptr<Hasher> h);

}  // namespace usermgr::detail
