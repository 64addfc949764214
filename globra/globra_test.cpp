#include "globra/globra.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace globra {
namespace {

enum Syntax { S, E, EF, SF };

std::shared_ptr<Matcher> Must(std::string_view pattern, Syntax syn) {
  std::pair<std::shared_ptr<Matcher>, base::Error> r;
  switch (syn) {
    case S: r = Compile(pattern); break;
    case E: r = Compile(pattern, {Extended}); break;
    case EF: r = Compile(pattern, {Extended, CaseInsensitive}); break;
    case SF: r = Compile(pattern, {CaseInsensitive}); break;
  }
  // Callers use the matcher at once: a failed compile must end the test, not crash it.
  if (r.second) throw std::runtime_error(std::string(pattern) + ": " + r.second->Error());
  return r.first;
}

struct MatchCase {
  const char* pattern;
  Syntax syntax;
  const char* text;
  bool match;
};

TEST(GlobraMatch, Table) {
  const MatchCase cases[] = {
      {"*.log", S, "a.log", true},
      {"*.log", S, "a.log.log", true},
      {"*.log", S, "a.log.1", false},
      {"*.log", S, "axlog", false},  // the point is literal in the simple syntax
      {"a*", S, "a", true},
      {"a*", S, "abc", true},
      {"a*b", S, "a", false},
      {"a+", E, "a", false},
      {"a+", E, "ab", true},
      {"a+", S, "a+", true},  // "+" is literal in the simple syntax
      {"a+", S, "ab", false},
      {"a?", S, "a", true},
      {"a?", S, "ab", true},
      {"a?", S, "abc", false},
      {"a?c", S, "ac", false},
      {"?", S, "", true},
      {"", S, "anything", true},
      {"", S, "", true},
      {"\\*", E, "*", true},
      {"\\*", E, "a", false},
      {"\\*", E, "**", false},
      {"\\*", S, "\\x", true},  // simple syntax: a backslash is literal, the star a wildcard
      {"*/+", E, "a/b/c", true},
      {"*?/+", E, "a/b/c", true},
      {"API*", EF, "apix", true},
      {"API*", EF, "/api/x", false},
      {"*API*", EF, "/Api/x", true},
      {"a.c", E, "abc", true},
      {"a.c", E, "ac", false},
      {"a.c", E, "a.c", true},
      {"*aa", S, "aaa", true},     // greedy search finds overlapping occurrences
      {"*ab*ab", S, "abab", false},  // one pass: the first literal took the last "ab"
      {"*ab*", S, "xaby", true},
      {"*ab*ab", S, "ab", false},
      {"*x*", S, "abc", false},
      {"?", S, "\xC3\xA9", true},  // one character, two bytes
      {"?\xC3\xA9", S, "\xC3\xA9\xC3\xA9", true},
      {"?\xC3\xA9", S, "\xC3\xA9", false},  // "?" took the only character
      {"*?\\.txt", E, "a.txt.txt", false},  // lazy: the first ".txt", and text is left over
      {"*?\\.txt", E, "a.txt", true},
      {"*\\.txt", E, "a.txt.txt", true},  // greedy: the last one
      {"+?b", E, "abb", false},  // lazy: the first b after one character, then the text goes on
      {"+b", E, "abb", true},
      {"*\xC3\xA9", SF, "CAF\xC3\x89", true},
      {"caf\xC3\xA9", SF, "CAF\xC3\x89", true},
      {"CAF\xC3\xA9", S, "caf\xC3\xA9", false},  // no folding without the option
  };
  for (const auto& c : cases) {
    auto m = Must(c.pattern, c.syntax);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Match(c.text), c.match) << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(GlobraMatch, CapturesFollowGreedyAndLazySearch) {
  auto greedy = Must("*/+", E);
  ASSERT_TRUE(greedy->Match("a/b/c"));
  EXPECT_EQ(greedy->Subject(), "a/b/c");
  EXPECT_EQ(greedy->Captures(), (std::vector<Capture>{{0, 5}, {0, 3}, {4, 5}}));

  auto lazy = Must("*?/+", E);
  ASSERT_TRUE(lazy->Match("a/b/c"));
  EXPECT_EQ(lazy->Captures(), (std::vector<Capture>{{0, 5}, {0, 1}, {2, 5}}));
  EXPECT_EQ(lazy->String(), "*?/+");

  // A failed match clears what the previous one recorded.
  EXPECT_FALSE(lazy->Match("abc"));
  EXPECT_EQ(lazy->Subject(), "");
  EXPECT_EQ(lazy->Captures(), (std::vector<Capture>{{-1, -1}, {-1, -1}, {-1, -1}}));

  auto q = Must("a?y.c", E);
  ASSERT_TRUE(q->Match("axyzc"));
  EXPECT_EQ(q->Captures(), (std::vector<Capture>{{0, 5}, {1, 2}, {3, 4}}));
  auto tail = Must("a?", S);
  ASSERT_TRUE(tail->Match("a"));
  EXPECT_EQ(tail->Captures(), (std::vector<Capture>{{0, 1}, {1, 1}}));

  // The empty pattern matches without recording a subject.
  auto empty = Must("", S);
  ASSERT_TRUE(empty->Match("xyz"));
  EXPECT_EQ(empty->Subject(), "");
  EXPECT_EQ(empty->Captures(), (std::vector<Capture>{{-1, -1}}));
}

TEST(GlobraMatch, FoldTableIsExact) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"\xC3\x89*", "\xC3\xA9t\xC3\xA9", true},    // U+00C9 folds to U+00E9
      {"\xC3\x92*", "\xC3\xB2", false},             // U+00D2 is not in the table
      {"\xC3\x83", "\xC3\xA3", false},              // nor U+00C3
      {"\xD0\x81", "\xD1\x91", false},              // nor U+0401
      {"\xCE\x91", "\xCE\xB1", true},               // Greek Alpha
      {"\xD0\xAF", "\xD1\x8F", true},               // Cyrillic Ya
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},       // fullwidth A
      {"\xD4\xB1", "\xD5\xA1", true},               // Armenian Ayb (+48)
      {"\xC5\xB8", "\xC3\xBF", true},               // U+0178 to U+00FF
      {"\xC4\xB0", "i", true},                      // U+0130 to i
      {"\xCE\x86", "\xCE\xAC", true},               // U+0386 to U+03AC
      {"\xCE\x8F", "\xCF\x8E", true},               // U+038F to U+03CE
      {"\xC8\x9A", "\xC8\x9B", true},               // U+021A plus one
      {"\xC4\x8A", "\xC4\x8B", false},              // U+010A is not listed
      {"abc", "ABC", true},                         // the text is folded as well
  };
  for (const auto& c : cases) {
    auto m = Must(c.pattern, SF);
    EXPECT_EQ(m->Match(c.text), c.match) << c.pattern;
  }
}

