#include "korvane/conf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "korvane/testing.h"
#include "sqlino/sqlino.h"
#include "tallyx/tallyx.h"

namespace {

namespace fs = std::filesystem;

// The bring-up step on a record: folders, super users, database tables and menu.
TEST(BringUp, ActsOnTheRecord) {
  KORVANE_NEEDS_TEST_DB();
  korvane::testing::Hub h("upload_cfg: {queue: data/q, store: s}\nsu_users: [alice, bob]\n");
  EXPECT_TRUE(fs::is_directory(h.Dir() + "/data/q"));
  EXPECT_TRUE(fs::is_directory(h.Dir() + "/s/fw"));
  // Created folders are not world-writable.
  EXPECT_EQ(fs::status(h.Dir() + "/data/q").permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(korvane::superUsers, (std::set<std::string>{"alice", "bob"}));
  EXPECT_EQ(korvane::config.Upload.Queue, h.Dir() + "/data/q");
  auto rows = sqlino::FetchRows(sqlino::Query(h.DB(), "SELECT COUNT(*) AS n FROM menu"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Int("n"), 4);

  // The token key is the seed's 16 bytes: a codec keyed with them opens the hub's tokens.
  tallyx::Token same;
  ASSERT_EQ(same.Init(std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)), nullptr);
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(same.Verify(tallyx::New(42, expiry)).number, 42u);

  // The service log lands in the logging folder, the configuration file's own by default.
  korvane::svcLog("brought {{what}} up", "what", "the hub");
  const std::string text = korvane::testing::ReadFile(h.Dir() + "/log");
  EXPECT_NE(text.find("brought the hub up"), std::string::npos) << text;
}

}  // namespace
