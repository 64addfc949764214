/*
 * Seals a 64-bit number and an expiry second into a 59-character token and opens it again, with
 * AES-GCM under a key each Token holds behind a mutex. Each key gets a process-wide generation
 * number. Each thread keeps one pair of cipher contexts and rekeys them only when the generation
 * it sees differs, so New and Inspect never take the key lock on the common path. Revoked tokens
 * sit in a map keyed by their text until a background sweeper, started by the first Init, drops
 * those whose expiry has passed.
 */
#include "tallyx/tallyx.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "base/b64.h"
#include "base/format.h"
#include "guardo/guardo.h"

namespace tallyx {

const base::Error ErrTooShort = base::NewError("token empty or too short");
const base::Error ErrRevoked = base::NewError("revoked token");
const base::Error ErrExpired = base::NewError("expired token");
const base::Error ErrCipher = base::NewError("cipher: message authentication failed");

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kPlain = 16;
constexpr std::size_t kTag = 16;
constexpr std::size_t kSealed = kNonce + kPlain + kTag;  // 44 bytes, 59 characters

// "corrupted token: " and the cause, which the error wraps.
base::Error Corrupted(base::Error cause) {
  std::string text = "corrupted token: " + cause->Error();
  return std::make_shared<base::WrapError>(std::move(text), std::vector<base::Error>{std::move(cause)});
}

// Built once, so every authentication failure returns this same object and base::Is(err,
// ErrCipher) holds for it.
const base::Error ErrAuth = Corrupted(ErrCipher);

// Every key ever installed gets a number of its own, so a thread's cipher contexts can tell
// whether they were built for the key that is current now.
std::atomic<std::uint64_t> g_generation{0};

void Random(unsigned char* out, std::size_t n) {
  // RAND_bytes takes an int count; every caller here asks for at most 16 bytes.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) guardo::Raise(std::string("tallyx: secure random source failed"));
}

const EVP_CIPHER* Cipher(std::size_t key_len) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // Only 16- or 32-byte keys reach here: 32 selects AES-256-GCM, anything else AES-128-GCM. The
  // fetches happen once per process.
  return key_len == 32 ? aes256 : aes128;
}

