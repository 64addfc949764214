/*
 * Tests for base::json: float and string formatting, compact, indented and sorted writing, reader
 * error texts, the value and byte budgets, exact numbers, string decoding, duplicate keys, raw
 * member views, and deep nesting on small stacks. Most cases build a value or a text, run Marshal,
 * Write, Unmarshal or Parse, and compare the exact expected text. The byte-budget tests read
 * glibc's mallinfo2 before and after a decode and compare the difference with what most_held
 * reports. The deep tests run on a 256 KiB thread, so any walk that recursed once per level would
 * crash them.
 */
#include "base/json.h"

#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <pthread.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base::json {
namespace {

TEST(JsonFloat, PlatformForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      // Beyond 2^53 the shortest digits are padded with zeros, not the exact binary value.
      {123456789012345678.0, "123456789012345680"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
  };
  // Streaming c.out after the check makes a failing row name itself in the test output.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.out) << c.out;
}

TEST(JsonFloat, NonFiniteRefused) {
  struct Case {
    double in;
    const char* text;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    try {
      // The bad float sits inside an array, so the refusal must come out of a nested write, not
      // only from a top-level scalar.
      Marshal(Json::array({1, c.in}));
      // Reached only when Marshal returned instead of throwing, which counts as a failure for that
      // row.
      ADD_FAILURE() << c.text;
    } catch (const UnsupportedValue& e) {
      // The text names the sign of an infinity ("+Inf", "-Inf") but not of NaN.
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    const char* html;   // default encoder
    const char* plain;  // HTML escaping off
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"back\\slash/", R"("back\\slash/")", R"("back\\slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\"", R"("\u0000\u0001\u001f)" "\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")", R"("\u2028 \u2029")"},
      {"中文 é 😀", "\"中文 é 😀\"", "\"中文 é 😀\""},
      // Invalid UTF-8: each bad byte becomes one replacement escape.
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")", R"("\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  // Each input is written twice. Only the HTML row differs between the two, so control characters,
  // U+2028/U+2029 and invalid UTF-8 are escaped in both modes, while \x7f passes through raw.
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Json(c.in)), c.html) << c.html;
    EXPECT_EQ(Marshal(Json(c.in), {.escape_html = false}), c.plain) << c.plain;
  }
}

// Keys go in as z, a, m, e, o and the expected text keeps that order, because Json is
// nlohmann::ordered_json.
TEST(JsonWrite, CompactAndIndented) {
  Json v = Json::object();
  v["z"] = 1;
  // The uint64 maximum must print as all twenty digits, which shows it is not routed through a
  // double.
  v["a"] = Json::array({true, nullptr, -7, uint64_t{18446744073709551615u}, 2.5, "s"});
  v["m"] = Json::object();
  v["e"] = Json::array();
  v["o"] = {{"k", Json::array({Json::object()})}};

  EXPECT_EQ(Marshal(v), R"({"z":1,"a":[true,null,-7,18446744073709551615,2.5,"s"],"m":{},"e":[],"o":{"k":[{}]}})");
  // Empty containers stay "{}" and "[]" on one line even when nested inside an indented array.
  EXPECT_EQ(MarshalIndent(v),
            "{\n"
            "    \"z\": 1,\n"
            "    \"a\": [\n"
            "        true,\n"
            "        null,\n"
            "        -7,\n"
            "        18446744073709551615,\n"
            "        2.5,\n"
            "        \"s\"\n"
            "    ],\n"
            "    \"m\": {},\n"
            "    \"e\": [],\n"
            "    \"o\": {\n"
            "        \"k\": [\n"
            "            {}\n"
            "        ]\n"
            "    }\n"
            "}");
  // trailing_newline also applies to indented output.
  EXPECT_EQ(Marshal(Json::object(), {.indent = true, .trailing_newline = true}), "{}\n");

  // A value written inside an outer indented object.
  std::string out = "{\n    \"data\": ";
  // With base_depth 1 the first line starts right after `"data": `, members get 8 spaces and the
  // closing brace 4. sort_top_keys turns b,a into a,b.
  Write(out, Json{{"b", Json::array({1})}, {"a", 2}}, {.indent = true, .sort_top_keys = true, .base_depth = 1});
  out += "\n}";
  EXPECT_EQ(out,
            "{\n"
            "    \"data\": {\n"
            "        \"a\": 2,\n"
            "        \"b\": [\n"
            "            1\n"
            "        ]\n"
            "    }\n"
            "}");
  // The newline is added after compact scalars as well.
  EXPECT_EQ(Marshal(Json("x"), {.trailing_newline = true}), "\"x\"\n");
}

