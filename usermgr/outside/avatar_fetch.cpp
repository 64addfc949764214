// The address is the client's: the download goes only to http or https hosts at globally
// reachable addresses that are not the hub's own, and reads no more than an avatar may hold.
#include "usermgr/outside/avatar_fetch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/http/client.h"
#include "base/netip.h"
#include "guardo/guardo.h"

namespace usermgr::outside {
namespace {

constexpr auto kDownloadTime = std::chrono::seconds(60);
constexpr int kMaxRedirects = 10;

base::http::Client& client() {
  // Redirects are followed here, hop by hop, so every hop is checked; no proxy stands between
  // the check and the connection.
  static base::http::Client c([] {
    base::http::ClientOptions o;
    o.timeout = kDownloadTime;
    o.follow_redirects = false;
    o.proxy_from_environment = false;
    return o;
  }());
  return c;
}

[[noreturn]] void fail(const std::string& text) { guardo::Raise("getAvatar: " + text); }

// The address to connect to for host: the first that may be reached (with any, the first of
// all). Raises when there is none.
std::string pickAddress(const std::string& host, const std::string& shown, bool any) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    fail(base::Sprintf("lookup of %s failed: %s", {host, std::string(gai_strerror(rc))}));
  const std::vector<base::IP> own = any ? std::vector<base::IP>() : detail::HostAddresses();
  std::string picked;
  for (addrinfo* a = res; a && picked.empty(); a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (!::inet_ntop(a->ai_family, src, buf, sizeof buf)) continue;
    std::optional<base::IP> ip = base::ParseIP(buf);
    if (ip && (any || detail::AvatarHostAllowed(*ip, own))) picked = buf;
  }
  ::freeaddrinfo(res);
  if (picked.empty()) fail(shown + ": the host's address is not a globally reachable one");
  return picked;
}

// The target of a Location header, read against the address that answered with it.
std::string resolveLocation(const base::http::URL& base, const std::string& loc) {
  base::http::URL ref;
  if (base::http::ParseURL(loc, ref) == nullptr && ref.IsAbs()) return loc;
  if (loc.rfind("//", 0) == 0) return base.scheme + ":" + loc;
  const std::string origin = base.scheme + "://" + base.host;
  if (!loc.empty() && loc.front() == '/') return origin + loc;
  std::string dir = base.EscapedPath();
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + loc;
}

// What an avatar download may reach: the IANA IPv4 and IPv6 special-purpose registries (an
// entry not globally reachable is refused; a reachable one inside it is open again), multicast,
// and everything IPv6 outside global unicast. The longest prefix that holds an address decides.
// Forms that embed an IPv4 address are judged by that address.
struct Range {
  enum Kind { kRefused, kReachable, kEmbedsIPv4 };
  const char* cidr;
  Kind kind;
  const char* name;
  int v4_at = 0;  // kEmbedsIPv4: the byte where the IPv4 address begins
};

constexpr Range kRanges[] = {
    {"0.0.0.0/8", Range::kRefused, "this network"},
    {"10.0.0.0/8", Range::kRefused, "private use"},
    {"100.64.0.0/10", Range::kRefused, "shared address space"},
    {"127.0.0.0/8", Range::kRefused, "loopback"},
    {"169.254.0.0/16", Range::kRefused, "link local"},
    {"172.16.0.0/12", Range::kRefused, "private use"},
    {"192.0.0.0/24", Range::kRefused, "IETF protocol assignments"},
    {"192.0.0.9/32", Range::kReachable, "port control protocol anycast"},
    {"192.0.0.10/32", Range::kReachable, "traversal using relays around NAT anycast"},
    {"192.0.2.0/24", Range::kRefused, "documentation (TEST-NET-1)"},
    {"192.88.99.0/24", Range::kRefused, "deprecated 6to4 relay anycast"},
    {"192.168.0.0/16", Range::kRefused, "private use"},
    {"198.18.0.0/15", Range::kRefused, "benchmarking"},
    {"198.51.100.0/24", Range::kRefused, "documentation (TEST-NET-2)"},
    {"203.0.113.0/24", Range::kRefused, "documentation (TEST-NET-3)"},
    {"224.0.0.0/4", Range::kRefused, "multicast"},
    {"240.0.0.0/4", Range::kRefused, "reserved"},  // the limited broadcast address included

    {"::/0", Range::kRefused, "reserved (outside global unicast)"},
    {"::/128", Range::kRefused, "unspecified"},
    {"::1/128", Range::kRefused, "loopback"},
    {"::/96", Range::kEmbedsIPv4, "IPv4-compatible", 12},
    {"::ffff:0:0/96", Range::kEmbedsIPv4, "IPv4-mapped", 12},
    {"64:ff9b::/96", Range::kEmbedsIPv4, "IPv4/IPv6 translation", 12},
    {"64:ff9b:1::/48", Range::kRefused, "local-use IPv4/IPv6 translation"},
    {"100::/64", Range::kRefused, "discard-only"},
    {"100:0:0:1::/64", Range::kRefused, "dummy prefix"},
    {"2000::/3", Range::kReachable, "global unicast"},
    {"2001::/23", Range::kRefused, "IETF protocol assignments"},
    {"2001:1::1/128", Range::kReachable, "port control protocol anycast"},
    {"2001:1::2/128", Range::kReachable, "traversal using relays around NAT anycast"},
    {"2001:1::3/128", Range::kReachable, "DNS-SD service registration protocol anycast"},
    {"2001:3::/32", Range::kReachable, "automatic multicast tunneling"},
    {"2001:4:112::/48", Range::kReachable, "AS112-v6"},
    {"2001:20::/28", Range::kReachable, "ORCHIDv2"},
    {"2001:30::/28", Range::kReachable, "drone remote ID"},
    {"2001:db8::/32", Range::kRefused, "documentation"},
    {"2002::/16", Range::kEmbedsIPv4, "6to4", 2},
    {"3fff::/20", Range::kRefused, "documentation"},
    {"5f00::/16", Range::kRefused, "segment routing"},
    {"fc00::/7", Range::kRefused, "unique local"},
    {"fe80::/10", Range::kRefused, "link local"},
    {"fec0::/10", Range::kRefused, "site local"},
    {"ff00::/8", Range::kRefused, "multicast"},
};

const Range* rangeOf(const base::IP& ip) {
  static const std::vector<std::pair<base::IPNet, const Range*>> nets = [] {
    std::vector<std::pair<base::IPNet, const Range*>> out;
    for (const Range& r : kRanges) out.emplace_back(base::ParseCIDR(r.cidr).first, &r);
    return out;
  }();
  const std::pair<base::IPNet, const Range*>* best = nullptr;
  for (const auto& n : nets) {
    if (n.first.Contains(ip) && (!best || n.first.bits > best->first.bits)) best = &n;
  }
  return best ? best->second : nullptr;
}

// The IPv4 address an address embeds, or the address itself.
base::IP judged(const base::IP& ip) {
  const Range* r = rangeOf(ip);
  if (!r || r->kind != Range::kEmbedsIPv4) return ip;
  base::IP v4 = *base::ParseIP("0.0.0.0");
  std::copy_n(ip.bytes.begin() + r->v4_at, 4, v4.bytes.begin() + 12);
  return v4;
}

std::mutex exempt_mu;
std::vector<base::IPNet> exempt;

}  // namespace

