#pragma once
// Avatar images downloaded from addresses that clients hand over (the registration, the
// WeChat hand-off). Safe to call from many requests at once.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/netip.h"

namespace usermgr::outside {

// The largest avatar image: what the blob column holds.
constexpr size_t kAvatarMax = 65535;

// The body of a GET on an avatar address (60 seconds at most, redirects followed): only http
// and https, and no loopback, private or link-local host unless allow_private. Nothing when the
// image is larger than kAvatarMax; other failures are raised.
std::optional<std::string> getAvatar(const std::string& address, bool allow_private);

namespace detail {
// The refused range that holds ip, by its table name ("100.64.0.0/10 shared address space"),
// or "" for a globally reachable unicast address. An IPv4 address embedded in an IPv4-mapped,
// IPv4-compatible, NAT64 or 6to4 address is judged as that IPv4 address.
std::string RefusedRange(const base::IP& ip);
// The addresses of this host's interfaces (read anew at each call).
std::vector<base::IP> HostAddresses();
// Whether an avatar download may connect to ip: outside every refused range and none of own
// (nor an address embedding one of them), or among the nets that ExemptAvatarHosts names.
bool AvatarHostAllowed(const base::IP& ip, const std::vector<base::IP>& own);
// Tests only: nets that avatar downloads may reach although they are refused (fakes on
// loopback standing in for public hosts); empty by default.
void ExemptAvatarHosts(std::vector<base::IPNet> nets);
}  // namespace detail

}  // namespace usermgr::outside