TEST(GlobraMatch, InvalidUtf8NeedsACharacter) {
  const std::string bad = "a\xFF";
  EXPECT_FALSE(Must("a+", E)->Match(bad));
  EXPECT_FALSE(Must("a.", E)->Match(bad));
  EXPECT_FALSE(Must("a?", S)->Match(bad));
  EXPECT_TRUE(Must("a*", S)->Match(bad));
  // U+FFFD itself counts as undecodable.
  EXPECT_FALSE(Must("a?", S)->Match("a\xEF\xBF\xBD"));
  // An overlong encoding is not a character either.
  EXPECT_FALSE(Must("a?", S)->Match("a\xC0\xAF"));
  // A literal search stops at an undecodable byte: the occurrence after it is never seen.
  EXPECT_FALSE(Must("*b", S)->Match("a\xFF" "b"));
  EXPECT_TRUE(Must("*b*", S)->Match("ab\xFF" "b"));
}

TEST(GlobraCompile, Errors) {
  struct Case {
    const char* pattern;
    Syntax syntax;
    const char* error;
  };
  const Case cases[] = {
      {"a\\q", E, "cannot escape 'q'"},
      {"\\\xC3\xA9", E, "cannot escape '\xC3\xA9'"},
      {"ab\\", E, "dangling escape"},
      {"a..", E, "bad pattern '..'"},
      {"a**", E, "bad pattern '**'"},
      {"a**", S, "bad pattern '**' for simple mode"},
      {"a*?", S, "bad pattern '*?' for simple mode"},
      {"a?*", E, "bad pattern '?*'"},
      {"a*?*", E, "bad pattern '*?*'"},
      {"a***", S, "bad pattern '***'"},
      {"x\\q\\", E, "cannot escape 'q'"},
  };
  for (const auto& c : cases) {
    std::pair<std::shared_ptr<Matcher>, base::Error> r =
        c.syntax == S ? Compile(c.pattern) : Compile(c.pattern, {Extended});
    ASSERT_NE(r.second, nullptr) << c.pattern;
    EXPECT_EQ(r.second->Error(), c.error);
    EXPECT_EQ(r.first, nullptr);
  }
  // The lazy forms compile in the extended syntax.
  for (const char* p : {"*?a", "+?a", "a*?", "a+?"}) {
    EXPECT_NE(Must(p, E), nullptr);
  }
}

TEST(GlobraString, RebuildsExtendedSyntax) {
  struct Case {
    const char* pattern;
    Syntax syntax;
    const char* text;
  };
  const Case cases[] = {
      {"API*", EF, "api*"},
      {"\\*a", E, "\\*a"},
      {"*?x", E, "*?x"},
      {"x*?", E, "x*"},  // lazy at the end is a plain star
      {"a+b.c", S, "a\\+b\\.c"},
      {"a\\b", S, "a\\\\b"},
      {"\xC3\x89t\xC3\xA9", SF, "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Must(c.pattern, c.syntax)->String(), c.text) << c.pattern;
}

TEST(GlobraMatch, SharedMatcherAcrossThreads) {
  auto m = Must("/api/*/x+", E);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        bool want = (i + t) % 2 == 0;
        if (m->Match(want ? "/api/users/xy" : "/api/users/x") != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace globra