TEST(JsonWrite, SortedKeysAtEveryDepth) {
  Json v = Json::object();
  v["b"] = {{"y", 1}, {"x", 2}};
  v["B"] = 0;
  v["a"] = Json::array({Json{{"d", 1}, {"c", 2}}});
  // Keys compare by bytes, so "B" (0x42) comes before "a" (0x61) and the UTF-8 key starting 0xc3
  // comes after every ASCII key.
  v["\xc3\xa9"] = 0;  // bytes above ASCII sort last
  v["ab"] = 0;
  const char* want = R"({"B":0,"a":[{"c":2,"d":1}],"ab":0,"b":{"x":2,"y":1},"é":0})";
  EXPECT_EQ(Marshal(v, {.sort_keys = true}), want);
  // sort_top_keys reorders only the outer object: the nested {"d","c"} and {"y","x"} keep
  // insertion order.
  EXPECT_EQ(Marshal(v, {.sort_top_keys = true}), R"({"B":0,"a":[{"d":1,"c":2}],"ab":0,"b":{"y":1,"x":2},"é":0})");
  // Without the option the insertion order stays.
  EXPECT_EQ(Marshal(v), R"({"b":{"y":1,"x":2},"B":0,"a":[{"d":1,"c":2}],"é":0,"ab":0})");
  // SortKeys reorders v itself, so a plain Marshal afterwards gives the sort_keys text.
  SortKeys(v);
  EXPECT_EQ(Marshal(v), want);

  // Large objects take another path.
  Json big = Json::object();
  std::string sorted = "{";
  // Keys are inserted k99 down to k40. All have two digits, so byte order equals numeric order and
  // the expected text counts up from k40.
  for (int i = 99; i >= 40; --i) big["k" + std::to_string(i)] = i;
  for (int i = 40; i <= 99; ++i) sorted += (i > 40 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  sorted += "}";
  EXPECT_EQ(Marshal(big, {.sort_keys = true}), sorted);
}

TEST(JsonWrite, KeysAreEscapedAndBinaryIsBase64) {
  Json v = Json::object();
  // 0xfb 0xff encodes to "+/8=", which exercises both non-alphanumeric base64 characters and the
  // padding. The key is still HTML-escaped.
  v["<k>"] = Json::binary({0xfb, 0xff});
  EXPECT_EQ(Marshal(v), R"({"\u003ck\u003e":"+/8="})");
}

TEST(JsonRead, ErrorTexts) {
  struct Case {
    std::string in;
    const char* text;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"abc\\", "invalid character ' ' in string escape code"},
      // Input that ends inside a token fails on the space the scanner sees at the end.
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"\"\\u00", "invalid character ' ' in \\u hexadecimal character escape"},
      {"-", "invalid character ' ' in numeric literal"},
      {"[-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"t", "invalid character ' ' in literal true (expecting 'r')"},
      {"{\"a\":nu", "invalid character ' ' in literal null (expecting 'l')"},
      {"[1", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"falze", "invalid character 'z' in literal false (expecting 's')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      // A syntax error anywhere wins over a number out of range before it.
      {"[1e400,]", "invalid character ']' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {std::string(10000, '[') + "{", "invalid character '{' exceeded max depth"},
  };
  // A lone byte above ASCII is reported as the character with that byte's value (0xff as U+00FF,
  // written in UTF-8), and non-printing ones as escapes. The last two rows put the depth bound at
  // 10,000 levels of either bracket kind.
  for (const auto& c : cases) {
    Json out = "unchanged";
    Error err = Unmarshal(c.in, out);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err->Error(), c.text) << c.in;
    EXPECT_EQ(out, "unchanged");
  }
}

// Every object, array and scalar counts, keys do not; the read stops at the first value too
// many, before a syntax error further on.
TEST(JsonRead, ValueBudget) {
  // Counting example: {"a":{"b":[null,true]},"c":"x"} is the outer object, a's object, the array,
  // null, true and "x": 6 values, so a bound of 5 fails.
  struct Case {
    std::string in;
    size_t max;
    bool ok;
  } cases[] = {
      {"1", 1, true},
      {"[]", 1, true},
      {"[1,2]", 3, true},
      {"[1,2]", 2, false},
      {R"({"a":{"b":[null,true]},"c":"x"})", 6, true},
      {R"({"a":{"b":[null,true]},"c":"x"})", 5, false},
      {"[{},{},{}," + std::string(1000, ' '), 3, false},
      {std::string(3000, '[') + std::string(3000, ']'), 2999, false},
      {"[1,2,3]", 0, true},  // no bound
  };
  // The "[{},{},{}," row fails at its fourth value, before the read reaches the end of input that
  // would otherwise be a syntax error.
  for (const auto& c : cases) {
    Json out = "unchanged";
    Error err = Unmarshal(c.in, out, {.max_values = c.max});
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << c.in.substr(0, 40) << " within " << c.max;
      continue;
    }
    ASSERT_TRUE(err) << c.in.substr(0, 40) << " within " << c.max;
    ASSERT_TRUE(AsTooManyValues(err)) << err->Error();
    // The text carries the bound itself, not the count reached.
    EXPECT_EQ(err->Error(), "json: more than " + std::to_string(c.max) + " values");
    EXPECT_EQ(out, "unchanged");
  }
  Json v;
  // A syntax error found within the bound stays a syntax error, not TooManyValues.
  const Error syntax = Unmarshal("[1,", v, {.max_values = 5});
  ASSERT_TRUE(syntax);
  EXPECT_FALSE(AsTooManyValues(syntax));
}

// Texts that cost far more decoded than their bytes, each in the shape a client or a peer could
// send: the accounting must never be below what the heap holds for the tree, nor far above.
std::vector<std::pair<const char*, std::string>> CostlyTexts() {
  // Builds "[item,item,...]" with n copies of item and no spaces.
  auto list = [](size_t n, std::string_view item) {
    std::string t = "[";
    for (size_t i = 0; i < n; ++i) (t += i ? "," : "") += item;
    return t + "]";
  };
  std::string wide = "{";  // distinct 16-character keys
  for (int i = 0; i < 100000; ++i) {
    char key[24];
    // Each entry is 'k' plus 15 zero-padded digits (16 characters), wrapped in quotes and followed
    // by ":0", with a leading comma after the first. That is at most 21 bytes plus NUL, within the
    // 24-byte buffer.
    std::snprintf(key, sizeof key, "%s\"k%015d\":0", i ? "," : "", i);
    wide += key;
  }
  wide += "}";
  std::string members = "{";  // objects of 20 members each, over the index's threshold
  for (int i = 0; i < 20; ++i) members += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  members += "}";
  std::string keyed = "{";  // a long key, a long string with escapes, past the inline room
  for (int i = 0; i < 2000; ++i) {
    keyed += (i ? ",\"" : "\"") + std::string(40, 'k') + std::to_string(i) + "\":\"" + std::string(60, 'a') +
             "\\n\\u00e9\xe4\xb8\xad\\ud83d\\ude00" + std::string(30, 'b') + "\"";
  }
  keyed += "}";
  // Seven shapes, each reused by both byte-budget tests below.
  return {
      {"empty strings", list(200000, "\"\"")},
      {"empty objects", list(100000, "{}")},
      {"numbers", list(100000, "0")},
      {"wide keys", wide},
      {"objects with an index", list(5000, members)},
      {"long keys and escaped strings", keyed},
      {"deep lists", std::string(5000, '[') + std::string(5000, ']')},
  };
}

// Counts bytes in chunks the allocator has handed out plus its separately mapped large blocks.
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(JsonRead, ByteBudgetCountsWhatTheTreeHolds) {
  for (const auto& [name, text] : CostlyTexts()) {
    SCOPED_TRACE(name);
    size_t most = 0;
    const size_t before = HeapInUse();
    Json v;
    ASSERT_EQ(Unmarshal(text, v, {.most_held = &most}), nullptr);
    // v is still alive at this point, so the difference is what the tree holds. The text was built
    // before `before` was read, so it is not counted.
    const size_t tree = HeapInUse() - before;
    // The allocator's cache of blocks freed meanwhile reads as in use: some kilobytes.
    constexpr size_t kNoise = 16 << 10;
    // The accounting may fall below the measured heap only by the allocator noise.
    EXPECT_GE(most + kNoise, tree);
    // The peak counts a growing list's old block beside its new one: up to half as much again.
    // Deep lists cost the reader's stack most, which is gone once the read returns.
    if (std::string_view(name) != "deep lists") {
      // Deep lists are excluded from the upper bound because their peak is mostly reader stack,
      // which is already freed when `tree` is measured.
      EXPECT_LE(most, tree + tree / 2 + kNoise) << "tree " << tree;
    }
  }
}

// The read fails before it takes the block that would pass the budget, whatever the shape.
TEST(JsonRead, ByteBudgetStopsAtItsBound) {
  for (const auto& [name, text] : CostlyTexts()) {
    SCOPED_TRACE(name);
    size_t need = 0;
    Json v;
    // The first decode measures the exact peak, so the next call shows a bound equal to it is
    // enough: the bound is inclusive.
    ASSERT_EQ(Unmarshal(text, v, {.most_held = &need}), nullptr);
    EXPECT_EQ(Unmarshal(text, v, {.max_bytes = need}), nullptr);
    // For a peak of 900 bytes this tries bounds of 899 and 300; both must fail.
    for (const size_t limit : {need - 1, need / 3}) {
      Json out = "unchanged";
      size_t most = 0;
      const Error err = Unmarshal(text, out, {.max_bytes = limit, .most_held = &most});
      ASSERT_TRUE(err);
      ASSERT_TRUE(AsTooLarge(err)) << err->Error();
      EXPECT_FALSE(AsTooManyValues(err));
      EXPECT_EQ(err->Error(), "json: value too large to decode (more than " + std::to_string(limit) + " bytes decoded)");
      // most_held is filled even on failure and never passes the bound, which shows the read stops
      // before taking the block that would cross it.
      EXPECT_LE(most, limit);
      EXPECT_EQ(out, "unchanged");
    }
  }
  // The views of the members count too.
  std::string body = "{";
  for (int i = 0; i < 1000; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  body += "}";
  size_t alone = 0, with_views = 0;
  Json v;
  std::vector<std::string_view> raw;
  ASSERT_EQ(Unmarshal(body, v, {.most_held = &alone}), nullptr);
  ASSERT_EQ(UnmarshalRawMembers(body, v, raw, {.most_held = &with_views}), nullptr);
  // The member views add to the peak beyond the tree alone.
  EXPECT_GT(with_views, alone);
  raw = {"kept"};
  // A bound equal to the tree-only peak is too small once the views count, so the read fails and
  // leaves raw as it was.
  const Error err = UnmarshalRawMembers(body, v, raw, {.max_bytes = alone});
  ASSERT_TRUE(AsTooLarge(err));
  EXPECT_EQ(raw, std::vector<std::string_view>{"kept"});
}

// A non-negative integer becomes number_unsigned even when int64 could hold it, a negative one
// number_integer, and -0 a float so its sign survives. Literals beyond uint64 or below int64
// become doubles, and 1e-400 underflows to 0 without error.
TEST(JsonRead, NumbersStayExact) {
  struct Case {
    const char* in;
    Json::value_t type;
    const char* back;  // written again
  } cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_float, "-0"},
      {"[-0]", Json::value_t::array, "[-0]"},
      {"-0.0", Json::value_t::number_float, "-0"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"9223372036854775807", Json::value_t::number_unsigned, "9223372036854775807"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"1234567890123456789", Json::value_t::number_unsigned, "1234567890123456789"},
      {"18446744073709551616", Json::value_t::number_float, "18446744073709552000"},
      {"-9223372036854775809", Json::value_t::number_float, "-9223372036854776000"},
      {"1.0", Json::value_t::number_float, "1"},
      {"2.50", Json::value_t::number_float, "2.5"},
      {"1E3", Json::value_t::number_float, "1000"},
      {"-1.5e-7", Json::value_t::number_float, "-1.5e-7"},
      {"1e-400", Json::value_t::number_float, "0"},
  };
  for (const auto& c : cases) {
    Json v = Parse(c.in);
    EXPECT_EQ(v.type(), c.type) << c.in;
    EXPECT_EQ(Marshal(v), c.back) << c.in;
  }
  // This value is above 2^53, so a trip through double would lose its last digits; get<uint64_t>
  // shows they are all kept.
  EXPECT_EQ(Parse("[1234567890123456789]")[0].get<uint64_t>(), 1234567890123456789u);
  EXPECT_EQ(Parse("-1234567890123456789").get<int64_t>(), -1234567890123456789);
}

