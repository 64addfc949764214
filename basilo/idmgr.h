#pragma once
// Identity keys: per-slot master keys (the configuration section id_mgr) and the derivation
// of a device's 1024-byte identity key from its 16-byte identifier. No master key is built
// in: every slot comes from the configuration.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/url.h"

namespace basilo {

// One identity: its properties, derived key and identifier.
class Ident {
 public:
  Ident() = default;
  Ident(base::http::Values prop, std::string key, std::array<uint8_t, 16> uuid)
      : prop_(std::move(prop)), key_(std::move(key)), uuid_(uuid) {}

  // The identifier as 32 lower-case hexadecimal digits, followed by " (" the URL-encoded
  // properties ")" when there are any.
  std::string String() const;
  // The 1024 key bytes.
  const std::string& Key() const { return key_; }
  const std::array<uint8_t, 16>& UUID() const { return uuid_; }
  // The first value of one property, "" when missing.
  std::string Prop(std::string_view name) const { return prop_.Get(name); }
  const base::http::Values& Props() const { return prop_; }

 private:
  base::http::Values prop_;
  std::string key_;
  std::array<uint8_t, 16> uuid_{};
};

// Key slot -> master key text. A text beginning with "0x" stands for the bytes of its
// hexadecimal digits, any other text for its own bytes.
class IDManager : public std::map<uint8_t, std::string> {
 public:
  using std::map<uint8_t, std::string>::map;

  // The identity of id (32 hexadecimal digits), keyed by the master key of its first byte's slot.
  std::pair<Ident, base::Error> Load(std::string_view id, base::http::Values props = {}) const;
};

// An object whose member names are the slot numbers in decimal.
void to_json(nlohmann::ordered_json& j, const IDManager& m);

namespace detail {
// CRC-64 with the ISO polynomial (reflected, all-ones start and final inversion).
uint64_t CRC64ISO(std::string_view data);
// The key generator: a 64-bit linear congruential generator; each byte is the top eight bits
// of the low 32 bits of the new state.
class KeyStream {
 public:
  explicit KeyStream(uint64_t seed) : state_(seed) {}
  uint8_t Next();

  static constexpr uint64_t kMultiplier = 6364136223846793005ULL;
  static constexpr uint64_t kIncrement = 1442695040888963407ULL;

 private:
  uint64_t state_;
};
// The 1024-byte identity key of uuid under master.
std::string DeriveKey(std::string_view master, const std::array<uint8_t, 16>& uuid);
}  // namespace detail

}  // namespace basilo
