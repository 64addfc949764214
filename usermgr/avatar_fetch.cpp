// Avatar images downloaded from addresses that clients hand over (the registration, the
// WeChat hand-off). The address is the client's: the download goes only to http or https
// hosts outside the hub's own networks, and reads no more than an avatar may hold.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>

#include "base/format.h"
#include "base/http/client.h"
#include "base/netip.h"
#include "guardo/guardo.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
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

// The address to connect to for host: the first that may be reached. Raises when there is none.
std::string pickAddress(const std::string& host, const std::string& shown) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    fail(base::Sprintf("lookup of %s failed: %s", {host, std::string(gai_strerror(rc))}));
  std::string picked;
  for (addrinfo* a = res; a && picked.empty(); a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (!::inet_ntop(a->ai_family, src, buf, sizeof buf)) continue;
    std::optional<base::IP> ip = base::ParseIP(buf);
    if (ip && detail::PublicAddress(*ip)) picked = buf;
  }
  ::freeaddrinfo(res);
  if (picked.empty()) fail(shown + ": the host is in a loopback, private or link-local network");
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

}  // namespace

bool detail::PublicAddress(base::IP ip) {
  // An IPv4 address written in its IPv6 form is judged as IPv4.
  static const std::array<uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!ip.v4 && std::equal(mapped.begin(), mapped.end(), ip.bytes.begin())) ip.v4 = true;
  static const std::vector<base::IPNet> closed = [] {
    std::vector<base::IPNet> out;
    for (const char* c : {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                          "192.168.0.0/16", "::/128", "::1/128", "fe80::/10", "fc00::/7"})
      out.push_back(base::ParseCIDR(c).first);
    return out;
  }();
  for (const auto& n : closed)
    if (n.Contains(ip)) return false;
  return true;
}

std::string getAvatar(const std::string& address) {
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
    if (!Settings().AllowPrivateAvatarHosts) {
      // Connect to the address that was checked, not to whatever a second lookup gives.
      std::string ip = pickAddress(u.Hostname(), shown);
      base::http::URL pinned = u;
      pinned.host = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + (u.Port().empty() ? "" : ":" + u.Port());
      req.url = pinned.String();
      req.tls_server_name = u.Hostname();
    }

    std::string body, location;
    bool too_large = false;
    base::Error err = client().Stream(
        req,
        [&](const base::http::ClientResponse& r) {
          if (r.status >= 300 && r.status < 400 && !r.header.Get("Location").empty()) {
            location = r.header.Get("Location");
            return false;
          }
          too_large = r.content_length > static_cast<int64_t>(detail::kAvatarMax);
          return !too_large;
        },
        [&](std::string_view data) {
          if (body.size() + data.size() > detail::kAvatarMax) {
            too_large = true;
            return false;
          }
          body.append(data);
          return true;
        });
    // Refused as the account's check refuses a stored image over the limit.
    if (too_large) guardo::Raise(std::make_shared<ErrParseProp>("avatar size exceeded 64K"));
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

}  // namespace usermgr
