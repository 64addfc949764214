/*
 * Checks that trimming and lowering act only on ASCII bytes. TrimBlanks strips only spaces and
 * tabs, TrimASCIISpace strips all six blanks, and bytes at or above 0x80 pass through.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ASCII, TrimKeepsInnerTextAndNonASCIIBytes) {
  const struct {
    std::string_view in, space, blanks;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", "\n\v\f\r"},
      {"\t a b \t", "a b", "a b"},
      {"\na\n", "a", "\na\n"},
      // No-break space and NEL are not ASCII white space, in either encoding.
      {"\xa0x\x85", "\xa0x\x85", "\xa0x\x85"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimASCIISpace(c.in), c.space) << c.in;
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << c.in;
  }
}

TEST(ASCII, LowerTouchesOnlyASCIILetters) {
  EXPECT_EQ(ASCIILower("Text/HTML; Charset=UTF-8"), "text/html; charset=utf-8");
  // The characters @, [, ` and { sit just outside the letter ranges, so they test both bounds of
  // the comparison.
  EXPECT_EQ(ASCIILower("@[`{ \xc3\x84 \xff"), "@[`{ \xc3\x84 \xff");
}

}  // namespace
}  // namespace base
