/*
 * Checks ApiLog::Init: a subject is lower-cased and an empty one becomes "path", a folding filter
 * matches without regard to case, a bad subject is refused with the filter's index, and an empty
 * Logger skips every check.
 */
#include <gtest/gtest.h>

#include "usermgr/basilo/basilo.h"

namespace {

TEST(ApiLogInit, CompilesFiltersAndNormalisesSubjects) {
  basilo::ApiLog cfg;
  cfg.Logger = "collector:9000";
  // Fields in order: Matcher, Subj, Expr, Rate, Fold; the second filter folds, so "curl*" matches
  // "CURL/8.0".
  cfg.Filter = {{nullptr, "", "/api/*", 1, false}, {nullptr, "UA", "curl*", 0, true}};
  ASSERT_EQ(cfg.Init(), nullptr);
  EXPECT_EQ(cfg.Filter[0].Subj, "path");
  EXPECT_EQ(cfg.Filter[1].Subj, "ua");
  ASSERT_TRUE(cfg.Filter[1].Matcher);
  EXPECT_TRUE(cfg.Filter[1].Matcher->Match("CURL/8.0"));
}

TEST(ApiLogInit, Refusals) {
  // The refused filter is the second, reported as #1, and its subject appears lower-cased.
  basilo::ApiLog bad_subj{"c", {{nullptr, "path", "*", 1, false}, {nullptr, "Host", "*", 1, false}}};
  auto err = bad_subj.Init();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "ApiLog.Init(#1): invalid 'subj': host");

  // With Logger empty, even the invalid "Host" passes and no matcher is compiled.
  basilo::ApiLog off{"", {{nullptr, "Host", "*", 1, false}}};
  EXPECT_EQ(off.Init(), nullptr);
  EXPECT_FALSE(off.Filter[0].Matcher);
}

}  // namespace