std::string detail::RefusedRange(const base::IP& ip) {
  const base::IP v = judged(ip);
  const Range* r = rangeOf(v);
  if (!r || r->kind == Range::kReachable) return "";
  return std::string(r->cidr) + " " + r->name;
}

std::vector<base::IP> detail::HostAddresses() {
  std::vector<base::IP> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) fail(std::string("the host's addresses are unknown: ") + std::strerror(errno));
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    base::IP ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      ip = *base::ParseIP("0.0.0.0");
      std::memcpy(ip.bytes.data() + 12, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      ip.v4 = std::memcmp(ip.bytes.data(), kMapped, sizeof kMapped) == 0;
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

bool detail::AvatarHostAllowed(const base::IP& ip, const std::vector<base::IP>& own) {
  {
    std::lock_guard lock(exempt_mu);
    for (const auto& n : exempt)
      if (n.Contains(ip)) return true;
  }
  if (!RefusedRange(ip).empty()) return false;
  const base::IP v = judged(ip);
  return std::find(own.begin(), own.end(), ip) == own.end() && std::find(own.begin(), own.end(), v) == own.end();
}

void detail::ExemptAvatarHosts(std::vector<base::IPNet> nets) {
  std::lock_guard lock(exempt_mu);
  exempt = std::move(nets);
}

std::optional<std::string> getAvatar(const std::string& address, bool allow_private) {
  const auto deadline = std::chrono::steady_clock::now() + kDownloadTime;
  std::string target = address;
  for (int hop = 0;; ++hop) {
    base::http::URL u;
    if (base::Error err = base::http::ParseURL(target, u)) fail(err->Error());
    const std::string shown = u.Redacted();
    if (u.scheme != "http" && u.scheme != "https") fail(shown + ": only http and https addresses are fetched");
    if (u.Hostname().empty()) fail(shown + ": no host");

    base::http::ClientRequest req("GET", target);
    req.deadline = deadline;
    // Connect to the address that was checked, not to whatever a second lookup gives.
    const std::string ip = pickAddress(u.Hostname(), shown, allow_private);
    base::http::URL pinned = u;
    pinned.host = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + (u.Port().empty() ? "" : ":" + u.Port());
    req.url = pinned.String();
    req.tls_server_name = u.Hostname();

    std::string body, location;
    bool too_large = false;
    base::Error err = client().Stream(
        req,
        [&](const base::http::ClientResponse& r) {
          if (r.status >= 300 && r.status < 400 && !r.header.Get("Location").empty()) {
            location = r.header.Get("Location");
            return false;
          }
          too_large = r.content_length > static_cast<int64_t>(kAvatarMax);
          return !too_large;
        },
        [&](std::string_view data) {
          if (body.size() + data.size() > kAvatarMax) {
            too_large = true;
            return false;
          }
          body.append(data);
          return true;
        });
    if (too_large) return std::nullopt;
    if (!location.empty()) {
      if (hop + 1 >= kMaxRedirects) fail(shown + ": stopped after 10 redirects");
      target = resolveLocation(u, location);
      continue;
    }
    if (err) fail(err->Error());
    // The body is the image whatever the status: the account's check of the image judges it.
    return body;
  }
}

}  // namespace usermgr::outside
