// The guard every test binary links: loopback passes, everything else is refused and recorded.
#include "base/testing/loopback_only.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// A datagram socket's connect or send to ip port 9: neither sends anything unless it passes.
struct Sent {
  int rc;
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
  errno = 0;
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  const int rc = send ? static_cast<int>(::sendto(fd, "x", 1, 0, sa, len)) : ::connect(fd, sa, len);
  Sent out{rc, errno};
  ::close(fd);
  return out;
}

int Lookup(const char* name) {
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name, "80", nullptr, &res);
  if (res) ::freeaddrinfo(res);
  return rc;
}

TEST(LoopbackOnly, RefusesAndRecordsAllButLoopback) {
  // Without the guard the cases below would send a datagram and ask the resolver.
  ASSERT_TRUE(base::testing::LoopbackOnly());
  base::testing::TakeOutsideAttempts();
  {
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
    for (const char* name : {"outside.example", "example.com.", "vm"}) EXPECT_EQ(Lookup(name), EAI_NONAME) << name;
  }
  EXPECT_EQ(base::testing::TakeOutsideAttempts(),
            (std::vector<std::string>{"connect 192.0.2.1:9", "sendto 10.0.0.1:9", "connect 0.0.0.0:9",
                                      "connect [2001:db8::1]:9", "sendto [::ffff:10.0.0.1]:9", "connect [fe80::1]:9",
                                      "lookup outside.example", "lookup example.com.", "lookup vm"}));

  for (const char* ip : {"127.0.0.1", "127.3.2.1"}) EXPECT_EQ(Datagram(ip, false).rc, 0) << ip;
  for (const char* name : {"127.0.0.1", "2130706433", "::1", "10.0.0.1", "localhost", "LocalHost."})
    EXPECT_EQ(Lookup(name), 0) << name << ": a number or a loopback name asks no resolver";
  EXPECT_TRUE(base::testing::TakeOutsideAttempts().empty());
}

void ConnectOutside() { Datagram("198.51.100.7", false); }

TEST(LoopbackOnly, AnAttemptNotExpectedFailsTheTest) {
  ASSERT_TRUE(base::testing::LoopbackOnly());
  EXPECT_NONFATAL_FAILURE(ConnectOutside(), "refused connect 198.51.100.7:9: tests reach nothing beyond loopback");
  base::testing::TakeOutsideAttempts();
}

}  // namespace
