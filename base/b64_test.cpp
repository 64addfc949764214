/*
 * Tests the three Base64 forms. It encodes against fixed texts and decodes each result back,
 * checks that line breaks are skipped, and for every refused input checks the exact offset in the
 * error and that the output string is left untouched.
 */
#include "base/b64.h"

#include <string>

#include <gtest/gtest.h>

namespace base::b64 {
namespace {

TEST(Base64, EncodeForms) {
  struct Case {
    std::string in;
    const char *std, *raw, *url;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "+/8", "-_8"},
      {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
                   "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                   48),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
  };
  // One string is reused across the three decodes, so each success must overwrite it completely.
  for (const auto& c : cases) {
    EXPECT_EQ(StdEncode(c.in), c.std);
    EXPECT_EQ(RawStdEncode(c.in), c.raw);
    EXPECT_EQ(RawUrlEncode(c.in), c.url);
    std::string back;
    ASSERT_FALSE(StdDecode(c.std, back));
    EXPECT_EQ(back, c.in);
    ASSERT_FALSE(RawStdDecode(c.raw, back));
    EXPECT_EQ(back, c.in);
    ASSERT_FALSE(RawUrlDecode(c.url, back));
    EXPECT_EQ(back, c.in);
  }
}

TEST(Base64, DecodeSkipsLineBreaks) {
  std::string out;
  // Line breaks may sit inside a quantum and between the two '=' characters.
  ASSERT_FALSE(StdDecode("Zm\r\n9v\nYg=\n=\n", out));
  EXPECT_EQ(out, "foob");
  // In the URL alphabet, '-' and '_' decode to the values that '+' and '/' have in the standard
  // one.
  ASSERT_FALSE(RawUrlDecode("-_\n8", out));
  EXPECT_EQ(out, "\xfb\xff");
}

TEST(Base64, DecodeRefusals) {
  struct Case {
    Alphabet a;
    const char* in;
    int at;  // input byte named in the error
  } cases[] = {
      {Alphabet::Std, "Z", 0},
      {Alphabet::Std, "Zg", 0},         // padding missing
      {Alphabet::Std, "Zm9vYg", 4},
      {Alphabet::Std, "Zg=", 3},        // second "=" missing
      {Alphabet::Std, "Zg=x", 2},
      {Alphabet::Std, "=", 0},
      {Alphabet::Std, "Z===", 1},
      {Alphabet::Std, "Zm9v!", 4},
      {Alphabet::Std, "-_8=", 0},       // URL alphabet in standard text
      {Alphabet::Std, "Zg==Zg==", 4},   // data after the padding
      {Alphabet::Std, "Zh==", 2},       // non-zero bits after the last byte
      {Alphabet::Std, "Zm9=", 3},
      // Data after the padding and non-zero bits: the bits are named, counted from where the
      // data starts.
      {Alphabet::Std, "UQ/==", 3},
      {Alphabet::Std, "Zh==x", 2},
      {Alphabet::Std, "UQ/=\nx", 4},
      {Alphabet::Std, "UQ8==", 4},
      {Alphabet::StdRaw, "Zg==", 2},    // padding where none is expected
      {Alphabet::StdRaw, "Z", 0},
      {Alphabet::StdRaw, "Zh", 0},
      {Alphabet::UrlRaw, "+/8", 0},
      {Alphabet::UrlRaw, "Zm9", 2},
      {Alphabet::UrlRaw, "Zm9vYg ", 6},
  };
  for (const auto& c : cases) {
    // The string is filled in advance, so a failed decode can be seen to leave the caller's string
    // alone.
    std::string out = "unchanged";
    Error err = Decode(c.a, c.in, out);
    ASSERT_TRUE(err) << c.in;
    // In "Zg=x" the '=' after two characters needs a second '=', so the '=' itself is named at 2.
    // In "Zm9vYg" read as Std, the unpadded two-character tail is named at its start, 4.
    EXPECT_EQ(err->Error(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.in;
    EXPECT_EQ(out, "unchanged");
  }
}

}  // namespace
}  // namespace base::b64
