/*
 * Tests Set over 64-bit unsigned members: duplicates collapse to one, the text and JSON forms hold
 * every member in either order, and UnmarshalJSON either replaces the whole content or leaves it
 * as it was.
 */
#include "bagro/bagro.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace bagro {
namespace {

using Roles = Set<std::uint64_t>;

TEST(Bagro, AddKeepsDistinctMembers) {
  Roles s = New<std::uint64_t>();
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_EQ(s.String(), "");
  EXPECT_EQ(s.MarshalJSON(), "[]");
  // Seven is given twice in one call and once more in a second call; the fold expression inserts
  // each argument, and the set keeps one.
  s.Add(7u, 7u);
  s.Add(7u);
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.Has(7));
  EXPECT_FALSE(s.Has(8));
}

TEST(Bagro, TextAndJsonForms) {
  Roles s;
  // The members are 2^40 and 2^41, above 32 bits, so any narrowing would show. An unordered set
  // has no fixed order, so both orders are accepted.
  s.Add(1099511627776ull, 2199023255552ull);
  const std::string text = s.String();
  EXPECT_TRUE(text == "1099511627776,2199023255552" || text == "2199023255552,1099511627776") << text;
  const std::string json = s.MarshalJSON();
  EXPECT_TRUE(json == "[1099511627776,2199023255552]" || json == "[2199023255552,1099511627776]") << json;

  Set<std::string> names;
  names.Add("a");
  EXPECT_EQ(names.String(), "a");
  EXPECT_EQ(names.MarshalJSON(), "[\"a\"]");
}

TEST(Bagro, UnmarshalReplacesOrFailsWithoutChange) {
  Roles s;
  s.Add(9u);
  ASSERT_EQ(s.UnmarshalJSON("[1,1,2]"), nullptr);
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_TRUE(s.Has(1));
  EXPECT_TRUE(s.Has(2));
  EXPECT_FALSE(s.Has(9));

  // Every refusal keeps the earlier members: a wrong shape, bad JSON, and numbers that an
  // unsigned member cannot hold exactly.
  for (const char* bad : {"{\"a\":1}", "[1,", "[-1]", "[1.5]", "[18446744073709551616]", "[\"1\"]", ""}) {
    base::Error err = s.UnmarshalJSON(bad);
    EXPECT_NE(err, nullptr) << bad;
    EXPECT_EQ(s.Len(), 2u) << bad;
  }

  ASSERT_EQ(s.UnmarshalJSON("null"), nullptr);
  EXPECT_EQ(s.Len(), 0u);
  // The largest uint64 arrives as an unsigned JSON number, which passes the range check in
  // FromJson.
  ASSERT_EQ(s.UnmarshalJSON("[18446744073709551615]"), nullptr);
  EXPECT_TRUE(s.Has(18446744073709551615ull));
}

TEST(Bagro, RoundTrip) {
  Roles a;
  a.Add(1u, 1ull << 40, 1ull << 63);
  Roles b;
  ASSERT_EQ(b.UnmarshalJSON(a.MarshalJSON()), nullptr);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace bagro
