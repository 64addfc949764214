/*
 * Exercises "/api/lang" against a test database. It checks that the message table is seeded once
 * and keeps edits across a second initMessages. It checks which language the list marks as default
 * for a query, a cookie and an Accept-Language header, in that precedence. It also checks that one
 * language's texts come back gzip-compressed, with default texts filling tags the language lacks.
 */
#include <gtest/gtest.h>

#include "base/http/gzip.h"
#include "base/json.h"
#include "korvane/lang.h"
#include "korvane/start.h"
#include "korvane/testing.h"
#include "sqlino/sqlino.h"

namespace {

using korvane::testing::Json;

class HubLang : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_TEST_DB();
    hub_ = std::make_unique<korvane::testing::Hub>();
    // initMessages runs before Serve, so the lang table is filled before the first request
    // arrives.
    korvane::initMessages();
    hub_->Serve({korvane::registerLang});
  }
  int64_t Rows() {
    int64_t n = 0;
    sqlino::Scan(sqlino::Row(sqlino::Query(hub_->DB(), "SELECT COUNT(*) FROM lang")), n);
    return n;
  }

  std::unique_ptr<korvane::testing::Hub> hub_;
};

TEST_F(HubLang, TheHubTextsAreStoredOnceAndEditsSurviveARestart) {
  // 45 hub texts plus 4 library texts make 49 rows.
  EXPECT_EQ(Rows(), 49);  // the hub's 45 texts and the library's 4
  sqlino::Exec(hub_->DB(), "UPDATE lang SET txt='贵宾' WHERE tag='role_customer' AND lng='zh_CN'");
  // A second initMessages must add no rows and must leave the edited zh_CN text as it is.
  korvane::initMessages();
  EXPECT_EQ(Rows(), 49);
  const Json texts = hub_->Get("/api/lang?lng=zh_CN").data();
  EXPECT_EQ(texts.size(), 49u);
  EXPECT_EQ(texts["role_customer"], "贵宾");
  EXPECT_EQ(texts["role_developer"], "研发人员");
  // The library's texts are keyed with the "basilo:" prefix, which keeps them apart from the hub's
  // tags.
  EXPECT_EQ(texts["basilo:role_admin"], "管理员");
}

TEST_F(HubLang, LanguageListFollowsTheRequestLanguage) {
  const Json zh = {{"default", 0}, {"lng", "zh"}, {"name", "中文"}};
  const Json hans = {{"default", 0}, {"lng", "zh-Hans"}, {"name", "简体中文"}};
  auto marked = [](Json j) {
    j["default"] = 1;
    return j;
  };
  struct Case {
    const char* what;
    std::string path;
    korvane::testing::Headers headers;
    Json want;
  } cases[] = {
      {"nothing named", "/api/lang", {}, Json::array({zh, marked(hans)})},
      {"header", "/api/lang", {{"Accept-Language", "zh-CN,zh;q=0.9"}}, Json::array({marked(zh), hans})},
      {"cookie over header", "/api/lang", {{"Cookie", "lang=en"}, {"Accept-Language", "zh-Hans"}}, Json::array({zh, hans})},
      {"query over cookie", "/api/lang?lang=zh-Hant", {{"Cookie", "lang=zh-Hans"}}, Json::array({marked(zh), hans})},
      {"empty query", "/api/lang?lang=", {{"Accept-Language", "en"}}, Json::array({zh, hans})},
  };
  for (const auto& c : cases) {
    auto r = hub_->Get(c.path, c.headers);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.code(), 200) << c.what;
    EXPECT_EQ(r.data(), c.want) << c.what;
  }
}

TEST_F(HubLang, TextsOfOneLanguageCompressed) {
  // This one English row adds "en" to the language list, which grows to 3 entries with en first.
  sqlino::Exec(hub_->DB(), "INSERT INTO lang (lng,tag,txt) VALUES ('en','role_customer','Customer')");
  auto r = hub_->Get("/api/lang?lng=en", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.header.Get("Content-Encoding"), "gzip");
  std::string plain;
  ASSERT_EQ(base::http::GzipDecompress(r.body, plain), nullptr);
  const Json texts = base::json::Parse(plain)["data"];
  EXPECT_EQ(texts.size(), 49u);  // every tag: its English text or its default
  EXPECT_EQ(texts["role_customer"], "Customer");
  EXPECT_EQ(texts["role_developer"], "研发人员");

  auto list = hub_->Get("/api/lang");
  EXPECT_EQ(list.data().size(), 3u);
  EXPECT_EQ(list.data()[0]["lng"], "en");
}

}  // namespace
