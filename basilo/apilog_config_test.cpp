/*
 * Tests ApiLog::Init: compilation and subject normalisation, the error text of each refused filter
 * with its index, and that an empty Logger skips every check.
 */
#include <gtest/gtest.h>

#include "basilo/basilo.h"

namespace {

TEST(ApiLogInit, CompilesFiltersAndNormalisesSubjects) {
  basilo::ApiLog cfg;
  cfg.Logger = "collector:9000";
  // Aggregate order is Matcher, Subj, Expr, Rate, Fold. The second filter folds case, so its
  // matcher accepts upper-case agents.
  cfg.Filter = {{nullptr, "", "/api/*", 1, false}, {nullptr, "UA", "curl*", 0, true}};
  ASSERT_EQ(cfg.Init(), nullptr);
  EXPECT_EQ(cfg.Filter[0].Subj, "path");
  EXPECT_EQ(cfg.Filter[1].Subj, "ua");
  ASSERT_TRUE(cfg.Filter[1].Matcher);
  EXPECT_TRUE(cfg.Filter[1].Matcher->Match("CURL/8.0"));
}

TEST(ApiLogInit, Refusals) {
  const struct {
    basilo::ApiLog cfg;
    const char* want;
  } cases[] = {
      {{"c", {{nullptr, "path", "*", 1, false}, {nullptr, "Host", "*", 1, false}}}, "ApiLog.Init(#1): invalid 'subj': host"},
      {{"c", {{nullptr, "path", "*", 1, false}, {nullptr, "ua", "", 0, false}}}, "ApiLog.Init(#1): missing 'expr'"},
      {{"c", {{nullptr, "path", "a\\", 1, false}}}, "ApiLog.Init(#0): dangling escape"},
  };
  for (auto c : cases) {
    auto err = c.cfg.Init();
    ASSERT_NE(err, nullptr) << c.want;
    EXPECT_EQ(err->Error(), c.want);
  }

  // Without a collector, a filter with an invalid subject passes and stays uncompiled.
  basilo::ApiLog off{"", {{nullptr, "Host", "*", 1, false}}};
  EXPECT_EQ(off.Init(), nullptr);
  EXPECT_FALSE(off.Filter[0].Matcher);
}

}  // namespace
