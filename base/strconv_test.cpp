/*
 * Table tests for base/strconv.h that check each conversion's value and exact error text together.
 * Every row is run through the function and both halves of its Result are compared, so a failure
 * row also fixes the value returned with the error: 0 on bad syntax, the clamped bound on range
 * failures. Text turns errors into strings, so an empty expected text stands for no error. Later
 * tests cover the wrapped cause, Atoi's own name in messages, float formatting with every verb and
 * long precisions, and quoting of runes the platform's tables do not count as printable.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

// The bounds that out-of-range rows expect back, clamped, alongside the range error.
constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();

// A null Error becomes the empty string, so a row can give "" for success; otherwise this is the
// error's own Error() text.
std::string Text(const Error& e) { return e ? e->Error() : ""; }

TEST(ParseInt, Table) {
  struct Case {
    const char* s;
    int base, bits;
    int64_t want;
    const char* err;
  };
  // With bit size 8 the range is -128..127, so "128" returns 127 and "-129" returns -128, each
  // with the range error; bit size 0 reads as 64.
  const Case cases[] = {
      {"0", 10, 64, 0, ""},
      {"-123", 10, 64, -123, ""},
      {"+5", 10, 64, 5, ""},
      {"abc", 10, 64, 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"", 10, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {" 5", 10, 64, 0, R"(strconv.ParseInt: parsing " 5": invalid syntax)"},
      {"1e3", 10, 64, 0, R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"+-1", 10, 64, 0, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"a\"b", 10, 64, 0, R"(strconv.ParseInt: parsing "a\"b": invalid syntax)"},
      // Out of range: the clamped value comes back with the error.
      {"99999999999999999999", 10, 64, kMaxI, R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"-99999999999999999999", 10, 64, kMinI, R"(strconv.ParseInt: parsing "-99999999999999999999": value out of range)"},
      {"9223372036854775807", 10, 64, kMaxI, ""},
      {"9223372036854775808", 10, 64, kMaxI, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775808", 10, 64, kMinI, ""},
      {"-9223372036854775809", 10, 64, kMinI, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"127", 10, 8, 127, ""},
      {"128", 10, 8, 127, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 10, 8, -128, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"123", 10, 0, 123, ""},
      // Base 0: prefixes, leading-zero octal, underscores between digits only.
      {"0x10", 0, 64, 16, ""},
      {"0X1f", 0, 64, 31, ""},
      {"010", 0, 64, 8, ""},
      {"0o17", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"-0x10", 0, 64, -16, ""},
      {"0", 0, 64, 0, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_ff", 0, 64, 255, ""},
      {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", 0, 64, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"_1", 0, 64, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", 0, 64, 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"1__0", 0, 64, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"1_000", 10, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 10, 64, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"fF", 16, 64, 255, ""},
      {"z", 36, 64, 35, ""},
      {"1", 1, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 37, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 37)"},
      {"1", 10, 65, 0, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  for (const auto& c : cases) {
    // Result is an aggregate of value then err, so structured bindings take both; the value is
    // compared even when err is set.
    auto [v, err] = ParseInt(c.s, c.base, c.bits);
    EXPECT_EQ(v, c.want) << c.s << " base " << c.base << " bits " << c.bits;
    EXPECT_EQ(Text(err), c.err) << c.s << " base " << c.base << " bits " << c.bits;
  }
}

TEST(ParseUint, Table) {
  struct Case {
    const char* s;
    int base, bits;
    uint64_t want;
    const char* err;
  };
  // ParseUint takes no sign at all, not even "+" with base 0, and at bit size 8 it clamps 256 to
  // 255.
  const Case cases[] = {
      {"18446744073709551615", 10, 64, kMaxU, ""},
      {"18446744073709551616", 10, 64, kMaxU, R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"-1", 10, 64, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"+1", 0, 64, 0, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"256", 10, 8, 255, R"(strconv.ParseUint: parsing "256": value out of range)"},
      {"0xffffffffffffffff", 0, 64, kMaxU, ""},
      {"1_0", 0, 64, 10, ""},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseUint(c.s, c.base, c.bits);
    EXPECT_EQ(v, c.want) << c.s;
    EXPECT_EQ(Text(err), c.err) << c.s;
  }
}

TEST(ParseInt, ErrorsCarryTheirCause) {
  // NumErrorCause unwraps the NumError to the cause shared by every syntax failure; the type name
  // follows the platform's pointer form.
  auto [v, err] = ParseInt("x", 10, 64);
  ASSERT_TRUE(err);
  EXPECT_EQ(NumErrorCause(err), ErrSyntax());
  EXPECT_EQ(err->TypeName(), "*strconv.NumError");
  EXPECT_EQ(NumErrorCause(ParseUint("99999999999999999999", 10, 64).err), ErrRange());
  // An error made outside strconv has no NumError to unwrap, so its cause is null.
  EXPECT_EQ(NumErrorCause(NewError("x")), nullptr);
}

TEST(Atoi, ReportsItsOwnName) {
  EXPECT_EQ(Atoi("-12").value, -12);
  // The message uses Atoi's own name, not ParseInt's.
  EXPECT_EQ(Text(Atoi("x").err), R"(strconv.Atoi: parsing "x": invalid syntax)");
  auto [v, err] = Atoi("99999999999999999999");
  EXPECT_EQ(v, kMaxI);
  EXPECT_EQ(Text(err), R"(strconv.Atoi: parsing "99999999999999999999": value out of range)");
  // Base 10 takes no prefix, so "0x10" is a syntax error here, though ParseInt with base 0 reads
  // it as 16.
  EXPECT_EQ(Text(Atoi("0x10").err), R"(strconv.Atoi: parsing "0x10": invalid syntax)");
}

TEST(ParseBool, Table) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto [v, err] = ParseBool(s);
    EXPECT_TRUE(v && !err) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto [v, err] = ParseBool(s);
    EXPECT_TRUE(!v && !err) << s;
  }
  // Only the exact spellings above pass: mixed case such as "tRUE" and a leading space are
  // refused.
  for (const char* s : {"", "yes", "tRUE", " true"}) {
    // The expected text quotes the input with Quote, so the empty input appears as two quote marks
    // in the message.
    EXPECT_EQ(Text(ParseBool(s).err), std::string("strconv.ParseBool: parsing ") + Quote(s) + ": invalid syntax");
  }
}

TEST(ParseFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* s;
    int bits;
    double want;
    const char* err;
  };
  // 9007199254740993 is 2^53+1, which a double cannot hold, so it rounds to the even neighbour
  // 2^53. 1e-400 underflows to 0 with no error, while 3.4e39 at bit size 32 exceeds the float32
  // range and gives Inf with ErrRange.
  const Case cases[] = {
      {"1.5", 64, 1.5, ""},
      {"-1e3", 64, -1000, ""},
      {"+.5", 64, 0.5, ""},
      {"5.", 64, 5, ""},
      {"1E-2", 64, 0.01, ""},
      {"1_000.5", 64, 1000.5, ""},
      {"0x1.8p1", 64, 3, ""},
      {"-0x1p-2", 64, -0.25, ""},
      {"9007199254740993", 64, 9007199254740992.0, ""},
      {"inf", 64, inf, ""},
      {"-Infinity", 64, -inf, ""},
      {"+INF", 64, inf, ""},
      {"1e-400", 64, 0, ""},
      {"1e309", 64, inf, R"(strconv.ParseFloat: parsing "1e309": value out of range)"},
      {"-1e309", 64, -inf, R"(strconv.ParseFloat: parsing "-1e309": value out of range)"},
      {"0x1p2000", 64, inf, R"(strconv.ParseFloat: parsing "0x1p2000": value out of range)"},
      {"3.4e39", 32, inf, R"(strconv.ParseFloat: parsing "3.4e39": value out of range)"},
      {"0.1", 32, static_cast<double>(0.1f), ""},
      {"", 64, 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"1e", 64, 0, R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1e+", 64, 0, R"(strconv.ParseFloat: parsing "1e+": invalid syntax)"},
      {"0x1", 64, 0, R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},
      {".", 64, 0, R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1.2.3", 64, 0, R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {" 1", 64, 0, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"-nan", 64, 0, R"(strconv.ParseFloat: parsing "-nan": invalid syntax)"},
      {"infin", 64, 0, R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"1__0", 64, 0, R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {"1_.5", 64, 0, R"(strconv.ParseFloat: parsing "1_.5": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseFloat(c.s, c.bits);
    // Exact equality: parsing must round to the same double the compiler gives the literal. NaN
    // never equals itself and -0 equals 0, so those two are checked after the loop.
    EXPECT_EQ(v, c.want) << c.s;
    EXPECT_EQ(Text(err), c.err) << c.s;
  }
  EXPECT_TRUE(std::isnan(ParseFloat("NaN", 64).value));
  EXPECT_TRUE(std::signbit(ParseFloat("-0", 64).value));
}

TEST(FormatFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double f;
    char fmt;
    int prec, bits;
    const char* want;
  };
  // 'b' writes mantissa p exponent: 1.0 is 2^52 times 2^-52. 'x' normalises to 0x1.: 3.0 is 1.5
  // times 2^1, hence 0x1.8p+01. 2.5 with 'f' and precision 0 rounds half to even, giving 2. 'g'
  // with precision 0 still gives one digit, and 123456789 with 'g' 4 takes an exponent because its
  // exponent 8 reaches the precision. An unknown verb comes back as % and the verb.
  const Case cases[] = {
      // Shortest forms; %g switches to an exponent from 1e+06 and below 1e-04.
      {1e6, 'g', -1, 64, "1e+06"},
      {123456, 'g', -1, 64, "123456"},
      {1.5e-7, 'g', -1, 64, "1.5e-07"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {1e100, 'g', -1, 64, "1e+100"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {-0.0, 'g', -1, 64, "-0"},
      {1e-7, 'G', -1, 64, "1E-07"},
      {0.1, 'f', -1, 64, "0.1"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1.0, 'e', -1, 64, "1e+00"},
      {0.0, 'e', -1, 64, "0e+00"},
      {0.1, 'g', -1, 32, "0.1"},
      {static_cast<double>(0.1f), 'g', -1, 64, "0.10000000149011612"},
      // Fixed precision.
      {3.14159, 'f', 2, 64, "3.14"},
      {2.5, 'f', 0, 64, "2"},
      {-0.001, 'f', 2, 64, "-0.00"},
      {1e22, 'f', 0, 64, "10000000000000000000000"},
      {1234.5678, 'e', 3, 64, "1.235e+03"},
      {123456789, 'g', 4, 64, "1.235e+08"},
      {100, 'g', 5, 64, "100"},
      {1.0, 'g', 3, 64, "1"},
      {0.5, 'g', 0, 64, "0.5"},
      // Binary and hexadecimal forms.
      {1.0, 'b', -1, 64, "4503599627370496p-52"},
      {1.0, 'x', -1, 64, "0x1p+00"},
      {3.0, 'x', -1, 64, "0x1.8p+01"},
      {-1.0, 'X', 2, 64, "-0X1.00P+00"},
      {1.0, 'x', 0, 64, "0x1p+00"},
      {inf, 'g', -1, 64, "+Inf"},
      {-inf, 'f', 2, 64, "-Inf"},
      {std::nan(""), 'e', -1, 64, "NaN"},
      {1, 'z', -1, 64, "%z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want) << c.f << " " << c.fmt << " " << c.prec;
  }
}

TEST(FormatFloat, LongPrecisions) {
  // Exact expansions, then zeros; nothing is cut off by the size of a buffer.
  EXPECT_EQ(FormatFloat(0.1, 'g', 1000, 64), "0.1000000000000000055511151231257827021181583404541015625");
  // 1 has an exact one-digit expansion, so all 1000 places after the point are zeros.
  EXPECT_EQ(FormatFloat(1, 'e', 1000, 64), "1." + std::string(1000, '0') + "e+00");
  const std::string max = FormatFloat(std::numeric_limits<double>::max(), 'f', 1200, 64);
  // The largest double is about 1.8e308, an integer of 309 digits; with the point and 1200 places
  // that makes 1510 characters.
  EXPECT_EQ(max.size(), 309u + 1 + 1200);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  // Being an integer it has no fractional part, so every place from index 310 on is zero.
  EXPECT_EQ(max.substr(310), std::string(1200, '0'));
  // 5e-324 is the smallest subnormal double; with a set precision its exact value, starting
  // 4.94065645, is shown instead of the shortest form 5.
  EXPECT_EQ(FormatFloat(5e-324, 'e', 900, 64).substr(0, 10), "4.94065645");
}

TEST(FormatInt, Bases) {
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  // kMinI has no positive counterpart in int64, so its digits are one past those of kMaxI.
  EXPECT_EQ(FormatInt(kMinI, 10), "-9223372036854775808");
  EXPECT_EQ(FormatInt(35, 36), "z");
  EXPECT_EQ(FormatInt(5, 2), "101");
  EXPECT_EQ(FormatUint(kMaxU, 10), "18446744073709551615");
  EXPECT_EQ(Itoa(0), "0");
}

TEST(HexDigit, RangeEdges) {
  const std::pair<unsigned char, int> cases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10},  {'F', 15}, {'/', -1},
      {':', -1},  {'`', -1},  {'g', -1},  {'@', -1},  {'G', -1},  {0, -1},   {0xff, -1},
  };
  // The cases sit just outside each range: '/' and ':' around the digits, '`' and 'g' around a-f,
  // '@' and 'G' around A-F. int(c) streams the byte as a number rather than as a character.
  for (const auto& [c, want] : cases) EXPECT_EQ(HexDigit(c), want) << int(c);
  // A signed char above 0x7f must not alias a digit.
  EXPECT_EQ(HexDigit(static_cast<char>(0xb0)), -1);
}

TEST(HexEncode, EveryNibbleLowerCase) {
  EXPECT_EQ(HexEncode(""), "");
  // The length is given because the first byte is zero and would otherwise end the literal at
  // once; each byte gives two digits, high nibble first.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xf0\xff\x9a", 5)), "000ff0ff9a");
}

TEST(Quote, Table) {
  struct Case {
    const char* s;
    const char* quote;
    const char* ascii;
  };
  const Case cases[] = {
      {"abc", R"("abc")", R"("abc")"},
      {"a\"b\\c'", R"("a\"b\\c'")", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x7f", R"("\x01\x7f")", R"("\x01\x7f")"},
      {"é中", R"("é中")", R"("\u00e9\u4e2d")"},
      {"\U0001F600", "\"\U0001F600\"", R"("\U0001f600")"},
      // Spaces other than ASCII, separators and format characters are not printable.
      {"\u00a0\u2028\u200b", R"("\u00a0\u2028\u200b")", R"("\u00a0\u2028\u200b")"},
      // Printable by Unicode 13, the platform's tables: characters added later stay escaped.
      {"\u0875\U0001FAE8\U00011F00", R"("\u0875\U0001fae8\U00011f00")", R"("\u0875\U0001fae8\U00011f00")"},
      {"\U0001FAD6\u08BE\u4DBF", "\"\U0001FAD6\u08BE\u4DBF\"", R"("\U0001fad6\u08be\u4dbf")"},
      // Invalid bytes, surrogates included, are escaped one by one.
      {"\xff\xed\xa0\x80", R"("\xff\xed\xa0\x80")", R"("\xff\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.s), c.quote) << c.s;
    EXPECT_EQ(QuoteToASCII(c.s), c.ascii) << c.s;
  }
  // The length-3 constructor keeps the NUL, which Quote writes as \x00.
  EXPECT_EQ(Quote(std::string("a\0b", 3)), R"("a\x00b")");
  // In a rune quote the single quote is escaped and the double quote is not, the reverse of
  // Quote's rule for strings.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  // A surrogate is not a valid rune, so U+FFFD is written in its place, unescaped because it is
  // printable.
  EXPECT_EQ(QuoteRune(0xD800), "'\uFFFD'");
  EXPECT_EQ(QuoteRuneToASCII(0x4E2D), R"('\u4e2d')");
}

TEST(CanBackquote, Table) {
  EXPECT_TRUE(CanBackquote("a\tb 中"));
  // Refused: a backquote, a newline, the byte order mark, an invalid byte and DEL, while tab and
  // printable non-ASCII text pass.
  for (const char* s : {"a`b", "a\nb", "\ufeff", "\xff", "\x7f"}) EXPECT_FALSE(CanBackquote(s)) << s;
}

}  // namespace
}  // namespace base
