// The guard replaces the C library's connect, sendto, sendmsg and getaddrinfo for the whole
// process: the binary's own definitions come first in the dynamic linker's search, so libcurl,
// the database client and Asio call these too. What may pass goes on to the C library's own.
#include "base/testing/loopback_only.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

std::mutex mu;
std::vector<std::string> attempts;
std::atomic<int> expecting{0};

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Loopback, or no network address at all (a local socket, a disconnect).
bool local(const sockaddr* sa, socklen_t len) {
  if (!sa || len < sizeof(sa_family_t)) return true;
  switch (sa->sa_family) {
    case AF_UNIX:
    case AF_UNSPEC:
    case AF_NETLINK:
      return true;
    case AF_INET:
      return len >= sizeof(sockaddr_in) &&
             (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
    case AF_INET6: {
      if (len < sizeof(sockaddr_in6)) return false;
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
      return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    default:
      return false;
  }
}

std::string shown(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in->sin6_port));
  }
  return "family " + std::to_string(sa->sa_family);
}

void refuse(std::string what) {
  {
    std::lock_guard lock(mu);
    attempts.push_back(what);
  }
  if (expecting.load() == 0) ADD_FAILURE() << "refused " << what << ": tests reach nothing beyond loopback";
}

bool loopbackName(std::string_view n) {
  if (n.ends_with('.')) n.remove_suffix(1);
  std::string low(n);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low == "localhost" || low.ends_with(".localhost") || low == "localhost.localdomain" || low == "ip6-localhost" ||
         low == "ip6-loopback";
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  static const auto next = real<int (*)(int, const sockaddr*, socklen_t)>("connect");
  if (!local(addr, len)) {
    refuse("connect " + shown(addr));
    errno = ENETUNREACH;
    return -1;
  }
  return next(fd, addr, len);
}

extern "C" ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* addr, socklen_t len) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  if (addr && !local(addr, len)) {
    refuse("sendto " + shown(addr));
    errno = ENETUNREACH;
    return -1;
  }
  return next(fd, buf, n, flags, addr, len);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  static const auto next = real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  if (msg && msg->msg_name) {
    const auto* addr = static_cast<const sockaddr*>(msg->msg_name);
    if (!local(addr, msg->msg_namelen)) {
      refuse("sendmsg " + shown(addr));
      errno = ENETUNREACH;
      return -1;
    }
  }
  return next(fd, msg, flags);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  static const auto next = real<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
  if (!node) return next(node, service, hints, res);
  // Only numbers are looked up, which needs no resolver: a loopback name is answered with the
  // loopback address, whatever the hosts file holds.
  addrinfo numeric{};
  if (hints) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  if (loopbackName(node)) return next(numeric.ai_family == AF_INET6 ? "::1" : "127.0.0.1", service, &numeric, res);
  addrinfo* probe = nullptr;
  if (next(node, service, &numeric, &probe) != 0) {
    refuse("lookup " + std::string(node));
    return EAI_NONAME;
  }
  ::freeaddrinfo(probe);
  return next(node, service, hints, res);
}

namespace base::testing {

bool LoopbackOnly() {
  return ::dlsym(RTLD_DEFAULT, "connect") == reinterpret_cast<void*>(&::connect) &&
         ::dlsym(RTLD_DEFAULT, "sendto") == reinterpret_cast<void*>(&::sendto) &&
         ::dlsym(RTLD_DEFAULT, "sendmsg") == reinterpret_cast<void*>(&::sendmsg) &&
         ::dlsym(RTLD_DEFAULT, "getaddrinfo") == reinterpret_cast<void*>(&::getaddrinfo);
}

std::vector<std::string> TakeOutsideAttempts() {
  std::lock_guard lock(mu);
  return std::exchange(attempts, {});
}

ExpectOutsideAttempts::ExpectOutsideAttempts() { ++expecting; }
ExpectOutsideAttempts::~ExpectOutsideAttempts() { --expecting; }

}  // namespace base::testing
