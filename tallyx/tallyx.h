#pragma once
// Sealed access tokens: a 64-bit number and an expiry time, encrypted and authenticated with
// AES-GCM under a process key, as 59 characters of URL-safe Base64 without padding
// (12-byte nonce, 16 bytes of ciphertext, 16-byte tag).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"

namespace tallyx {

using Time = std::chrono::system_clock::time_point;

// The refusals that carry no detail, shared so callers can compare them.
extern const base::Error ErrTooShort;  // "token empty or too short"
extern const base::Error ErrRevoked;   // "revoked token"
extern const base::Error ErrExpired;   // "expired token"
// What "corrupted token: ..." wraps when a token does not authenticate under the key.
extern const base::Error ErrCipher;    // "cipher: message authentication failed"

struct Opened {
  std::uint64_t number = 0;  // 0 whenever err is set
  Time expiry{};
  base::Error err;
};

struct Verified {
  // Set only for a valid token, or alongside ErrExpired for one whose time has passed.
  std::uint64_t number = 0;
  base::Error err;
};

class Token {
 public:
  // Holds no key until Init. The clock is a seam for tests.
  explicit Token(std::function<Time()> clock = {});
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // An empty seed gives a fresh random 16-byte key; 16 or 32 bytes become the key (AES-128 or
  // AES-256); any other length fails and keeps the key. The first call starts the sweeper.
  base::Error Init(std::string_view seed);

  std::string New(std::uint64_t number, Time expiry) const;
  // Opens a token without looking at the clock.
  Opened Inspect(std::string_view token) const;
  // Inspect plus the expiry test.
  Verified Verify(std::string_view token) const;

  // Refuses a token that would otherwise open; the sweeper forgets it once it has expired.
  void Revoke(std::string_view token);
  // One sweep: drops revoked tokens whose expiry has passed.
  void Sweep();

 private:
  struct Key;
  std::shared_ptr<const Key> Current() const;
  Time Now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  void RunSweeper(std::stop_token st);

  std::function<Time()> clock_;
  mutable std::mutex key_mu_;
  std::shared_ptr<const Key> key_;
  std::atomic<std::uint64_t> generation_{0};  // of key_, for per-thread cipher contexts

  mutable std::shared_mutex revoked_mu_;
  std::unordered_map<std::string, Time> revoked_;
  std::atomic<bool> any_revoked_{false};

  std::once_flag started_;
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  bool signalled_ = false;
  std::jthread sweeper_;  // last: stops before the state it uses goes away
};

// The process-wide codec, keyed with random bytes on first use.
Token& Default();
inline base::Error Init(std::string_view seed) { return Default().Init(seed); }
inline std::string New(std::uint64_t number, Time expiry) { return Default().New(number, expiry); }
inline Verified Verify(std::string_view token) { return Default().Verify(token); }

}  // namespace tallyx
