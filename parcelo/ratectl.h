#pragma once
// Per-token count of uploads in progress, with a sweep of tokens gone quiet.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

namespace parcelo {

class RateControl {
 public:
  // Starts the sweep: every `every`, tokens whose last request is older than `idle` go.
  explicit RateControl(int64_t limit, std::chrono::seconds every = std::chrono::seconds(60),
                       std::chrono::seconds idle = std::chrono::seconds(600));
  ~RateControl();

  // Takes a slot; false when the token has none free.
  bool add(const std::string& token);
  // Gives a slot back.
  void del(const std::string& token);
  // Drops tokens whose last request is more than `idle` seconds before `now`.
  void sweep(int64_t now);

  // Uploads in progress of a token (0 when unknown).
  int64_t count(const std::string& token);

 private:
  struct Slot {
    int64_t n = 0;
    int64_t last = 0;  // Unix seconds
  };

  int64_t limit_;
  std::chrono::seconds idle_;
  std::mutex mu_;
  std::unordered_map<std::string, Slot> m_;
  std::condition_variable_any cv_;
  std::jthread sweeper_;  // last: stopped and joined first
};

}  // namespace parcelo
