/*
 * Checks RateControl: the per-token limit, giving slots back, the idle boundary of a sweep, and
 * the background sweeper.
 */
#include "parcelo/ratectl.h"

#include <ctime>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"

namespace parcelo {
namespace {

TEST(RateControlTest, SlotsPerToken) {
  RateControl rc(2);
  EXPECT_TRUE(rc.add("a"));
  EXPECT_TRUE(rc.add("a"));
  EXPECT_FALSE(rc.add("a"));
  EXPECT_EQ(rc.count("a"), 2);  // a refused request takes nothing
  EXPECT_TRUE(rc.add("b"));

  rc.del("a");
  EXPECT_EQ(rc.count("a"), 1);
  // After a give-back, the freed slot can be taken again.
  EXPECT_TRUE(rc.add("a"));
  rc.del("a");
  rc.del("a");
  EXPECT_EQ(rc.count("a"), 0);
  rc.del("a");  // unknown token: nothing to give back
  rc.del("nobody");
  EXPECT_EQ(rc.count("a"), 0);
  // The erased entry starts over with the whole limit available.
  EXPECT_TRUE(rc.add("a"));
  EXPECT_TRUE(rc.add("a"));
  EXPECT_FALSE(rc.add("a"));
}

TEST(RateControlTest, SweepDropsQuietTokens) {
  RateControl rc(1);
  EXPECT_TRUE(rc.add("a"));
  const int64_t now = std::time(nullptr);
  rc.sweep(now + 600);  // exactly 600 s quiet: kept
  EXPECT_EQ(rc.count("a"), 1);
  rc.sweep(now + 601);
  EXPECT_EQ(rc.count("a"), 0);
  // A swept token has its slots free again without any del.
  EXPECT_TRUE(rc.add("a"));
}

TEST(RateControlTest, SweeperRunsOnItsOwn) {
  // An idle of -1 s makes every entry stale, so the first sweep, after about one second, drops
  // "a".
  RateControl rc(1, std::chrono::seconds(1), std::chrono::seconds(-1));
  EXPECT_TRUE(rc.add("a"));
  // Polls every 100 ms for up to 5 s, which leaves room for the one-second sweep.
  base::testing::Eventually([&] { return rc.count("a") == 0; }, std::chrono::seconds(5), std::chrono::milliseconds(100));
  EXPECT_EQ(rc.count("a"), 0);
}

}  // namespace
}  // namespace parcelo
