/*
 * Tests the token codec end to end: layout, round trips, refusal of every kind of damaged text,
 * expiry, key changes, rekeying under concurrent use, revocation and the shared default codec.
 * Clocks are injected through the Token constructor so expiry and sweeping can be stepped by hand.
 * A fixture cross-checks the byte layout against Python's cryptography package in both directions
 * when that package is present.
 */
#include "tallyx/tallyx.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/b64.h"
#include "base/format.h"

namespace tallyx {
namespace {

using namespace std::chrono_literals;

const std::string kSeed16 = "0123456789abcdef";
const std::string kSeed32 = "0123456789abcdef0123456789ABCDEF";
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Time At(std::int64_t unix_seconds) { return Time(std::chrono::seconds(unix_seconds)); }

TEST(Tallyx, LayoutAndFreshNonces) {
  Token t;
  ASSERT_EQ(t.Init(kSeed16), nullptr);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    // Same number and expiry each time, so the 100 distinct tokens come from the random nonce
    // alone.
    std::string tok = t.New(42, At(2000000000));
    ASSERT_EQ(tok.size(), 59u);
    EXPECT_EQ(tok.find_first_not_of(kAlphabet), std::string::npos) << tok;
    std::string raw;
    ASSERT_EQ(base::b64::RawUrlDecode(tok, raw), nullptr);
    EXPECT_EQ(raw.size(), 44u);
    seen.insert(tok);
  }
  // A repeated nonce would show up here as a duplicate token.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Tallyx, RoundTripsNumberAndWholeSeconds) {
  Token t;
  ASSERT_EQ(t.Init(kSeed16), nullptr);
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1} << 40 | 12345, std::numeric_limits<std::uint64_t>::max()}) {
    Opened o = t.Inspect(t.New(n, At(1700000000) + 999ms));
    ASSERT_EQ(o.err, nullptr);
    EXPECT_EQ(o.number, n);
    // 999 ms are dropped: the token stores whole seconds only.
    EXPECT_EQ(o.expiry, At(1700000000));  // fractions dropped
  }
  // Times before 1970 keep their second, rounded down.
  EXPECT_EQ(t.Inspect(t.New(1, At(-10) + 500ms)).expiry, At(-10));
}

TEST(Tallyx, EveryAlteredCharacterIsRefused) {
  Token t;
  ASSERT_EQ(t.Init(kSeed16), nullptr);
  const std::string tok = t.New(7, At(2000000000));
  for (std::size_t i = 0; i < tok.size(); ++i) {
    // Each neighbour in the alphabet, so the last character's unused low bits are hit too.
    for (int step : {1, 2, 3}) {
      std::string bad = tok;
      // Moves the character 1 to 3 places along the alphabet with wrap-around; '_' plus 1 becomes
      // 'A'.
      bad[i] = kAlphabet[(kAlphabet.find(tok[i]) + step) % kAlphabet.size()];
      Opened o = t.Inspect(bad);
      ASSERT_NE(o.err, nullptr) << "position " << i << " step " << step;
      EXPECT_EQ(o.err->Error().rfind("corrupted token: ", 0), 0u) << o.err->Error();
      EXPECT_EQ(o.number, 0u);
    }
  }
}

TEST(Tallyx, MalformedTexts) {
  Token t;
  ASSERT_EQ(t.Init(kSeed16), nullptr);
  const std::string tok = t.New(7, At(2000000000));
  struct Case {
    std::string text;
    std::string error;
  };
  // Traced through Inspect: "" and "AAAA" decode to 0 and 3 bytes, under the 12-byte nonce; 16, 56
  // and 63 characters decode to 12, 42 and 47 bytes, which pass the length floor but are not 44
  // and fail as unauthenticated; '+', '/', '=', '\n' and '\r' are refused by the alphabet test at
  // their offset; 57 characters leave one odd character, which the decoder refuses.
  const Case cases[] = {
      {"", "token empty or too short"},
      {"AAAA", "token empty or too short"},
      {tok.substr(0, 16), "corrupted token: cipher: message authentication failed"},
      {tok.substr(0, 56), "corrupted token: cipher: message authentication failed"},
      {tok + "AAAA", "corrupted token: cipher: message authentication failed"},
      {"+" + tok.substr(1), "corrupted token: illegal base64 data at input byte 0"},
      {tok.substr(0, 10) + "/" + tok.substr(11), "corrupted token: illegal base64 data at input byte 10"},
      {tok + "=", "corrupted token: illegal base64 data at input byte 59"},
      {tok.substr(0, 20) + "\n" + tok.substr(20), "corrupted token: illegal base64 data at input byte 20"},
      {tok.substr(0, 20) + "\r" + tok.substr(20), "corrupted token: illegal base64 data at input byte 20"},
      {tok.substr(0, 57), "corrupted token: illegal base64 data at input byte 56"},
  };
  for (const auto& c : cases) {
    Opened o = t.Inspect(c.text);
    ASSERT_NE(o.err, nullptr) << c.text;
    EXPECT_EQ(o.err->Error(), c.error) << c.text;
    Verified v = t.Verify(c.text);
    ASSERT_NE(v.err, nullptr) << c.text;
    EXPECT_EQ(v.err->Error(), c.error);
    EXPECT_EQ(v.number, 0u);
  }
  EXPECT_EQ(t.Inspect("").err, ErrTooShort);

  // The cause stays reachable behind the text.
  base::Error wrong_key = t.Inspect(Token().New(1, At(2000000000))).err;
  // A token sealed under another random key fails authentication and still unwraps to ErrCipher.
  EXPECT_TRUE(base::Is(wrong_key, ErrCipher));
  base::Error bad_char = t.Inspect("*" + tok.substr(1)).err;
  // The alphabet refusal wraps exactly one cause, whose text is the message without the "corrupted
  // token: " prefix.
  ASSERT_EQ(base::Unwrap(bad_char).size(), 1u);
  EXPECT_EQ(base::Unwrap(bad_char)[0]->Error(), "illegal base64 data at input byte 0");
}

