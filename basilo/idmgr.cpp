/*
 * Turns a 32-digit hexadecimal device identifier into a 1024-byte identity key. Load decodes the
 * identifier, picks the master key of the slot named by its first byte, turns a '0x' master into
 * raw bytes and calls DeriveKey. DeriveKey seeds KeyStream with the CRC-64 of the master and
 * starts an HMAC-MD5 keyed by the master over the identifier. It then appends the running MAC
 * after each batch of 16 generator bytes until 1024 bytes are collected. OpenSSL failures are
 * raised through guardo, and Load's Catch turns them back into a returned error.
 */
#include "basilo/idmgr.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

#include "base/format.h"
#include "base/strconv.h"
#include "guardo/guardo.h"

namespace basilo {
namespace {

constexpr size_t kKeySize = 1024;
// Number of generator bytes fed into the MAC per round.
constexpr size_t kSumSize = 16;

// Decodes hexadecimal digits; false on an odd length or a non-digit.
bool DecodeHex(std::string_view hex, std::string& out) {
  // 'a' fails on its odd length; 'zz' fails because HexDigit gives a negative value for a
  // non-digit.
  if (hex.size() % 2) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = base::HexDigit(static_cast<unsigned char>(hex[i]));
    const int lo = base::HexDigit(static_cast<unsigned char>(hex[i + 1]));
    if (hi < 0 || lo < 0) return false;
    // The first digit supplies the high nibble: '1f' becomes the byte 0x1f.
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacDeleter>;

// OpenSSL MAC calls return 1 on success, and anything else raises.
void Check(int ok, const char* what) {
  if (ok != 1) guardo::Raise(std::string("IDManager: HMAC-MD5 ") + what + " failed");
}

// An HMAC-MD5 over everything written so far, read without ending it.
class RunningHmac {
 public:
  explicit RunningHmac(std::string_view key) {
    // Fetched once per process and never freed; a failed fetch stays null, so every later
    // construction raises too.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) guardo::Raise("IDManager: HMAC is not available");
    ctx_.reset(EVP_MAC_CTX_new(mac));
    if (!ctx_) guardo::Raise("IDManager: HMAC-MD5 context failed");
    // A writable buffer, because OSSL_PARAM_construct_utf8_string takes a char pointer.
    char digest[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // A zero-length key still needs a valid pointer.
    static const unsigned char kNone = 0;
    const auto* k = key.empty() ? &kNone : reinterpret_cast<const unsigned char*>(key.data());
    Check(EVP_MAC_init(ctx_.get(), k, key.size(), params), "init");
  }
  void Write(const void* data, size_t n) { Check(EVP_MAC_update(ctx_.get(), static_cast<const unsigned char*>(data), n), "update"); }
  void AppendSum(std::string& out) const {
    // Finishing a duplicate leaves ctx_ open, so later Writes keep extending the same MAC and each
    // sum covers everything written from the start.
    MacCtx copy(EVP_MAC_CTX_dup(ctx_.get()));
    if (!copy) guardo::Raise("IDManager: HMAC-MD5 copy failed");
    unsigned char sum[EVP_MAX_MD_SIZE];
    size_t n = 0;
    Check(EVP_MAC_final(copy.get(), sum, &n, sizeof sum), "final");
    out.append(reinterpret_cast<const char*>(sum), n);
  }

 private:
  MacCtx ctx_;
};

}  // namespace

namespace detail {

uint64_t CRC64ISO(std::string_view data) {
  static const auto table = [] {
    std::array<uint64_t, 256> t{};
    constexpr uint64_t kPoly = 0xD800000000000000ULL;  // x^64 + x^4 + x^3 + x + 1, reflected
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint64_t crc = ~uint64_t{0};
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  // Starts from all ones and inverts at the end, so for empty input the two cancel and the result
  // is 0.
  return ~crc;
}

uint8_t KeyStream::Next() {
  // The state advances before a byte is taken, so the seed itself never reaches the output.
  state_ = state_ * kMultiplier + kIncrement;
  return static_cast<uint8_t>(static_cast<uint32_t>(state_) >> 24);
}

std::string DeriveKey(std::string_view master, const std::array<uint8_t, 16>& uuid) {
  // Both the generator seed and the MAC key come from the master, so the same master and
  // identifier always give the same key.
  KeyStream gen(CRC64ISO(master));
  RunningHmac mac(master);
  mac.Write(uuid.data(), uuid.size());
  std::string out;
  out.reserve(kKeySize);
  mac.AppendSum(out);
  // Each sum adds 16 bytes, so 64 sums are appended: the first over the identifier alone, and the
  // k-th over the identifier and the first k-1 batches of draws.
  while (out.size() < kKeySize) {
    uint8_t draw[kSumSize];
    for (uint8_t& b : draw) b = gen.Next();
    mac.Write(draw, sizeof draw);
    mac.AppendSum(out);
  }
  // Cuts off any excess when the sum length does not divide 1024; with 16-byte sums nothing is
  // cut.
  out.resize(kKeySize);
  return out;
}

}  // namespace detail

std::string Ident::String() const {
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(uuid_.data()), uuid_.size()));
  // Without properties the bare hex is returned, with no trailing space or parentheses.
  if (prop_.empty()) return hex;
  return base::Sprintf("%s (%s)", {hex, prop_.Encode()});
}

std::pair<Ident, base::Error> IDManager::Load(std::string_view id, base::http::Values props) const {
  std::string raw;
  if (!DecodeHex(id, raw))
    return {Ident(), base::NewError(base::Sprintf("IDManager.Load: '%s' is not a valid hex string", {std::string(id)}))};
  if (raw.size() != 16)
    return {Ident(), base::NewError(base::Sprintf("IDManager.Load: length of ID must be 16 (got %d bytes)", {raw.size()}))};
  std::array<uint8_t, 16> uuid{};
  for (size_t i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(raw[i]);
  // The first identifier byte selects the master, so IDs starting '01' and '02' are keyed by
  // different slots.
  const unsigned slot = uuid[0];
  auto it = find(static_cast<uint8_t>(slot));
  // An empty master text counts as unconfigured, the same as a missing slot.
  if (it == end() || it->second.empty()) return {Ident(), base::NewError(base::Sprintf("unknown UUID slot %d", {slot}))};
  std::string master = it->second;
  // Only a lowercase '0x' prefix switches to hex, and the digits after it must decode, otherwise
  // the slot is reported as invalid.
  if (std::string_view(master).starts_with("0x")) {
    std::string bytes;
    if (!DecodeHex(std::string_view(master).substr(2), bytes))
      return {Ident(), base::NewError(base::Sprintf("invalid key for slot %d", {slot}))};
    master = std::move(bytes);
  }
  std::string key;
  // DeriveKey raises when OpenSSL fails, and Catch brings that failure back as the returned error.
  base::Error err = guardo::Catch([&] { key = detail::DeriveKey(master, uuid); });
  if (err) return {Ident(), err};
  return {Ident(std::move(props), std::move(key), uuid), nullptr};
}

void to_json(nlohmann::ordered_json& j, const IDManager& m) {
  // Member names in ascending byte order, as every map is written ("10" before "2").
  std::map<std::string, std::string> by_name;
  for (const auto& [slot, key] : m) by_name[std::to_string(slot)] = key;
  j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the text order of the sorted map is the order written.
  for (auto& [name, key] : by_name) j[name] = std::move(key);
}

}  // namespace basilo
