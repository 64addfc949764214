/*
 * Tests the language layer through its public calls: matching "Accept-Language" headers against
 * the registered languages, parsing weighted lists, grouping integers in the printer and the
 * framework's message table. The registration test changes the process-wide registry and matcher,
 * so matches made later in this binary also see "ja".
 */
#include "restiva/internal/lang.h"

#include <gtest/gtest.h>

namespace restiva::internal {
namespace {

// Each row pairs a header with the canonical tag it should give. A header that is empty or
// malformed, has a bad weight or names only unregistered languages gives English.
TEST(MatchPreferredLanguage, AcceptLanguageTable) {
  struct Case {
    const char* header;
    const char* want;
  };
  const Case cases[] = {
      {"", "en"},
      {"zh-CN,zh;q=0.9", "zh-Hans"},
      {"zh", "zh-Hans"},
      {"zh-Hans", "zh-Hans"},
      {"zh-Hans-CN", "zh-Hans"},
      {"zh_CN", "zh-Hans"},
      {"en-US,en;q=0.9,zh-CN;q=0.8", "zh-Hans"},  // English is not registered: Chinese anywhere wins
      {"fr", "en"},
      {"fr-FR, de;q=0.5", "en"},
      {"en-US", "en"},
      {"*", "en"},
      {"zh;q=0", "en"},                  // q=0: not acceptable
      {"zh-CN;q=abc", "en"},             // unparsable weight: the header counts as empty
      {"zh-CN;q=2", "en"},
      {"!!!", "en"},
      {"zh-CN, @@", "en"},
      {" , ,zh-cn", "zh-Hans"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPreferredLanguage(c.header), c.want) << "Accept-Language: " << c.header;
  }
}

// "ja" matches only after it is registered. Re-ranking it first in the matcher still lets a header
// whose first choice is Chinese pick Chinese.
TEST(MatchPreferredLanguage, RegisteredLanguagesBecomeMatchable) {
  EXPECT_EQ(MatchPreferredLanguage("ja-JP"), "en");
  detail::registerLanguage("ja", {{"missing required argument '%s'", "必須引数'%s'がありません"}});
  EXPECT_EQ(MatchPreferredLanguage("ja-JP"), "ja");
  EXPECT_EQ(MatchPreferredLanguage("zh-CN"), "zh-Hans");  // earlier registrations stay
  detail::updateLangaugeMatcher("ja");
  EXPECT_EQ(MatchPreferredLanguage("zh-CN, ja;q=0.5"), "zh-Hans");

  base::http::Request r;
  EXPECT_EQ(MatchPreferredLanguage(r), "en");
  r.header.Set("Accept-Language", "ja");
  EXPECT_EQ(MatchPreferredLanguage(r), "ja");
}

TEST(ParseAcceptLanguage, OrdersByQualityKeepingTies) {
  std::vector<std::string> tags;
  // en-us has the implied weight 1 and comes back canonicalised. Equal weights keep header order,
  // so fr comes before de, and ja with q=0 is dropped.
  ASSERT_TRUE(ParseAcceptLanguage("fr;q=0.5, en-us, de;q=0.5, zh;q=0.8, ja;q=0", tags));
  EXPECT_EQ(tags, (std::vector<std::string>{"en-US", "zh", "fr", "de"}));
  EXPECT_FALSE(ParseAcceptLanguage("en;q=", tags));
  EXPECT_FALSE(ParseAcceptLanguage("en;x=1", tags));
}

TEST(Printer, GroupsIntegersButNotTexts) {
  const Printer p("en");
  // Only integers are grouped; the text "1000" under %s stays as written.
  EXPECT_EQ(p.Sprintf("%d|%v|%s|%d", {1000, int64_t{-1234567}, "1000", 999}), "1,000|-1,234,567|1000|999");
  EXPECT_EQ(Format(nullptr, "%d", std::vector<base::Value>{1000}), "1000");
  EXPECT_EQ(NewPrinter("")->Tag(), "en");
  EXPECT_EQ(NewPrinter("not a tag!")->Tag(), "en");
  EXPECT_EQ(NewPrinter("zh-Hans")->Tag(), "zh-Hans");
}

TEST(FrameworkMessages, TableIsComplete) {
  const auto& t = FrameworkMessages();
  ASSERT_EQ(t.size(), 42u);
  EXPECT_EQ(t[1].first, "argument '%[1]s' is not valid (%[2]v)");
  EXPECT_EQ(t[1].second, "参数'%[1]s'的值非法（%[2]v）");
  EXPECT_EQ(t[41].first, "Request failed due to a technical issue. Please retry later or contact support.");
}

}  // namespace
}  // namespace restiva::internal
