/*
 * Tests trust decisions for plain, forwarded and direct-only requests. It also checks that a
 * producer runs exactly once when several threads make the first use at the same time. The helpers
 * build networks from CIDR text, and requests from a peer address and any number of
 * "X-Forwarded-For" lines.
 */
#include "restiva/netrange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace restiva {
namespace {

std::vector<base::IPNet> Nets(std::initializer_list<const char*> cidrs) {
  std::vector<base::IPNet> out;
  for (const char* c : cidrs) {
    auto [n, err] = base::ParseCIDR(c);
    // A malformed CIDR fails the test, yet whatever ParseCIDR returned is still appended.
    EXPECT_EQ(err, nullptr) << c;
    out.push_back(n);
  }
  return out;
}

base::http::Request From(const std::string& remote, const std::vector<std::string>& xff = {}) {
  base::http::Request r("GET", "/x");
  r.remote_addr = remote;
  // Each value becomes its own header line, modelling several lines rather than one comma list.
  for (const auto& v : xff) r.header.Add("X-Forwarded-For", v);
  return r;
}

TEST(NetRange, TrustedRequests) {
  // A range with no networks still trusts loopback peers.
  const NetRangePtr none = NewNetRange();
  const NetRangePtr lan = NewNetRange(Nets({"10.0.0.0/8", "2001:db8::/32"}));
  struct Case {
    const char* name;
    NetRangePtr nr;
    std::string remote;
    std::vector<std::string> xff;
    bool use_xff;
    bool want;
  } cases[] = {
      {"loopback with no networks", none, "127.0.0.1:5000", {}, false, true},
      {"loopback v6", none, "[::1]:5000", {}, false, true},
      {"loopback in mapped form", none, "[::ffff:127.0.0.2]:5000", {}, false, true},
      {"inside a network", lan, "10.2.3.4:80", {}, false, true},
      {"inside a v6 network", lan, "[2001:db8::5]:80", {}, false, true},
      {"mapped v4 inside a network", lan, "[::ffff:10.1.1.1]:80", {}, false, true},
      {"outside", lan, "192.0.2.1:80", {}, false, false},
      {"no port", lan, "10.2.3.4", {}, false, false},
      {"not an address", lan, "host.example:80", {}, false, false},
      {"header ignored without xff", lan, "10.0.0.1:80", {"192.0.2.9"}, false, true},
      {"xff: client outside", none, "127.0.0.1:80", {"192.0.2.9"}, true, false},
      {"xff: client trusted", lan, "127.0.0.1:80", {"10.9.9.9"}, true, true},
      {"xff: untrusted peer cannot claim loopback", lan, "192.0.2.1:80", {"127.0.0.1"}, true, false},
      {"xff: empty header keeps the peer", lan, "10.0.0.1:80", {}, true, true},
      // The leftmost entry is whatever the client wrote; the nearest proxy's entry decides.
      {"xff: forged leftmost entry", lan, "127.0.0.1:80", {"127.0.0.1, 192.0.2.7"}, true, false},
      {"xff: chain of trusted proxies", lan, "127.0.0.1:80", {"10.1.1.1, 10.2.2.2"}, true, true},
      {"xff: untrusted behind trusted proxies", lan, "127.0.0.1:80", {"192.0.2.7, 10.2.2.2"}, true, false},
      {"xff: several header lines, last nearest", lan, "127.0.0.1:80", {"10.1.1.1", "192.0.2.7"}, true, false},
      {"xff: garbage entry", lan, "127.0.0.1:80", {"nonsense"}, true, false},
  };
  // The case name is streamed so a failure shows which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(c.nr->IsTrustedRequest(From(c.remote, c.xff), c.use_xff), c.want) << c.name;
  }
}

// A range that trusts the connection only: any forwarding header makes the request outside,
// from loopback too; without one the peer decides as before.
TEST(NetRange, DirectOnlyRefusesForwardedRequests) {
  // Each case runs with xff off and on, because the forwarding-header check comes first and must
  // give the same verdict either way.
  const NetRange direct([] { return Nets({"10.0.0.0/8"}); }, NetRange::DirectOnly{});
  struct Case {
    std::string remote;
    const char* header;
    const char* value;
    bool want;
  } cases[] = {
      {"127.0.0.1:80", nullptr, "", true},
      {"10.1.1.1:80", nullptr, "", true},
      {"192.0.2.1:80", nullptr, "", false},
      {"127.0.0.1:80", "X-Forwarded-For", "192.0.2.9", false},
      {"127.0.0.1:80", "X-Forwarded-For", "127.0.0.1", false},
      {"127.0.0.1:80", "X-Forwarded-For", "", false},
      {"[::1]:80", "Forwarded", "for=192.0.2.9", false},
      {"10.1.1.1:80", "X-Real-IP", "10.1.1.2", false},
      {"127.0.0.1:80", "x-real-ip", "192.0.2.9", false},
      {"127.0.0.1:80", "X-Forwarded-Host", "hub.example", true},
  };
  for (const Case& c : cases) {
    base::http::Request r("GET", "/x");
    r.remote_addr = c.remote;
    // Without a header the peer alone decides; X-Forwarded-Host is not one of the listed headers,
    // so it leaves a loopback peer trusted.
    if (c.header) r.header.Add(c.header, c.value);
    EXPECT_EQ(direct.IsTrustedRequest(r, false), c.want) << c.remote << " " << (c.header ? c.header : "");
    EXPECT_EQ(direct.IsTrustedRequest(r, true), c.want) << c.remote << " " << (c.header ? c.header : "");
  }
}

TEST(NetRange, ProducerRunsOnceUnderConcurrentFirstUse) {
  std::atomic<int> calls{0};
  const NetRangePtr nr = NetRangeFunc([&] {
    ++calls;
    // The sleep keeps the first producer call running while the other threads arrive, so they
    // contend for the first use.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Nets({"10.0.0.0/8"});
  });
  std::vector<std::thread> ts;
  std::atomic<int> trusted{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (nr->Contains(*base::ParseIP("10.1.2.3"))) ++trusted;
    });
  }
  for (auto& t : ts) t.join();
  // One call shows the other threads waited instead of running the producer; eight trusted results
  // show each of them saw the full list.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(trusted.load(), 8);
  // A later Get returns the stored list without another producer call.
  EXPECT_EQ(nr->Get().size(), 1u);
}

}  // namespace
}  // namespace restiva
