/*
 * Table tests for name keys, paragraph splitting, number conversion and the UTF-8 case helpers,
 * each against fixed expected results.
 */
#include "restiva/internal/util.h"

#include <gtest/gtest.h>

#include "restiva/internal/utf8.h"

namespace restiva::internal {
namespace {

using Paras = std::vector<std::string>;

TEST(Key, TrimsAndLowers) {
  EXPECT_EQ(Key("  Page \t"), "page");
  EXPECT_EQ(Key("Sort.Keys"), "sort.keys");
  EXPECT_EQ(Key("ÄBC"), "äbc");
  EXPECT_EQ(Key(""), "");
  // U+3000 and U+00A0 are Unicode blanks, so they are trimmed before lower-casing.
  EXPECT_EQ(Key("\u3000Name\u00a0"), "name");
}

TEST(Segment, Paragraphs) {
  struct Case {
    const char* text;
    Paras want;
  };
  // Cases cover CRLF input, blank-only text, an indentation shared only in part, trailing blanks
  // and full-width blank lines.
  const Case cases[] = {
      {"  first line\n  second line\n\n\n one more \n", {"first line\nsecond line", "one more"}},
      {"two\r\nwords", {"two\nwords"}},
      {"\n  \n\t\n", {}},
      {"", {}},
      {"  a\n    b\n c", {"a\n  b\n c"}},  // only lines sharing the first line's indentation lose it
      {"x  \ny\t", {"x\ny"}},
      {"第一段\u3000\n\u3000\n第二段", {"第一段", "第二段"}},  // full-width blanks are white space
      {"last line without newline", {"last line without newline"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Segment(c.text), c.want) << c.text;
}

TEST(Num, ConvertsEveryNumberKind) {
  struct Case {
    base::Value v;
    int64_t want;
  };
  // Signed, unsigned beyond the signed range, and floats of both signs cut toward zero.
  const Case cases[] = {
      {int{-5}, -5},
      {int64_t{1} << 40, int64_t{1} << 40},
      {uint64_t{18446744073709551615u}, -1},  // wraps
      {401.9, 401},
      {-2.7, -2},
      {float{3.5f}, 3},
  };
  for (const auto& c : cases) {
    auto [n, err] = Num(c.v);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(n, c.want);
  }
  auto [n, err] = Num(base::Value("12"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Num: cannot cast 'string' into 'int'");
  EXPECT_EQ(Num(base::Value(true)).second->Error(), "Num: cannot cast 'bool' into 'int'");
  EXPECT_EQ(Num(base::Value()).second->Error(), "Num: cannot cast '<nil>' into 'int'");
  // 9007199254740993 is 2^53+1, which a double cannot hold exactly, so the exact result shows the
  // JSON integer did not pass through a float.
  EXPECT_EQ(Num(nlohmann::ordered_json(9007199254740993)).first, 9007199254740993);
}

TEST(Utf8, CaseHandling) {
  EXPECT_TRUE(utf8::EqualFold("get", "GET"));
  EXPECT_TRUE(utf8::EqualFold("ÖL", "öl"));
  EXPECT_TRUE(utf8::EqualFold("k", "\u212A"));  // Kelvin sign folds to k
  EXPECT_FALSE(utf8::EqualFold("get", "gets"));
  // The 0xff byte is copied untouched while the Ä after it is still lowered.
  EXPECT_EQ(utf8::ToLower("ABC\xff" "Ä"), "abc\xff" "ä");
}

}  // namespace
}  // namespace restiva::internal