// Lone surrogate halves become U+FFFD (bytes ef bf bd), and a raw 0x7f is allowed inside a string
// because it is not below 0x20.
TEST(JsonRead, Strings) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "A\xc3\xa9\xe4\xb8\xad"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      // A lone low half, then a proper pair.
      {R"("\ude00\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      // A high half followed by a non-surrogate escape keeps that escape.
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe4\xb8\xad\xe6\x96\x87\"", "\xe4\xb8\xad\xe6\x96\x87"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.in).get<std::string>(), c.out) << c.in;
}

TEST(JsonRead, ObjectsKeepOrderAndLastDuplicateWins) {
  // Whitespace may sit around every token. The duplicate "b" keeps its first position but takes
  // the last value, 3.
  EXPECT_EQ(Marshal(Parse(R"( { "b" : 1 , "a" : [ ] , "b" : 3 , "c" : null } )")), R"({"b":3,"a":[],"c":null})");

  // Past the size where lookups switch to an index.
  std::string text = "{";
  // Forty members plus two duplicates: the size stays 40, and k3 and k39 are updated in place, so
  // the first and last keys stay k0 and k39.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\",\"k39\":\"last\"}";
  Json v = Parse(text);
  ASSERT_EQ(v.size(), 40u);
  EXPECT_EQ(v["k3"], "again");
  EXPECT_EQ(v["k39"], "last");
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(std::prev(v.end()).key(), "k39");

  // Every key again after the index has grown many times: each lands in its first place.
  text = "{";
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The duplicates come in reverse with negated values, so each key must keep its first place and
  // end with -i; k0 gets -0, which equals 0.
  for (int i = 4999; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(-i) + (i ? "," : "}");
  v = Parse(text);
  ASSERT_EQ(v.size(), 5000u);
  int i = 0;
  for (const auto& [k, e] : v.items()) {
    ASSERT_EQ(k, "k" + std::to_string(i)) << i;
    ASSERT_EQ(e, -i) << i;
    ++i;
  }
}

TEST(JsonRead, RawMembersAsWritten) {
  struct Case {
    std::string text;
    std::vector<std::string> raw;  // per member of the decoded object, in its order
  } cases[] = {
      {R"( { "n" : 1.50 , "s":"a\u0041", "o" : { "k" : [1, "}"] } ,"e":{},"l":[ ]} )",
       {"1.50", R"("a\u0041")", R"({ "k" : [1, "}"] })", "{}", "[ ]"}},
      {R"({"b":1,"a":true,"b":"last"})", {R"("last")", "true"}},
      {"[1,{\"a\":2}]", {}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    Json v;
    // raw starts with a stale entry, so the expected lists show that success replaces it; for an
    // array or an empty object raw ends up empty.
    std::vector<std::string_view> raw{"stale"};
    ASSERT_EQ(UnmarshalRawMembers(c.text, v, raw), nullptr) << c.text;
    // The tree built beside the views must equal a plain Parse of the same text.
    EXPECT_EQ(v, Parse(c.text)) << c.text;
    EXPECT_EQ(std::vector<std::string>(raw.begin(), raw.end()), c.raw) << c.text;
  }
  // Past the size where duplicate lookups switch to an index.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\"}";
  Json v;
  std::vector<std::string_view> raw;
  ASSERT_EQ(UnmarshalRawMembers(text, v, raw), nullptr);
  ASSERT_EQ(raw.size(), 40u);
  // raw[3] is the text of k3's last value, while its slot stays at position 3.
  EXPECT_EQ(raw[3], "\"again\"");
  EXPECT_EQ(raw[39], "39");
  // A truncated object fails with the same text Unmarshal gives.
  EXPECT_EQ(UnmarshalRawMembers(R"({"a":)", v, raw)->Error(), "unexpected end of JSON input");
}

