/*
 * Turns address text into a 16-byte IP and back to text with inet_ntop. An IPv4 address is held in
 * IPv4-mapped form with v4 set. ParseCIDR reuses ParseIP, bounds the prefix length by family and
 * clears the host bits, so Contains only compares the leading bits of two addresses of the same
 * family.
 */
#include "base/netip.h"

#include <arpa/inet.h>

#include <cstring>

namespace base {

namespace {
// The first 12 bytes of every IPv4-mapped IPv6 address (::ffff:0:0/96).
constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// One to three ASCII digits. It checks both dotted parts and prefix lengths, so std::stoi in
// ParseCIDR never sees more than three digits.
bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string text(s);
  IP ip;
  in_addr a4{};
  if (text.find(':') == std::string::npos) {
    // inet_pton refuses leading zeros in some libcs and accepts them in others; check the form.
    int parts = 0;
    size_t start = 0;
    while (true) {
      size_t dot = text.find('.', start);
      std::string_view part = std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // Refuses empty parts ("1..2.3"), non-digits and leading zeros ("010"); a lone "0" passes.
      if (!AllDigits(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
      ++parts;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts != 4 || inet_pton(AF_INET, text.c_str(), &a4) != 1) return std::nullopt;
    std::memcpy(ip.bytes.data(), kV4Prefix.data(), 12);
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a6, 16);
  ip.v4 = std::memcmp(ip.bytes.data(), kV4Prefix.data(), 12) == 0;
  return ip;
}

bool IP::IsLoopback() const {
  if (v4) return bytes[12] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == one;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (v4) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

bool IPNet::Contains(const IP& addr) const {
  if (addr.v4 != ip.v4) return false;
  int offset = ip.v4 ? 12 : 0;
  int n = bits;
  for (int i = offset; i < 16 && n > 0; ++i, n -= 8) {
    // For n = 4, 0xff << 4 is 0xff0, which the cast cuts to 0xf0, keeping the byte's top four
    // bits.
    uint8_t mask = n >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - n));
    if ((addr.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(bits); }

std::pair<IPNet, Error> ParseCIDR(std::string_view s) {
  auto fail = [&] { return std::make_pair(IPNet{}, NewError("invalid CIDR address: " + std::string(s))); };
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = ParseIP(s.substr(0, slash));
  std::string_view len = s.substr(slash + 1);
  if (!ip || !AllDigits(len) || (len.size() > 1 && len[0] == '0')) return fail();
  int bits = std::stoi(std::string(len));
  int max = ip->v4 && s.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
  if (bits > max) return fail();
  IPNet net;
  net.ip = *ip;
  if (max == 128) net.ip.v4 = false;  // "::ffff:1.2.3.4/120" is an IPv6 network
  net.bits = bits;
  int offset = max == 32 ? 12 : 0;
  int n = bits;
  for (int i = offset; i < 16; ++i, n -= 8) {
    uint8_t mask = n >= 8 ? 0xff : n <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - n));
    net.ip.bytes[i] &= mask;
  }
  return {net, nullptr};
}

}  // namespace base
