// Avatar downloads: which hosts they may reach, and what they fetch from fakes on loopback.
#include "usermgr/outside/avatar_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/http/request.h"
#include "base/http/server.h"
#include "base/testing/loopback_only.h"
#include "guardo/guardo.h"
#include "tests/fakes/fakes.h"

namespace usermgr::outside {
namespace {

// One row per range of the table (an address inside it and the range that refuses it, "" when
// the address is open), the IPv4 forms embedded in IPv6 addresses, and the edges of ranges.
TEST(Avatars, DownloadsReachOnlyGloballyReachableAddresses) {
  struct Case {
    const char* ip;
    const char* refused;
  } cases[] = {
      {"0.1.2.3", "0.0.0.0/8 this network"},
      {"0.0.0.0", "0.0.0.0/8 this network"},
      {"10.1.2.3", "10.0.0.0/8 private use"},
      {"100.64.0.1", "100.64.0.0/10 shared address space"},
      {"100.100.100.200", "100.64.0.0/10 shared address space"},
      {"100.127.255.255", "100.64.0.0/10 shared address space"},
      {"100.128.0.0", ""},
      {"100.63.255.255", ""},
      {"127.9.9.9", "127.0.0.0/8 loopback"},
      {"169.254.169.254", "169.254.0.0/16 link local"},
      {"172.16.0.1", "172.16.0.0/12 private use"},
      {"172.31.255.255", "172.16.0.0/12 private use"},
      {"172.32.0.1", ""},
      {"192.0.0.1", "192.0.0.0/24 IETF protocol assignments"},
      {"192.0.0.170", "192.0.0.0/24 IETF protocol assignments"},
      {"192.0.0.9", ""},
      {"192.0.0.10", ""},
      {"192.0.2.2", "192.0.2.0/24 documentation (TEST-NET-1)"},
      {"192.88.99.1", "192.88.99.0/24 deprecated 6to4 relay anycast"},
      {"192.168.1.1", "192.168.0.0/16 private use"},
      {"198.18.0.1", "198.18.0.0/15 benchmarking"},
      {"198.19.255.255", "198.18.0.0/15 benchmarking"},
      {"198.20.0.0", ""},
      {"198.51.100.7", "198.51.100.0/24 documentation (TEST-NET-2)"},
      {"203.0.113.7", "203.0.113.0/24 documentation (TEST-NET-3)"},
      {"224.0.0.1", "224.0.0.0/4 multicast"},
      {"239.255.255.250", "224.0.0.0/4 multicast"},
      {"240.0.0.1", "240.0.0.0/4 reserved"},
      {"255.255.255.255", "240.0.0.0/4 reserved"},
      {"8.8.8.8", ""},
      {"192.31.196.1", ""},  // AS112, globally reachable

      {"::", "::/128 unspecified"},
      {"::1", "::1/128 loopback"},
      {"::ffff:127.0.0.1", "127.0.0.0/8 loopback"},
      {"::ffff:100.100.100.200", "100.64.0.0/10 shared address space"},
      {"::ffff:8.8.8.8", ""},
      {"::10.0.0.1", "10.0.0.0/8 private use"},  // IPv4-compatible
      {"::8.8.8.8", ""},
      {"64:ff9b::a9fe:a9fe", "169.254.0.0/16 link local"},  // NAT64
      {"64:ff9b::7f00:1", "127.0.0.0/8 loopback"},
      {"64:ff9b::808:808", ""},
      {"64:ff9b:1::1", "64:ff9b:1::/48 local-use IPv4/IPv6 translation"},
      {"100::1", "100::/64 discard-only"},
      {"100:0:0:1::1", "100:0:0:1::/64 dummy prefix"},
      {"2001::1", "2001::/23 IETF protocol assignments"},
      {"2001:2::1", "2001::/23 IETF protocol assignments"},
      {"2001:1::1", ""},
      {"2001:1::2", ""},
      {"2001:1::3", ""},
      {"2001:1::4", "2001::/23 IETF protocol assignments"},
      {"2001:3::1", ""},
      {"2001:4:112::1", ""},
      {"2001:20::1", ""},
      {"2001:30::1", ""},
      {"2001:200::1", ""},  // just past the assignments block
      {"2001:db8::1", "2001:db8::/32 documentation"},
      {"2002:a00:1::", "10.0.0.0/8 private use"},  // 6to4 of 10.0.0.1
      {"2002:c0a8:101::1", "192.168.0.0/16 private use"},
      {"2002:808:808::", ""},
      {"3fff::1", "3fff::/20 documentation"},
      {"5f00::1", "5f00::/16 segment routing"},
      {"fd00::1", "fc00::/7 unique local"},
      {"fe80::1", "fe80::/10 link local"},
      {"fec0::1", "fec0::/10 site local"},
      {"ff02::1", "ff00::/8 multicast"},
      {"4000::1", "::/0 reserved (outside global unicast)"},
      {"2606:4700::1111", ""},
  };
  for (const auto& c : cases) {
    std::optional<base::IP> ip = base::ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(detail::RefusedRange(*ip), c.refused) << c.ip;
    EXPECT_EQ(detail::AvatarHostAllowed(*ip, {}), std::string(c.refused).empty()) << c.ip;
  }
}

// The host's own addresses are refused whatever their range, in the embedding forms too.
TEST(Avatars, DownloadsNeverReachTheHostsOwnAddresses) {
  const std::vector<base::IP> mine = detail::HostAddresses();
  EXPECT_NE(std::find(mine.begin(), mine.end(), *base::ParseIP("127.0.0.1")), mine.end());
  const std::vector<base::IP> own = {*base::ParseIP("8.8.8.8"), *base::ParseIP("2606:4700::1111")};
  for (const char* ip : {"8.8.8.8", "::ffff:8.8.8.8", "64:ff9b::808:808", "2002:808:808::1", "::8.8.8.8", "2606:4700::1111"})
    EXPECT_FALSE(detail::AvatarHostAllowed(*base::ParseIP(ip), own)) << ip;
  for (const char* ip : {"8.8.4.4", "2606:4700::1001"}) EXPECT_TRUE(detail::AvatarHostAllowed(*base::ParseIP(ip), own)) << ip;

  // Tests' fakes: an exempted net is open though the table refuses it.
  detail::ExemptAvatarHosts({base::ParseCIDR("127.0.0.1/32").first});
  EXPECT_TRUE(detail::AvatarHostAllowed(*base::ParseIP("127.0.0.1"), mine));
  EXPECT_FALSE(detail::AvatarHostAllowed(*base::ParseIP("127.0.0.2"), mine));
  detail::ExemptAvatarHosts({});
  EXPECT_FALSE(detail::AvatarHostAllowed(*base::ParseIP("127.0.0.1"), mine));
}

std::string Png(size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

// The failure a download raises, "too large" for an image over the limit, or "downloaded".
std::string Outcome(const std::string& addr, bool allow_private) {
  try {
    return getAvatar(addr, allow_private) ? "downloaded" : "too large";
  } catch (const guardo::Panic& p) {
    return p.error()->Error();
  }
}

// The downloads below are handed refused addresses: should a check let one through, the
// binary's guard refuses the connection and fails the test, so no test runs without it.
class AvatarDownloads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::testing::LoopbackOnly()) << "this binary may reach other machines"; }
  void TearDown() override { detail::ExemptAvatarHosts({}); }
};