TEST(JsonRead, NullAndEmptyListsRoundTrip) {
  // null and [] stay distinct through a read and a write, both inside an object and as array
  // elements.
  for (const char* text : {R"({"list":null})", R"({"list":[]})", "[null,[],{},\"\"]"})
    EXPECT_EQ(Marshal(Parse(text)), text);
}

// Runs fn on a thread with a 256 KiB stack, which a walk that recurses per level of a value
// 10,000 deep overflows.
template <class F>
void OnSmallStack(F fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // A captureless lambda converts to the thread function and receives fn by address. The join
  // below runs before fn goes out of scope, so that address stays valid for the thread's whole
  // run.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<F*>(p))();
                  return nullptr;
                },
                &fn),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string DeepText() {
  std::string text;
  // Even levels open {"k": and odd levels open [. The closing loop runs i downward with the same
  // parity, so each bracket matches its opener; 10,000 levels is exactly the deepest the reader
  // accepts.
  for (int i = 0; i < 10000; ++i) text += i % 2 ? "[" : "{\"k\":";
  text += "1";
  for (int i = 9999; i >= 0; --i) text += i % 2 ? "]" : "}";
  return text;
}

// Request bodies are parsed on worker threads: nesting must not eat their stacks.
TEST(JsonRead, DeepNestingOnASmallStack) {
  const std::string text = DeepText();
  bool ok = false;
  // ok is written on the thread and read only after the join.
  OnSmallStack([&] { ok = Parse(text).is_object(); });
  EXPECT_TRUE(ok);
}

