#pragma once
// IP addresses and networks in CIDR form, with the platform's parsing rules and texts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// An IPv4 or IPv6 address; IPv4 addresses are held in their IPv4-mapped IPv6 form.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  bool IsLoopback() const;
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// Parses "1.2.3.4", "::1", "::ffff:1.2.3.4"; no zone, no brackets.
std::optional<IP> ParseIP(std::string_view s);

struct IPNet {
  IP ip;       // the network address (masked)
  int bits = 0;  // prefix length within the address family

  bool Contains(const IP& addr) const;
  std::string String() const;  // "10.0.0.0/8"
};

// "10.1.2.3/8" gives the network 10.0.0.0/8; a failure is "invalid CIDR address: <s>".
std::pair<IPNet, Error> ParseCIDR(std::string_view s);

}  // namespace base