// Big-endian: the most significant byte lands in p[0]. A negative expiry is stored as its
// two's-complement bit pattern and read back by a signed cast.
void PutBE(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

std::uint64_t GetBE(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

Time FromUnix(std::int64_t secs) {
  using namespace std::chrono;
  // The largest whole-second count the time point's duration can hold; an expiry beyond it in
  // either direction is clamped to Time::max() or Time::min() rather than overflowing.
  constexpr std::int64_t limit = duration_cast<seconds>(Time::duration::max()).count();
  if (secs >= limit) return Time::max();
  if (secs <= -limit) return Time::min();
  return Time(duration_cast<Time::duration>(seconds(secs)));
}

// The bytes of the URL-safe alphabet. The shared decoder skips line breaks; a token never
// carries one, so anything outside the alphabet is refused here first.
bool UrlSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

struct Token::Key {
  std::string bytes;
  std::uint64_t generation;
};

namespace {

// One encryption and one decryption context per thread, keyed for one key generation. Setting
// only the nonce per token keeps the key schedule.
struct ThreadCiphers {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  std::uint64_t generation = 0;  // 0: none yet

  ~ThreadCiphers() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }

  void Use(const std::string& key, std::uint64_t gen) {
    if (gen == generation) return;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // Marked as holding no key while rekeying, so a failure that raises leaves the contexts to be
    // rekeyed on the next use.
    generation = 0;
    if (!enc || !dec || EVP_EncryptInit_ex2(enc, Cipher(key.size()), k, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(dec, Cipher(key.size()), k, nullptr, nullptr) != 1) {
      guardo::Raise(std::string("tallyx: cannot set up AES-GCM"));
    }
    generation = gen;
  }
};

// This thread's contexts, rekeyed first when the token's key generation has moved on.
template <class CurrentKey>
ThreadCiphers& Ciphers(std::uint64_t generation, CurrentKey current) {
  // Shared by every Token on this thread. Generations come from the global counter, so switching
  // between Tokens simply rekeys instead of using another Token's key.
  thread_local ThreadCiphers c;
  if (generation != c.generation) {
    auto key = current();
    // The key's own generation is recorded, not the one loaded by the caller, so the contexts
    // always carry the number of the key they actually hold even if Init ran in between.
    c.Use(key->bytes, key->generation);
  }
  return c;
}

}  // namespace

Token::Token(std::function<Time()> clock) : clock_(std::move(clock)) {
  std::array<unsigned char, 16> k;
  Random(k.data(), k.size());
  // The object starts keyed with random bytes; Init replaces this key, so tokens from the
  // constructor key never open after it.
  key_ = std::make_shared<const Key>(Key{std::string(reinterpret_cast<char*>(k.data()), k.size()), ++g_generation});
  generation_.store(key_->generation, std::memory_order_release);
}

// Only asks the sweeper to stop; sweeper_ is the last member, so its jthread destructor joins it
// before the maps and mutexes it touches are destroyed.
Token::~Token() { sweeper_.request_stop(); }

base::Error Token::Init(std::string_view seed) {
  // Runs on the first call even when the seed is then refused, so a failed Init still leaves the
  // sweeper running.
  std::call_once(started_, [this] { sweeper_ = std::jthread([this](std::stop_token st) { RunSweeper(st); }); });
  std::string key;
  if (seed.empty()) {
    key.resize(16);
    Random(reinterpret_cast<unsigned char*>(key.data()), key.size());
  } else if (seed.size() == 16 || seed.size() == 32) {
    key.assign(seed);
  } else {
    return base::NewError("length of seed must be 16 or 32 bytes");
  }
  // The generation is drawn before the lock, but key_ and generation_ change together under it, so
  // a reader that sees the new generation gets this key from Current().
  auto next = std::make_shared<const Key>(Key{std::move(key), ++g_generation});
  std::lock_guard lock(key_mu_);
  key_ = next;
  generation_.store(next->generation, std::memory_order_release);
  return nullptr;
}

std::shared_ptr<const Token::Key> Token::Current() const {
  std::lock_guard lock(key_mu_);
  return key_;
}

std::string Token::New(std::uint64_t number, Time expiry) const {
  unsigned char sealed[kSealed];
  unsigned char plain[kPlain];
  // Fractions are floored: 1700000000.999 s seals 1700000000, and -9.5 s seals -10.
  const auto secs = std::chrono::floor<std::chrono::seconds>(expiry.time_since_epoch()).count();
  PutBE(plain, static_cast<std::uint64_t>(secs));
  PutBE(plain + 8, number);
  Random(sealed, kNonce);

  // Only the nonce is set per token; the key schedule stays in the thread's context from the last
  // rekey.
  ThreadCiphers& c = Ciphers(generation_.load(std::memory_order_acquire), [this] { return Current(); });
  int n = 0;
  int fin = 0;
  if (EVP_EncryptInit_ex2(c.enc, nullptr, nullptr, sealed, nullptr) != 1 ||
      EVP_EncryptUpdate(c.enc, sealed + kNonce, &n, plain, kPlain) != 1 || n != static_cast<int>(kPlain) ||
      EVP_EncryptFinal_ex(c.enc, sealed + kNonce + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.enc, EVP_CTRL_GCM_GET_TAG, kTag, sealed + kNonce + kPlain) != 1) {
    // Forces a rekey on next use, since a failed context may be left half-initialised.
    c.generation = 0;
    guardo::Raise(std::string("tallyx: sealing failed"));
  }
  return base::b64::RawUrlEncode(std::string_view(reinterpret_cast<const char*>(sealed), kSealed));
}

Opened Token::Inspect(std::string_view token) const {
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (!UrlSafe(static_cast<unsigned char>(token[i]))) {
      return {0, {}, Corrupted(base::NewError("illegal base64 data at input byte " + std::to_string(i)))};
    }
  }
  std::string raw;
  // Every byte is already in the URL-safe alphabet here, so errors at this step come from the
  // decoder itself, such as a 57-character text whose length cannot be raw Base64.
  if (base::Error err = base::b64::RawUrlDecode(token, raw)) {
    return {0, {}, Corrupted(err)};
  }
  // Example: "AAAA" decodes to 3 bytes and is too short, while 16 characters give exactly 12 bytes
  // and pass on to the size test.
  if (raw.size() < kNonce) return {0, {}, ErrTooShort};
  // Only a sealed plaintext of our own size can authenticate; anything else fails as altered.
  if (raw.size() != kSealed) return {0, {}, ErrAuth};

  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  unsigned char plain[kPlain];
  ThreadCiphers& c = Ciphers(generation_.load(std::memory_order_acquire), [this] { return Current(); });
  int n = 0;
  int fin = 0;
  unsigned char tag[kTag];
  // Copied out because setting the tag takes a non-const buffer.
  std::memcpy(tag, in + kNonce + kPlain, kTag);
  if (EVP_DecryptInit_ex2(c.dec, nullptr, nullptr, in, nullptr) != 1 ||
      EVP_DecryptUpdate(c.dec, plain, &n, in + kNonce, kPlain) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.dec, EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(c.dec, plain + n, &fin) != 1) {
    return {0, {}, ErrAuth};
  }

  // The flag skips the shared lock and the string copy whenever nothing is revoked. Revocation is
  // checked only after authentication, so only genuine tokens are looked up.
  if (any_revoked_.load(std::memory_order_acquire)) {
    std::shared_lock lock(revoked_mu_);
    if (revoked_.contains(std::string(token))) return {0, {}, ErrRevoked};
  }
  // Expiry sits in bytes 0..7 and the number in bytes 8..15 of the plaintext.
  return {GetBE(plain + 8), FromUnix(static_cast<std::int64_t>(GetBE(plain))), nullptr};
}

Verified Token::Verify(std::string_view token) const {
  Opened o = Inspect(token);
  if (o.err) return {0, o.err};
  // Strictly later: a token whose expiry second equals Now() is still valid, and an expired one
  // keeps its number.
  if (Now() > o.expiry) return {o.number, ErrExpired};
  return {o.number, nullptr};
}

void Token::Revoke(std::string_view token) {
  Opened o = Inspect(token);
  // Only tokens that open under the current key are stored, each with its expiry, so the sweeper
  // can forget it.
  if (o.err) return;  // refused already
  {
    std::unique_lock lock(revoked_mu_);
    // Keyed by the exact token text; a second Revoke of the same text keeps the first entry.
    revoked_.emplace(std::string(token), o.expiry);
    any_revoked_.store(true, std::memory_order_release);
  }
  {
    // Set under wake_mu_ so the sweeper cannot miss the wake-up between testing signalled_ and
    // waiting.
    std::lock_guard lock(wake_mu_);
    signalled_ = true;
  }
  wake_.notify_one();
}

void Token::Sweep() {
  const Time now = Now();
  std::unique_lock lock(revoked_mu_);
  // Only expiries strictly before now go, matching Verify: a token expiring this very second stays
  // refused.
  std::erase_if(revoked_, [&](const auto& e) { return e.second < now; });
  any_revoked_.store(!revoked_.empty(), std::memory_order_release);
}

void Token::RunSweeper(std::stop_token st) {
  using namespace std::chrono_literals;
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      auto woken = [this] { return signalled_; };
      // With entries present the sweeper also wakes every minute to drop expired ones; with none
      // it sleeps until Revoke signals or a stop is requested.
      if (any_revoked_.load(std::memory_order_acquire)) {
        wake_.wait_for(lock, st, 1min, woken);
      } else {
        wake_.wait(lock, st, woken);
      }
      if (st.stop_requested()) return;
      // Cleared before sweeping, so a Revoke during the sweep sets it again and causes another
      // pass.
      signalled_ = false;
    }
    guardo::Catch([this] { Sweep(); });
  }
}

Token& Default() {
  // Never destroyed: requests may still open tokens while the process exits.
  static Token* t = [] {
    auto* token = new Token();
    // An empty seed gives a random key and starts the sweeper of the shared codec.
    token->Init({});
    return token;
  }();
  return *t;
}

}  // namespace tallyx