// What the reader accepts is written, copied and sorted without recursion as well.
TEST(JsonWrite, DeepValuesOnASmallStack) {
  const std::string text = DeepText();
  std::string compact, indented, copied, sorted;
  OnSmallStack([&] {
    // Parsing, writing, copying and sorting all run on the small stack, so none of them may
    // recurse once per level.
    const Json v = Parse(text);
    compact = Marshal(v);
    indented = MarshalIndent(v);
    Json c = Copy(v);
    copied = Marshal(c);
    SortKeys(c);
    sorted = Marshal(c, {.sort_keys = true});
  });
  EXPECT_EQ(compact, text);
  EXPECT_EQ(copied, text);
  // SortKeys leaves the text unchanged here because every object has the single key "k".
  EXPECT_EQ(sorted, text);
  // The indented text is parsed back and compacted, so the indentation adds only whitespace.
  EXPECT_EQ(Marshal(Parse(indented)), text);
}

// The writer's and the copy's own walk, over shapes a recursive walk got right by construction.
TEST(JsonWrite, NestedShapes) {
  const char* texts[] = {
      R"({"b":[1,{"d":[],"c":{}}],"a":{"z":[[]],"y":null}})",
      R"([[1,[2,[3]]],{"k":[{"j":{"i":"x"}}]},[],{}])",
  };
  for (const char* t : texts) {
    const Json v = Parse(t);
    EXPECT_EQ(Marshal(v), t);
    EXPECT_EQ(Marshal(Copy(v)), t);
    // The copy must compare equal to the original value, not just write the same text.
    EXPECT_EQ(Copy(v), v);
    // For these shapes (no floats or escapes) the writer's indented form must match the library's
    // own dump(4).
    EXPECT_EQ(Marshal(v, {.indent = true}), v.dump(4));
  }
  // sort_keys reaches objects inside arrays at every depth, while sort_top_keys below reorders
  // only a and b.
  EXPECT_EQ(Marshal(Parse(texts[0]), {.sort_keys = true}), R"({"a":{"y":null,"z":[[]]},"b":[1,{"c":{},"d":[]}]})");
  EXPECT_EQ(Marshal(Parse(texts[0]), {.sort_top_keys = true}), R"({"a":{"z":[[]],"y":null},"b":[1,{"d":[],"c":{}}]})");
}

