// The guard every test binary links: loopback passes, everything else is refused and recorded.
#include "base/testing/loopback_only.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <resolv.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace {

// A datagram socket's connect or send to ip port 9: neither sends anything unless it passes.
struct Sent {
  // The call's result: 0 for a connect that passes, a byte count for a send, -1 for a refusal.
  int rc;
  // errno as it stood right after the call, before close could change it.
  int err;
};
Sent Datagram(const std::string& ip, bool send) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v6 = ip.find(':') != std::string::npos;
  if (v6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(9);
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in->sin6_addr), 1) << ip;
    len = sizeof *in;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(9);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in->sin_addr), 1) << ip;
    len = sizeof *in;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0);
  // Cleared so a call that passes reports 0 here rather than an earlier errno.
  errno = 0;
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  const int rc = send ? static_cast<int>(::sendto(fd, "x", 1, 0, sa, len)) : ::connect(fd, sa, len);
  Sent out{rc, errno};
  ::close(fd);
  return out;
}

// getaddrinfo's own code: 0 when it passes, EAI_NONAME where the guard refuses. Any result list is
// freed either way.
int Lookup(const char* name) {
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name, "80", nullptr, &res);
  if (res) ::freeaddrinfo(res);
  return rc;
}

TEST(LoopbackOnly, RefusesAndRecordsAllButLoopback) {
  // Without the guard the cases below would send a datagram and ask the resolver.
  ASSERT_TRUE(base::testing::LoopbackOnly());
  // Drains records left by earlier tests, so the comparison below sees only this test's attempts.
  base::testing::TakeOutsideAttempts();
  {
    // Only inside this block are the refusals recorded without failing the test. The passing calls
    // further down run without that shield.
    base::testing::ExpectOutsideAttempts expect;
    struct Case {
      const char* ip;
      bool send;
    } refused[] = {{"192.0.2.1", false}, {"10.0.0.1", true}, {"0.0.0.0", false},
                   {"2001:db8::1", false}, {"::ffff:10.0.0.1", true}, {"fe80::1", false}};
    for (const Case& c : refused) {
      const Sent s = Datagram(c.ip, c.send);
      EXPECT_EQ(s.rc, -1) << c.ip;
      EXPECT_EQ(s.err, ENETUNREACH) << c.ip;
    }
    // A trailing dot or a bare single label does not pass: only loopback names skip the resolver.
    for (const char* name : {"outside.example", "example.com.", "vm"}) EXPECT_EQ(Lookup(name), EAI_NONAME) << name;
  }
  // Records come in call order, with IPv6 hosts in brackets. The getaddrinfo records carry the
  // name only, not the service "80".
  EXPECT_EQ(base::testing::TakeOutsideAttempts(),
            (std::vector<std::string>{"connect 192.0.2.1:9", "sendto 10.0.0.1:9", "connect 0.0.0.0:9",
                                      "connect [2001:db8::1]:9", "sendto [::ffff:10.0.0.1]:9", "connect [fe80::1]:9",
                                      "getaddrinfo outside.example", "getaddrinfo example.com.", "getaddrinfo vm"}));

  // All of 127/8 is loopback. A connect on a datagram socket sends nothing, so 0 means the guard
  // let it through.
  for (const char* ip : {"127.0.0.1", "127.3.2.1"}) EXPECT_EQ(Datagram(ip, false).rc, 0) << ip;
  for (const char* name : {"127.0.0.1", "2130706433", "::1", "10.0.0.1", "localhost", "LocalHost."})
    EXPECT_EQ(Lookup(name), 0) << name << ": a number or a loopback name asks no resolver";
  // Calls that pass record nothing.
  EXPECT_TRUE(base::testing::TakeOutsideAttempts().empty());
}

// A bad ip fails the test through EXPECT but still returns the zeroed address.
sockaddr_in V4(const char* ip, int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, ip, &in.sin_addr), 1) << ip;
  return in;
}

