/*
 * Checks two prober passes over a live fake service and over an address whose fake has been
 * destroyed. Each address gets one record per pass in monitor.log, the live service sees two GETs
 * with no query, and the service log gets none.
 */
#include "korvane/tasks/monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korvane/tasks/task.h"
#include "korvane/testing.h"
#include "tests/fakes/b2s.h"

namespace {

using korvane::ManualSleeper;
using korvane::testing::Count;
using korvane::testing::ReadFile;

// Every address handed out is probed once per pass: the answer's status text or the failure
// goes to monitor.log, nothing to the service log.
TEST(Prober, OneRecordPerAddressPerPassInItsOwnLog) {
  KORVANE_NEEDS_TEST_DB();
  korvane::testing::Hub h;
  fakes::FakeB2S up;
  std::string down;
  {
    fakes::FakeB2S gone;
    // The fake is destroyed at the end of this block, so probes of down fail.
    down = gone.Addr();
  }
  korvane::monitorScheduler(up.Addr());
  korvane::monitorScheduler(down);
  // A repeated address, which the set keeps only once.
  korvane::monitorScheduler(up.Addr());
  EXPECT_EQ(korvane::monitoredAddrs().size(), 2u);

  ManualSleeper clock;
  korvane::startProber(clock.sleeper());
  // With no first pause, pause 1 begins once pass 1 is done; its period is kProbePeriod.
  ASSERT_TRUE(clock.WaitPauses(1));
  EXPECT_EQ(clock.LastPeriod(), std::chrono::seconds(10));
  // Ends pause 1; pause 2 begins after pass 2.
  clock.Tick();
  ASSERT_TRUE(clock.WaitPauses(2));
  korvane::stopProber();

  const std::string log = ReadFile(h.Dir() + "/monitor.log");
  EXPECT_EQ(Count(log, "GET " + up.Addr() + "/api/login: 200 OK"), 2u) << log;
  EXPECT_EQ(Count(log, "GET " + down + "/api/login: Get \"" + down + "/api/login\""), 2u) << log;
  ASSERT_EQ(up.CallsTo("/api/login").size(), 2u);
  EXPECT_EQ(up.CallsTo("/api/login")[0].raw_query, "");
  EXPECT_EQ(ReadFile(h.Dir() + "/log").find("GET "), std::string::npos);
}

}  // namespace
