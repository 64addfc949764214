/*
 * Runs password hashing on a pool of worker threads. Crypt queues a Job under mu_, wakes one
 * worker through cv_, then sleeps on the job's own condition variable until a worker marks it done
 * or the caller's done callback marks it gone. Workers take jobs in queue order, run crypt_
 * outside the lock, fold each run's wall time into pace_, and wipe the password. Full uses pace_
 * to bound the queue for callers. Hashing builds one process-wide instance on first use, and
 * SetHashing swaps it, both under g_hashing_mu.
 */
#include "usermgr/hasher.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace usermgr::detail {
namespace {

// A null result, or one not starting with '$', counts as a refused setting and yields nothing; the
// zeroed crypt_data is wiped either way.
std::optional<std::string> cryptRn(const std::string& pass, const std::string& setting) {
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* h = crypt_rn(pass.c_str(), setting.c_str(), &data, sizeof data);
  std::optional<std::string> out;
  if (h && h[0] == '$') out = h;
  OPENSSL_cleanse(&data, sizeof data);  // the key schedule of a password
  return out;
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

struct Hasher::Job {
  enum class State { kQueued, kRunning, kDone };
  std::string pass, setting;
  State state = State::kQueued;
  bool gone = false;  // the caller went
  std::optional<std::string> out;
  std::condition_variable cv;  // under the hasher's mutex
};

Hasher::Hasher(Options o)
    : crypt_(o.crypt ? std::move(o.crypt) : CryptFn(cryptRn)),
      threads_(o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency())),
      bound_(o.queue) {
  for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this](std::stop_token st) { Run(st); });
}

bool Hasher::Full() const {
  if (bound_) return queue_.size() >= bound_;
  // Clamped to 1 ns so the division below cannot be by zero.
  const auto pace = std::max(pace_, std::chrono::nanoseconds(1));
  // Example: pace 100 ms, 4 threads gives 2000/100 = 20 runs per thread, so at most 80 queued. A
  // pace above 2 s still allows one per thread.
  const size_t most = std::max<size_t>(threads_, static_cast<size_t>(kQueueWait / pace) * threads_);
  return queue_.size() >= most;
}

Hasher::Hasher() : Hasher(Options{}) {}

Hasher::~Hasher() = default;

Crypted Hasher::Crypt(std::string pass, std::string setting, const base::http::Context* caller) {
  if (caller && caller->Done()) {
    wipe(pass);
    return {Crypted::Outcome::kGone, std::nullopt};
  }
  auto job = std::make_shared<Job>();
  job->pass = std::move(pass);
  job->setting = std::move(setting);
  {
    std::lock_guard lock(mu_);
    if (caller && Full()) {
      wipe(job->pass);
      return {Crypted::Outcome::kBusy, std::nullopt};
    }
    queue_.push_back(job);
    ++waiting_;
  }
  cv_.notify_one();
  // Not under mu_: the callback takes it, and runs at once when the caller went meanwhile.
  std::shared_ptr<void> watch;
  if (caller)
    watch = const_cast<base::http::Context*>(caller)->OnDone([this, j = std::weak_ptr<Job>(job)] {
      auto job = j.lock();
      if (!job) return;
      {
        std::lock_guard lock(mu_);
        job->gone = true;
        // Only a job still queued is taken out; a running one finishes, and Crypt drops its
        // result.
        if (job->state == Job::State::kQueued) {
          std::erase(queue_, job);
          wipe(job->pass);
        }
      }
      job->cv.notify_all();
    });
  Crypted res;
  {
    std::unique_lock lock(mu_);
    // Woken by the worker at kDone or by the callback setting gone, whichever comes first.
    job->cv.wait(lock, [&] { return job->state == Job::State::kDone || job->gone; });
    --waiting_;
    if (job->state == Job::State::kDone) {
      res.hash = std::move(job->out);
    } else {
      res.outcome = Crypted::Outcome::kGone;
    }
  }
  // The callback may still be running at this point.
  watch.reset();  // not under mu_: a callback in progress finishes first
  return res;
}

Hasher::Load Hasher::Now() const {
  std::lock_guard lock(mu_);
  return {queue_.size(), waiting_, runs_};
}

void Hasher::Run(std::stop_token st) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      // Returns false once the jthread's stop is requested, which ends the worker even with jobs
      // left.
      if (!cv_.wait(lock, st, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      job->state = Job::State::kRunning;
      ++runs_;
    }
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::string> out = crypt_(job->pass, job->setting);  // outside the lock
    const auto took = std::chrono::steady_clock::now() - began;
    {
      std::lock_guard lock(mu_);
      // Moving average weighted 1/8: pace 100 ms and a run of 180 ms give 110 ms.
      pace_ += (took - pace_) / 8;
      wipe(job->pass);
      job->out = std::move(out);
      job->state = Job::State::kDone;
    }
    job->cv.notify_all();
  }
}

namespace {
std::mutex g_hashing_mu;
std::shared_ptr<Hasher> g_hashing;
}  // namespace

std::shared_ptr<Hasher> Hashing() {
  std::lock_guard lock(g_hashing_mu);
  if (!g_hashing) g_hashing = std::make_shared<Hasher>();
  return g_hashing;
}

std::shared_ptr<Hasher> SetHashing(std::shared_ptr<Hasher> h) {
  std::lock_guard lock(g_hashing_mu);
  std::swap(g_hashing, h);
  return h;
}

}  // namespace usermgr::detail