// A batch of datagrams to ip port 9, one to loopback before it: the count sent, or -1.
int Batch(const char* ip, bool many) {
  // sendmsg sends only the second message. sendmmsg sends both, so a refusal there proves the
  // loopback message was held back too.
  sockaddr_in to[2] = {V4("127.0.0.1", 9), V4(ip, 9)};
  char byte = 'x';
  iovec io{&byte, 1};
  mmsghdr m[2] = {};
  for (int i = 0; i < 2; ++i) m[i].msg_hdr = {&to[i], sizeof to[i], &io, 1, nullptr, 0, 0};
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int rc = many ? ::sendmmsg(fd, m, 2, 0) : static_cast<int>(::sendmsg(fd, &m[1].msg_hdr, 0));
  // errno is saved across close and restored, so the caller's lambdas can check it after Batch
  // returns.
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

// The first address a hostent gives, as text ("" for none).
std::string First(const hostent* h) {
  // A null hostent or an empty address list gives "".
  if (!h || !h->h_addr_list[0]) return "";
  char buf[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(h->h_addrtype, h->h_addr_list[0], buf, sizeof buf);
  return buf;
}

// The reentrant flag picks the _r form. AF_INET uses gethostbyname and other families
// gethostbyname2.
std::string ByName(const char* name, int family, bool reentrant) {
  if (!reentrant) return First(family == AF_INET ? ::gethostbyname(name) : ::gethostbyname2(name, family));
  hostent h{}, *res = nullptr;
  char buf[2048];
  int herr = 0;
  const int rc = family == AF_INET ? ::gethostbyname_r(name, &h, buf, sizeof buf, &res, &herr)
                                   : ::gethostbyname2_r(name, family, &h, buf, sizeof buf, &res, &herr);
  // A nonzero return or a null result both give "".
  return rc == 0 ? First(res) : "";
}

std::string ByAddr(const char* ip, bool reentrant) {
  const in_addr a = V4(ip, 0).sin_addr;
  if (!reentrant) return ::gethostbyaddr(&a, sizeof a, AF_INET) ? "found" : "";
  hostent h{}, *res = nullptr;
  char buf[2048];
  int herr = 0;
  // "found" needs both a zero return and a non-null result.
  return ::gethostbyaddr_r(&a, sizeof a, AF_INET, &h, buf, sizeof buf, &res, &herr) == 0 && res ? "found" : "";
}

// getnameinfo's host text for ip port 80, or its error as "EAI <n>".
std::string NameOf(const char* ip, int flags) {
  // NI_NUMERICSERV is added below so the port never sends getnameinfo to a services lookup.
  const sockaddr_in in = V4(ip, 80);
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host, serv, sizeof serv,
                               flags | NI_NUMERICSERV);
  return rc == 0 ? host : "EAI " + std::to_string(rc);
}

// getaddrinfo_a's answer for name, waited for: its call's status, else the request's own.
int LookupAsync(const char* name) {
  gaicb req{};
  req.ar_name = name;
  gaicb* list[] = {&req};
  // GAI_WAIT blocks until the single request finishes, and no notification is asked for.
  const int rc = ::getaddrinfo_a(GAI_WAIT, list, 1, nullptr);
  if (req.ar_result) ::freeaddrinfo(req.ar_result);
  // A failure of the whole call, such as EAI_SYSTEM for a refused list, takes precedence over the
  // request's own status.
  return rc != 0 ? rc : ::gai_error(&req);
}

// A query for the A record of name, through the resolver's entry point `how`.
int Query(const std::string& how, const char* name) {
  unsigned char answer[512];
  if (how == "query") return ::res_query(name, ns_c_in, ns_t_a, answer, sizeof answer);
  if (how == "search") return ::res_search(name, ns_c_in, ns_t_a, answer, sizeof answer);
  if (how == "querydomain") return ::res_querydomain("www", name, ns_c_in, ns_t_a, answer, sizeof answer);
  unsigned char msg[512];
  // Built before the branch for both send forms. A build failure gives -2 so it can never pass for
  // the guard's -1.
  const int len = ::res_mkquery(ns_o_query, name, ns_c_in, ns_t_a, nullptr, 0, nullptr, msg, sizeof msg);
  if (how == "send") return len < 0 ? -2 : ::res_send(msg, len, answer, sizeof answer);
  struct __res_state st {};
  // A failed res_ninit also gives -2, so that case fails rather than passing as refused.
  if (::res_ninit(&st) != 0) return -2;
  int rc = -2;
  if (how == "nquery") rc = ::res_nquery(&st, name, ns_c_in, ns_t_a, answer, sizeof answer);
  if (how == "nsearch") rc = ::res_nsearch(&st, name, ns_c_in, ns_t_a, answer, sizeof answer);
  if (how == "nquerydomain") rc = ::res_nquerydomain(&st, "www", name, ns_c_in, ns_t_a, answer, sizeof answer);
  if (how == "nsend") rc = len < 0 ? -2 : ::res_nsend(&st, msg, len, answer, sizeof answer);
  ::res_nclose(&st);
  return rc;
}

// Each entry point that can reach the network, called as a program would: refused, with its
// answer for a failure, and recorded under its name; nothing left to the C library's own.
TEST(LoopbackOnly, EveryWayOutIsRefusedAndRecorded) {
  ASSERT_TRUE(base::testing::LoopbackOnly());
  // Drains earlier records so each case below compares against exactly its own.
  base::testing::TakeOutsideAttempts();
  struct Case {
    const char* record;
    std::function<bool()> refused;  // the call failed as the guard fails it
  } cases[] = {
      {"sendmsg 10.0.0.1:9", [] { return Batch("10.0.0.1", false) == -1 && errno == ENETUNREACH; }},
      {"sendmmsg 10.0.0.1:9", [] { return Batch("10.0.0.1", true) == -1 && errno == ENETUNREACH; }},
      {"gethostbyname outside.example", [] { return ByName("outside.example", AF_INET, false).empty() && h_errno == HOST_NOT_FOUND; }},
      {"gethostbyname2 outside.example", [] { return ByName("outside.example", AF_INET6, false).empty(); }},
      {"gethostbyname_r outside.example", [] { return ByName("outside.example", AF_INET, true).empty(); }},
      {"gethostbyname2_r vm", [] { return ByName("vm", AF_INET6, true).empty(); }},
      {"gethostbyaddr 10.0.0.1", [] { return ByAddr("10.0.0.1", false).empty(); }},
      {"gethostbyaddr 127.0.0.1", [] { return ByAddr("127.0.0.1", false).empty(); }},
      {"gethostbyaddr_r 10.0.0.1", [] { return ByAddr("10.0.0.1", true).empty(); }},
      {"getnameinfo 10.0.0.1:80", [] { return NameOf("10.0.0.1", 0) == "EAI " + std::to_string(EAI_NONAME); }},
      {"getnameinfo 127.0.0.1:80", [] { return NameOf("127.0.0.1", NI_NAMEREQD) == "EAI " + std::to_string(EAI_NONAME); }},
      {"getaddrinfo_a outside.example", [] { return LookupAsync("outside.example") == EAI_SYSTEM; }},
      {"getaddrinfo_a localhost", [] { return LookupAsync("localhost") == EAI_SYSTEM; }},
      {"res_query outside.example", [] { return Query("query", "outside.example") == -1; }},
      {"res_search outside.example", [] { return Query("search", "outside.example") == -1; }},
      {"res_querydomain www.outside.example", [] { return Query("querydomain", "outside.example") == -1; }},
      {"res_send outside.example", [] { return Query("send", "outside.example") == -1; }},
      {"res_nquery localhost", [] { return Query("nquery", "localhost") == -1; }},
      {"res_nsearch outside.example", [] { return Query("nsearch", "outside.example") == -1; }},
      {"res_nquerydomain www.outside.example", [] { return Query("nquerydomain", "outside.example") == -1; }},
      {"res_nsend outside.example", [] { return Query("nsend", "outside.example") == -1; }},
  };
  for (const Case& c : cases) {
    {
      base::testing::ExpectOutsideAttempts expect;
      EXPECT_TRUE(c.refused()) << c.record;
    }
    EXPECT_EQ(base::testing::TakeOutsideAttempts(), std::vector<std::string>{c.record});
  }

  // Loopback and numbers pass, and ask no resolver.
  EXPECT_EQ(Batch("127.0.0.2", true), 2);
  EXPECT_EQ(Batch("127.0.0.2", false), 1);
  EXPECT_EQ(ByName("localhost", AF_INET, false), "127.0.0.1");
  EXPECT_EQ(ByName("LocalHost.", AF_INET6, false), "::1");
  // A number asks no resolver and comes back as its own text.
  EXPECT_EQ(ByName("10.0.0.1", AF_INET, true), "10.0.0.1");
  EXPECT_EQ(ByName("ip6-localhost", AF_INET6, true), "::1");
  // Numbers getaddrinfo reads that the older lookups would take for names to ask a name server.
  for (bool reentrant : {false, true}) {
    EXPECT_EQ(ByName("0x7f000001", AF_INET, reentrant), "127.0.0.1") << reentrant;
    EXPECT_EQ(ByName("0x7f.1", AF_INET, reentrant), "127.0.0.1") << reentrant;
  }
  // With NI_NUMERICHOST the address is written as text without a lookup, so even an outside
  // address passes.
  EXPECT_EQ(NameOf("10.0.0.1", NI_NUMERICHOST), "10.0.0.1");
  EXPECT_EQ(LookupAsync("127.0.0.1"), 0);
  EXPECT_TRUE(base::testing::TakeOutsideAttempts().empty());
}

void ConnectOutside() { Datagram("198.51.100.7", false); }

TEST(LoopbackOnly, AnAttemptNotExpectedFailsTheTest) {
  ASSERT_TRUE(base::testing::LoopbackOnly());
  // The unshielded refusal must add exactly one nonfatal failure containing this text. The macro
  // absorbs it, so the test itself passes.
  EXPECT_NONFATAL_FAILURE(ConnectOutside(), "refused connect 198.51.100.7:9: tests reach nothing beyond loopback");
  // Clears the record so this attempt is not seen by later tests.
  base::testing::TakeOutsideAttempts();
}

}  // namespace