TEST(JsonRead, DeepButAllowedNesting) {
  // 10,000 levels of arrays parse, one level short of the depth error in ErrorTexts.
  std::string text = std::string(10000, '[') + std::string(10000, ']');
  Json v = Parse(text);
  EXPECT_TRUE(v.is_array());
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"k\":";
  objects += "1" + std::string(10000, '}');
  // 10,000 nested objects parse and write back unchanged.
  EXPECT_EQ(Marshal(Parse(objects)), objects);
}

TEST(JsonTypeError, Text) {
  EXPECT_EQ(UnmarshalTypeErrorText(KindName(Json("x")), "int"), "json: cannot unmarshal string into Go value of type int");
  // The caller supplies "number 1.5" itself, since KindName gives only "number".
  EXPECT_EQ(UnmarshalTypeErrorText("number 1.5", "int64"), "json: cannot unmarshal number 1.5 into Go value of type int64");
  // Passing a field switches the text to the "Go struct field" form.
  EXPECT_EQ(UnmarshalTypeErrorText("array", "string", "netStats.version"),
            "json: cannot unmarshal array into Go struct field netStats.version of type string");
  EXPECT_EQ(KindName(Parse("[]")), "array");
  EXPECT_EQ(KindName(Parse("{}")), "object");
  EXPECT_EQ(KindName(Parse("-3")), "number");
  EXPECT_EQ(KindName(Parse("true")), "bool");
}

}  // namespace
}  // namespace base::json