TEST(Tallyx, ExpiryIsCheckedOnlyByVerify) {
  std::atomic<std::int64_t> now{1000};
  Token t([&] { return At(now.load()); });
  ASSERT_EQ(t.Init(kSeed16), nullptr);
  const std::string tok = t.New(99, At(1500));

  // Expiry equal to the clock counts as valid, because Verify tests strictly later.
  now = 1500;  // the expiry second itself is still valid
  Verified v = t.Verify(tok);
  EXPECT_EQ(v.err, nullptr);
  EXPECT_EQ(v.number, 99u);

  now = 1501;
  v = t.Verify(tok);
  ASSERT_EQ(v.err, ErrExpired);
  EXPECT_EQ(v.err->Error(), "expired token");
  EXPECT_EQ(v.number, 99u);
  // Inspect ignores the clock, so the expired token still opens.
  Opened o = t.Inspect(tok);
  EXPECT_EQ(o.err, nullptr);
  EXPECT_EQ(o.number, 99u);
}

TEST(Tallyx, KeysAndSeeds) {
  Token a;
  Token b;
  ASSERT_EQ(a.Init(kSeed16), nullptr);
  ASSERT_EQ(b.Init(kSeed16), nullptr);
  const std::string tok = a.New(5, At(2000000000));
  // Two Tokens given the same seed open each other's tokens.
  EXPECT_EQ(b.Inspect(tok).number, 5u);  // same seed, same key

  base::Error err = a.Init(std::string(20, 'x'));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "length of seed must be 16 or 32 bytes");
  // The refused 20-byte seed left the 16-byte key in place.
  EXPECT_EQ(a.Inspect(tok).number, 5u);  // the key stayed

  ASSERT_EQ(a.Init(kSeed32), nullptr);
  // After switching to the 32-byte key, the old token no longer authenticates.
  base::Error stale = a.Inspect(tok).err;
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(stale->Error(), "corrupted token: cipher: message authentication failed");
  const std::string tok256 = a.New(6, At(2000000000));
  EXPECT_EQ(a.Inspect(tok256).number, 6u);
  // b still holds the 16-byte key, so the AES-256 token fails there.
  EXPECT_NE(b.Inspect(tok256).err, nullptr);

  // An empty seed is a fresh random key each time.
  ASSERT_EQ(a.Init(""), nullptr);
  const std::string r1 = a.New(1, At(2000000000));
  ASSERT_EQ(a.Init(""), nullptr);
  EXPECT_NE(a.Inspect(r1).err, nullptr);
  Token unkeyed;  // keyed at random even before Init
  // A Token that never had Init cannot open tokens of the kSeed16 key but opens its own.
  EXPECT_NE(unkeyed.Inspect(tok).err, nullptr);
  EXPECT_EQ(unkeyed.Inspect(unkeyed.New(3, At(2000000000))).number, 3u);
}

TEST(Tallyx, RekeyingWhileOpeningNeverMixesKeys) {
  Token t;
  ASSERT_EQ(t.Init(kSeed16), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> opened{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (std::uint64_t i = 0; !stop; ++i) {
        // The worker index in the top byte keeps every worker's numbers distinct, so a token
        // opened with the wrong number counts as wrong.
        const std::uint64_t n = (std::uint64_t(w) << 56) | i;
        Opened o = t.Inspect(t.New(n, At(2000000000)));
        // A token sealed before a rekey and opened after it fails authentication; that is the only
        // error allowed, and any other error or a changed number counts as wrong.
        if (o.err == nullptr) {
          ++opened;
          if (o.number != n) ++wrong;
        } else if (o.err->Error() != "corrupted token: cipher: message authentication failed") {
          ++wrong;
        }
      }
    });
  }
  // Rekey until the workers have opened tokens in between, however slowly a busy machine runs them.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // At least 200 rekeys, alternating 16- and 32-byte seeds, then more until 100 tokens have opened
  // or 20 seconds pass.
  for (int i = 0; i < 200 || (opened < 100 && std::chrono::steady_clock::now() < give_up); ++i) {
    ASSERT_EQ(t.Init(i % 2 ? kSeed16 : kSeed32), nullptr);
    std::this_thread::sleep_for(100us);
  }
  stop = true;
  for (auto& th : workers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(opened.load(), 0);
}

