#include "korvane/api/kit.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace {

// Milliseconds are dropped towards the past: an instant before 1970 shows the second it falls
// in, not the one after it.
TEST(Kit, LocalTimeIsTheSecondTheInstantFallsIn) {
  struct Case {
    int64_t ms;
    int64_t sec;
  } cases[] = {
      {0, 0}, {999, 0}, {1000, 1}, {1764547260999, 1764547260}, {-1, -1}, {-999, -1}, {-1000, -1}, {-1001, -2},
  };
  for (const Case& c : cases) EXPECT_EQ(korvane::LocalTime(c.ms), base::FormatLocal(c.sec, "%Y-%m-%d %H:%M:%S")) << c.ms;
}

}  // namespace