TEST_F(AvatarDownloads, GoOnlyToHttpAndStayWithinTheLimit) {
  fakes::FakePeer img;
  img.SetFor("/big.png", {.body = Png(65536), .content_type = "image/png"});
  img.SetFor("/to-file", {.status = 302, .content_type = "", .location = "file:///etc/passwd"});
  img.SetFor("/loop", {.status = 302, .content_type = "", .location = "/loop"});
  img.SetFor("/ok.png", {.body = Png(500), .content_type = "image/png"});
  img.SetFor("/most.png", {.body = Png(65535), .content_type = "image/png"});
  EXPECT_EQ(Outcome(img.Url("/big.png"), true), "too large");
  for (const std::string& addr : {img.Url("/to-file"), img.Url("/loop"), std::string("file:///etc/passwd"),
                                  std::string("ftp://127.0.0.1/a.png")}) {
    EXPECT_THROW(getAvatar(addr, true), guardo::Panic) << addr;
  }
  EXPECT_EQ(getAvatar(img.Url("/ok.png"), true), Png(500));
  EXPECT_EQ(getAvatar(img.Url("/most.png"), true), Png(65535));
}

TEST_F(AvatarDownloads, RefuseLoopbackUnlessPrivateHostsAreAllowed) {
  fakes::FakePeer img;
  img.SetFor("/a.png", {.body = Png(500), .content_type = "image/png"});
  const std::string port = std::to_string(img.Port());
  for (const std::string& addr : {img.Url("/a.png"), "http://localhost:" + port + "/a.png",
                                  "http://[::ffff:127.0.0.1]:" + port + "/a.png", "http://2130706433:" + port + "/a.png"}) {
    EXPECT_NE(Outcome(addr, false).find("is not a globally reachable one"), std::string::npos) << addr;
  }
  EXPECT_EQ(img.Count(), 0u);
}

