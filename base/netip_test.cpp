/*
 * Table tests parse each CIDR, check its text, and check Contains with one address on each side of
 * the network. Further tests cover refused inputs with their exact error text, plus IPv4-mapped
 * and loopback parsing.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

namespace {

TEST(NetIP, ParsesAndContains) {
  struct Case {
    const char* cidr;
    const char* text;
    const char* inside;
    const char* outside;
  } cases[] = {
      {"127.0.0.0/8", "127.0.0.0/8", "127.9.8.7", "128.0.0.1"},
      {"10.1.2.3/16", "10.1.0.0/16", "10.1.200.1", "10.2.0.1"},
      {"0.0.0.0/0", "0.0.0.0/0", "203.0.113.9", "::1"},
      {"::1/128", "::1/128", "::1", "127.0.0.1"},
      {"2001:db8::/32", "2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
  };
  for (const auto& c : cases) {
    auto [net, err] = base::ParseCIDR(c.cidr);
    ASSERT_EQ(err, nullptr) << c.cidr;
    EXPECT_EQ(net.String(), c.text);
    EXPECT_TRUE(net.Contains(*base::ParseIP(c.inside))) << c.cidr << " " << c.inside;
    EXPECT_FALSE(net.Contains(*base::ParseIP(c.outside))) << c.cidr << " " << c.outside;
  }
}

TEST(NetIP, Refusals) {
  // Each input breaks a different rule: no slash, a length above the family, three parts, no
  // address, an empty length, or a leading zero in the length or in a part.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0/8", "abc/8", "10.0.0.0/", "10.0.0.0/08", "::1/129", "010.0.0.1/8"}) {
    auto [net, err] = base::ParseCIDR(bad);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_EQ(err->Error(), std::string("invalid CIDR address: ") + bad);
  }
  EXPECT_FALSE(base::ParseIP("1.2.3.4.5"));
  EXPECT_FALSE(base::ParseIP("[::1]"));
  EXPECT_TRUE(base::ParseIP("::ffff:10.0.0.1")->v4);
  EXPECT_TRUE(base::ParseIP("127.0.0.2")->IsLoopback());
  EXPECT_TRUE(base::ParseIP("::1")->IsLoopback());
}

}  // namespace