TEST(Tallyx, RevokedTokensAndTheSweeper) {
  std::atomic<std::int64_t> now{1000};
  Token t([&] { return At(now.load()); });
  ASSERT_EQ(t.Init(kSeed16), nullptr);
  const std::string tok = t.New(8, At(1100));
  t.Revoke(tok);
  EXPECT_EQ(t.Inspect(tok).err, ErrRevoked);
  EXPECT_EQ(t.Inspect(tok).number, 0u);
  EXPECT_EQ(t.Verify(tok).err, ErrRevoked);
  t.Sweep();
  // Expiry 1100 is after now 1000, so the sweep keeps the entry.
  EXPECT_EQ(t.Inspect(tok).err, ErrRevoked);  // not expired yet: kept
  now = 1200;
  // At 1200 the entry's expiry has passed and it is dropped; the token then opens again but Verify
  // reports it expired.
  t.Sweep();
  EXPECT_EQ(t.Inspect(tok).err, nullptr);
  EXPECT_EQ(t.Verify(tok).err, ErrExpired);
}

TEST(Tallyx, DefaultCodec) {
  // The free functions go through Default(), so Default().Inspect opens the same token.
  const std::string tok = New(77, std::chrono::system_clock::now() + 1h);
  Verified v = Verify(tok);
  EXPECT_EQ(v.err, nullptr);
  EXPECT_EQ(v.number, 77u);
  EXPECT_EQ(Default().Inspect(tok).number, 77u);
}

// An independent AES-GCM implementation proves the layout in both directions.
class PythonCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips unless both the interpreter and the AESGCM module are available; the import check's
    // exit status decides.
    if (access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3 with the cryptography package is not installed";
    }
    char path[] = "/tmp/tallyx-xcheck-XXXXXX.py";
    // The suffix length 3 keeps ".py" while the six X's are replaced.
    int fd = mkstemps(path, 3);
    ASSERT_GE(fd, 0);
    close(fd);
    script_ = path;
    // "open" re-pads the Base64 to a multiple of 4 and unpacks a signed expiry then an unsigned
    // number, both big-endian; "seal" builds nonce, ciphertext and tag the same way, so both
    // directions check the whole layout.
    std::ofstream(script_) << R"(import base64, os, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[2])
if sys.argv[1] == "open":
    text = sys.argv[3]
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    plain = AESGCM(key).decrypt(raw[:12], raw[12:], None)
    expiry, number = struct.unpack(">qQ", plain)
    print(expiry, number)
else:
    number, expiry = int(sys.argv[3]), int(sys.argv[4])
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, struct.pack(">qQ", expiry, number), None)
    print(base64.urlsafe_b64encode(nonce + sealed).decode().rstrip("="))
)";
  }
  void TearDown() override {
    if (!script_.empty()) std::remove(script_.c_str());
  }

  std::string Run(const std::string& args) {
    std::string cmd = "/usr/bin/python3 " + script_ + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    // A failed popen returns empty output, which fails the comparisons in the test.
    if (!p) return "";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // A nonzero exit from the script, for instance a failed decryption, fails the test here.
    EXPECT_EQ(pclose(p), 0) << cmd;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static std::string Hex(const std::string& s) {
    // Lowercase hex of the raw seed bytes, as bytes.fromhex reads them.
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
      h += d[c >> 4];
      h += d[c & 15];
    }
    return h;
  }

  std::string script_;
};

TEST_F(PythonCrossCheck, BothDirectionsBothKeySizes) {
  for (const std::string& seed : {kSeed16, kSeed32}) {
    Token t;
    ASSERT_EQ(t.Init(seed), nullptr);
    // The top bit is set, so the number must travel as unsigned both ways.
    const std::uint64_t n = 0xFEDCBA9876543210ull;
    EXPECT_EQ(Run("open " + Hex(seed) + " " + t.New(n, At(1893456000))), "1893456000 " + std::to_string(n));

    // Python seals the largest uint64; the reply must be the 59-character layout and open to the
    // same number and second.
    const std::string sealed = Run("seal " + Hex(seed) + " 18446744073709551615 1700000123");
    ASSERT_EQ(sealed.size(), 59u) << sealed;
    Opened o = t.Inspect(sealed);
    ASSERT_EQ(o.err, nullptr) << o.err->Error();
    EXPECT_EQ(o.number, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(o.expiry, At(1700000123));
  }
}

}  // namespace
}  // namespace tallyx
