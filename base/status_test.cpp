/*
 * Checks StatusText against a table of codes. The table holds phrases that are easy to get wrong,
 * and codes that must map to the empty text, including 0, a negative code and codes out of range.
 */
#include "base/status.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The phrases that differ from today's registry or are easy to get wrong.
TEST(StatusText, PlatformPhrases) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {207, "Multi-Status"},
      {226, "IM Used"},
      {302, "Found"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      // Codes without a phrase.
      {0, ""},
      {99, ""},
      {209, ""},
      {306, ""},
      {419, ""},
      {509, ""},
      {600, ""},
      {-404, ""},
  };
  // The string_view result is compared by content with the expected C string, and the code is
  // printed when they differ.
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace base
