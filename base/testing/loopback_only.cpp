// The guard replaces, for the whole process, the C library's calls that reach the network: the
// connects and sends that name an address, and every entry point of its name lookup. The
// binary's own definitions come first in the dynamic linker's search, so libcurl, the database
// client and Asio call these too; the C library's calls among its own functions do not pass
// through them, so each entry point is replaced, not just the ones the others end in. What may
// pass goes on to the C library's own.
#include "base/testing/loopback_only.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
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

// An address of the family as text: "10.0.0.1", "2001:db8::1".
std::string shownAddress(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (family != AF_INET && family != AF_INET6) return "family " + std::to_string(family);
  ::inet_ntop(family, addr, buf, sizeof buf);
  return buf;
}

std::string shown(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return shownAddress(AF_INET, &in->sin_addr) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    return "[" + shownAddress(AF_INET6, &in->sin6_addr) + "]:" + std::to_string(ntohs(in->sin6_port));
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

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
GetAddrInfo realGetaddrinfo() {
  static const auto next = real<GetAddrInfo>("getaddrinfo");
  return next;
}

// A numeric address written as inet_ntop writes it, or nullptr for a name. The older lookups
// read only that form without a resolver: "0x7f000001" or "0x7f.1", numbers to getaddrinfo,
// are names to gethostbyname, which asks the name server for them.
const char* numericForm(const char* name) {
  thread_local char text[INET6_ADDRSTRLEN];
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (realGetaddrinfo()(name, nullptr, &hints, &res) != 0) return nullptr;
  const sockaddr* sa = res->ai_addr;
  const void* addr = sa->sa_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  const bool written = ::inet_ntop(sa->sa_family, addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(res);
  return written ? text : nullptr;
}

// A numeric address, which the C library reads without asking a resolver.
bool numeric(const char* name) { return numericForm(name) != nullptr; }

// The loopback address a loopback name stands for in a lookup of family (any: IPv4's).
const char* loopbackOf(int family) { return family == AF_INET6 ? "::1" : "127.0.0.1"; }

// What a forward lookup of name may hand the C library: a number in its plain form, a loopback
// name as the loopback address of the family; any other name is refused (nullptr) and recorded.
const char* passable(const char* fn, const char* name, int family) {
  if (loopbackName(name)) return loopbackOf(family);
  if (const char* number = numericForm(name)) return number;
  refuse(std::string(fn) + " " + name);
  return nullptr;
}

// A refused lookup of the resolver's own entry points: it asks a name server, so none passes.
int refuseQuery(const char* fn, std::string_view what, res_state statp = nullptr) {
  refuse(std::string(fn) + (what.empty() ? "" : " ") + std::string(what));
  h_errno = HOST_NOT_FOUND;
  if (statp) statp->res_h_errno = HOST_NOT_FOUND;
  errno = ENETUNREACH;
  return -1;
}

// The name a query message asks about, when it can be read.
std::string queriedName(const unsigned char* msg, int len) {
  char name[NS_MAXDNAME];
  if (len <= NS_HFIXEDSZ || ::dn_expand(msg, msg + len, msg + NS_HFIXEDSZ, name, sizeof name) < 0) return "";
  return name;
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

namespace {
// Whether a message may go: it names no address or a local one; else refused as fn and recorded.
bool mayGo(const char* fn, const msghdr& m) {
  if (!m.msg_name) return true;
  const auto* addr = static_cast<const sockaddr*>(m.msg_name);
  if (local(addr, m.msg_namelen)) return true;
  refuse(std::string(fn) + " " + shown(addr));
  return false;
}
}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  static const auto next = real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  if (msg && !mayGo("sendmsg", *msg)) {
    errno = ENETUNREACH;
    return -1;
  }
  return next(fd, msg, flags);
}

// One message to an address beyond loopback refuses the whole batch: none is sent.
extern "C" int sendmmsg(int fd, mmsghdr* vec, unsigned int n, int flags) {
  static const auto next = real<int (*)(int, mmsghdr*, unsigned int, int)>("sendmmsg");
  bool refused = false;
  for (unsigned int i = 0; vec && i < n; ++i) refused |= !mayGo("sendmmsg", vec[i].msg_hdr);
  if (refused) {
    errno = ENETUNREACH;
    return -1;
  }
  return next(fd, vec, n, flags);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  const GetAddrInfo next = realGetaddrinfo();
  if (!node) return next(node, service, hints, res);
  // Only numbers are looked up, which needs no resolver: a loopback name is answered with the
  // loopback address, whatever the hosts file holds.
  addrinfo numeric{};
  if (hints) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  if (loopbackName(node)) return next(loopbackOf(numeric.ai_family), service, &numeric, res);
  addrinfo* probe = nullptr;
  if (next(node, service, &numeric, &probe) != 0) {
    refuse("getaddrinfo " + std::string(node));
    return EAI_NONAME;
  }
  ::freeaddrinfo(probe);
  return next(node, service, hints, res);
}

// The lookups run later on threads of the C library's own, which call its inner getaddrinfo:
// only numbers pass. A name that is not one refuses the whole call, and nothing is queued.
extern "C" int getaddrinfo_a(int mode, gaicb* list[], int n, sigevent* sev) {
  static const auto next = real<int (*)(int, gaicb*[], int, sigevent*)>("getaddrinfo_a");
  bool refused = false;
  for (int i = 0; i < n; ++i) {
    if (list[i] && list[i]->ar_name && !numeric(list[i]->ar_name)) {
      refuse("getaddrinfo_a " + std::string(list[i]->ar_name));
      refused = true;
    }
  }
  if (refused) {
    errno = ENETUNREACH;
    return EAI_SYSTEM;
  }
  return next(mode, list, n, sev);
}

namespace {
// Whether an older forward lookup of name may go on, and with what (pass): as passable makes it,
// none as it is.
bool forwardPass(const char* fn, const char* name, int family, const char*& pass) {
  pass = name ? passable(fn, name, family) : name;
  return !name || pass;
}

// A refused lookup's failure, as the plain lookups and as the reentrant ones report it.
hostent* refusedHost() {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}

int refusedHost(hostent** result, int* herr) {
  *result = nullptr;
  *herr = HOST_NOT_FOUND;
  return ENOENT;
}
}  // namespace

extern "C" hostent* gethostbyname(const char* name) {
  static const auto next = real<hostent* (*)(const char*)>("gethostbyname");
  const char* pass;
  if (!forwardPass("gethostbyname", name, AF_INET, pass)) return refusedHost();
  return next(pass);
}

extern "C" hostent* gethostbyname2(const char* name, int family) {
  static const auto next = real<hostent* (*)(const char*, int)>("gethostbyname2");
  const char* pass;
  if (!forwardPass("gethostbyname2", name, family, pass)) return refusedHost();
  return next(pass, family);
}

extern "C" int gethostbyname_r(const char* name, hostent* ret, char* buf, size_t len, hostent** result, int* herr) {
  static const auto next = real<int (*)(const char*, hostent*, char*, size_t, hostent**, int*)>("gethostbyname_r");
  const char* pass;
  if (!forwardPass("gethostbyname_r", name, AF_INET, pass)) return refusedHost(result, herr);
  return next(pass, ret, buf, len, result, herr);
}

extern "C" int gethostbyname2_r(const char* name, int family, hostent* ret, char* buf, size_t len, hostent** result,
                                int* herr) {
  static const auto next =
      real<int (*)(const char*, int, hostent*, char*, size_t, hostent**, int*)>("gethostbyname2_r");
  const char* pass;
  if (!forwardPass("gethostbyname2_r", name, family, pass)) return refusedHost(result, herr);
  return next(pass, family, ret, buf, len, result, herr);
}

// A reverse lookup asks the resolver for every address, loopback included: none passes.
extern "C" hostent* gethostbyaddr(const void* addr, socklen_t, int family) {
  refuse("gethostbyaddr " + shownAddress(family, addr));
  return refusedHost();
}

extern "C" int gethostbyaddr_r(const void* addr, socklen_t, int family, hostent*, char*, size_t, hostent** result,
                               int* herr) {
  refuse("gethostbyaddr_r " + shownAddress(family, addr));
  return refusedHost(result, herr);
}

// Only the numeric form of the address passes; the service's name comes from the services file.
extern "C" int getnameinfo(const sockaddr* sa, socklen_t len, char* host, socklen_t hostlen, char* serv,
                           socklen_t servlen, int flags) {
  static const auto next = real<int (*)(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int)>(
      "getnameinfo");
  if (sa && host && hostlen > 0 && !(flags & NI_NUMERICHOST)) {
    refuse("getnameinfo " + shown(sa));
    return EAI_NONAME;
  }
  return next(sa, len, host, hostlen, serv, servlen, flags);
}

// The resolver's own queries go to a name server, whatever the name.
extern "C" int res_query(const char* name, int, int, unsigned char*, int) noexcept { return refuseQuery("res_query", name); }
extern "C" int res_search(const char* name, int, int, unsigned char*, int) noexcept { return refuseQuery("res_search", name); }
extern "C" int res_querydomain(const char* name, const char* domain, int, int, unsigned char*, int) noexcept {
  return refuseQuery("res_querydomain", std::string(name ? name : "") + (domain ? std::string(".") + domain : ""));
}
extern "C" int res_send(const unsigned char* msg, int len, unsigned char*, int) noexcept {
  return refuseQuery("res_send", queriedName(msg, len));
}
extern "C" int res_nquery(res_state statp, const char* name, int, int, unsigned char*, int) noexcept {
  return refuseQuery("res_nquery", name, statp);
}
extern "C" int res_nsearch(res_state statp, const char* name, int, int, unsigned char*, int) noexcept {
  return refuseQuery("res_nsearch", name, statp);
}
extern "C" int res_nquerydomain(res_state statp, const char* name, const char* domain, int, int, unsigned char*, int) noexcept {
  return refuseQuery("res_nquerydomain", std::string(name ? name : "") + (domain ? std::string(".") + domain : ""),
                     statp);
}
extern "C" int res_nsend(res_state statp, const unsigned char* msg, int len, unsigned char*, int) noexcept {
  return refuseQuery("res_nsend", queriedName(msg, len), statp);
}

namespace base::testing {

bool LoopbackOnly() {
  const std::pair<const char*, void*> replaced[] = {
      {"connect", reinterpret_cast<void*>(&::connect)},
      {"sendto", reinterpret_cast<void*>(&::sendto)},
      {"sendmsg", reinterpret_cast<void*>(&::sendmsg)},
      {"sendmmsg", reinterpret_cast<void*>(&::sendmmsg)},
      {"getaddrinfo", reinterpret_cast<void*>(&::getaddrinfo)},
      {"getaddrinfo_a", reinterpret_cast<void*>(&::getaddrinfo_a)},
      {"gethostbyname", reinterpret_cast<void*>(&::gethostbyname)},
      {"gethostbyname2", reinterpret_cast<void*>(&::gethostbyname2)},
      {"gethostbyname_r", reinterpret_cast<void*>(&::gethostbyname_r)},
      {"gethostbyname2_r", reinterpret_cast<void*>(&::gethostbyname2_r)},
      {"gethostbyaddr", reinterpret_cast<void*>(&::gethostbyaddr)},
      {"gethostbyaddr_r", reinterpret_cast<void*>(&::gethostbyaddr_r)},
      {"getnameinfo", reinterpret_cast<void*>(&::getnameinfo)},
      {"res_query", reinterpret_cast<void*>(&::res_query)},
      {"res_search", reinterpret_cast<void*>(&::res_search)},
      {"res_querydomain", reinterpret_cast<void*>(&::res_querydomain)},
      {"res_send", reinterpret_cast<void*>(&::res_send)},
      {"res_nquery", reinterpret_cast<void*>(&::res_nquery)},
      {"res_nsearch", reinterpret_cast<void*>(&::res_nsearch)},
      {"res_nquerydomain", reinterpret_cast<void*>(&::res_nquerydomain)},
      {"res_nsend", reinterpret_cast<void*>(&::res_nsend)},
  };
  for (const auto& [name, ours] : replaced) {
    if (::dlsym(RTLD_DEFAULT, name) != ours) return false;
  }
  return true;
}

std::vector<std::string> TakeOutsideAttempts() {
  std::lock_guard lock(mu);
  return std::exchange(attempts, {});
}

ExpectOutsideAttempts::ExpectOutsideAttempts() { ++expecting; }
ExpectOutsideAttempts::~ExpectOutsideAttempts() { --expecting; }

}  // namespace base::testing
