// bcrypt runs on threads of its own, at most one per core. A request thread hands its hash over
// and sleeps until it is done: the server sees a blocked handler and gives that thread's other
// connections a helper at once, and however many logins arrive together, cheap requests beside
// them still find a free processor.
#include <crypt.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "usermgr/internal.h"

namespace usermgr::detail {
namespace {

class Hasher {
 public:
  Hasher() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this](std::stop_token st) { Run(st); });
  }

  std::optional<std::string> Crypt(std::string pass, std::string setting) {
    std::packaged_task<std::optional<std::string>()> task([p = std::move(pass), s = std::move(setting)] {
      struct crypt_data data;
      std::memset(&data, 0, sizeof data);
      const char* h = crypt_rn(p.c_str(), s.c_str(), &data, sizeof data);
      std::optional<std::string> out;
      if (h && h[0] == '$') out = h;
      std::memset(&data, 0, sizeof data);  // the key schedule of a password
      return out;
    });
    auto done = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  void Run(std::stop_token st) {
    for (;;) {
      std::packaged_task<std::optional<std::string>()> task;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [this] { return !queue_.empty(); })) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();  // outside the lock
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::packaged_task<std::optional<std::string>()>> queue_;
  std::vector<std::jthread> workers_;  // last: stop before the queue goes
};

}  // namespace

std::optional<std::string> Crypt(std::string_view pass, const std::string& setting) {
  static Hasher h;
  return h.Crypt(std::string(pass), setting);
}

}  // namespace usermgr::detail