// Every hop is judged: an allowed host (the fake, exempted) that redirects to a refused form
// gets no second request out.
TEST_F(AvatarDownloads, RedirectsToRefusedAddressesStop) {
  fakes::FakePeer img;
  const std::string port = std::to_string(img.Port());
  img.SetFor("/a.png", {.body = Png(500), .content_type = "image/png"});
  detail::ExemptAvatarHosts({base::ParseCIDR("127.0.0.1/32").first});
  const std::string refused[] = {
      "http://100.100.100.200/latest/meta-data/", "http://198.18.0.1/", "http://192.0.0.1/", "http://224.0.0.1/",
      "http://240.0.0.1/", "http://10.0.0.1/", "http://169.254.169.254/", "http://127.0.0.2:" + port + "/a.png",
      "http://[::ffff:100.100.100.200]/", "http://[::10.0.0.1]/", "http://[64:ff9b::a9fe:a9fe]/",
      "http://[64:ff9b::7f00:1]:" + port + "/a.png", "http://[2002:a9fe:a9fe::]/", "http://[fec0::1]/",
      "http://[fd00::1]/", "http://[ff02::1]/", "http://[::1]:" + port + "/a.png", "http://[2001:db8::1]/",
  };
  for (const std::string& to : refused) {
    img.SetFor("/moved", {.status = 307, .content_type = "", .location = to});
    img.Clear();
    const std::string got = Outcome(img.Url("/moved"), false);
    EXPECT_NE(got.find("is not a globally reachable one"), std::string::npos) << to << ": " << got;
    EXPECT_EQ(img.Count(), 1u) << to;
  }
  // The exempted host itself is reached, directly and through its own redirect.
  img.SetFor("/moved", {.status = 307, .content_type = "", .location = "/a.png"});
  EXPECT_EQ(getAvatar(img.Url("/moved"), false), Png(500));
  detail::ExemptAvatarHosts({});
}

// An avatar at an IPv6 literal is fetched from that address.
TEST_F(AvatarDownloads, AtAnIPv6Literal) {
  base::http::Server img(base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request& r) {
    w.Header().Set("Content-Type", "image/png");
    (void)w.Write(r.url.path == "/a.png" ? Png(700) : "");
  }));
  if (img.Listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(img.Start(), nullptr);
  EXPECT_EQ(getAvatar("http://[::1]:" + std::to_string(img.Port()) + "/a.png", true), Png(700));
}

}  // namespace
}  // namespace usermgr::outside
