/*
 * Tests the cleaner's age rule on files, a folder, a link and future times at a fixed now. Also
 * tests a pass on a store that cannot be opened. Last, it tests the periodic task built by
 * storeCleaner, driven by a sleeper that records each requested wait and counts passes through the
 * clock.
 */
#include "korvane/tasks/store_cleaner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "guardo/guardo.h"
#include "korvane/tasks/task.h"
#include "korvane/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::SetMtime;
using korvane::testing::WriteFile;
using SysClock = std::chrono::system_clock;

TEST(StoreCleaner, TheDayRuleOnEntriesOfEveryKind) {
  // The process id in the name keeps concurrent test processes from sharing a store.
  const fs::path store = fs::temp_directory_path() / ("kv-clean-" + std::to_string(::getpid()));
  fs::remove_all(store);
  // A fixed now, with every mtime set relative to it, makes the 24-hour boundary exact and
  // independent of the real clock.
  const auto now = SysClock::time_point(std::chrono::seconds(1'800'000'000));
  struct Entry {
    const char* name;
    std::chrono::seconds age;
    bool folder, link, stays;
  } entries[] = {
      {"day-and-a-second", 24h + 1s, false, false, false},
      {"exactly-a-day", 24h, false, false, false},
      {"a-second-short", 24h - 1s, false, false, true},
      {"from-the-future", -1h, false, false, true},
      {"old-folder", 240h, true, false, true},
      {"old-link", 48h, false, true, false},  // the link goes, not what it names
  };
  fs::create_directories(store);
  // The link's target lies beside the store, not in it, so only the link itself can be removed;
  // its survival is checked after the pass.
  WriteFile(store.string() + ".target", "kept");
  for (const auto& e : entries) {
    const fs::path p = store / e.name;
    if (e.folder) {
      fs::create_directory(p);
      WriteFile(p / "inner", "x");
      // An old file inside the old folder checks that the pass does not descend into folders.
      SetMtime(p / "inner", now - 240h);
    } else if (e.link) {
      fs::create_symlink(store.string() + ".target", p);
    } else {
      WriteFile(p, "x");
    }
    SetMtime(p, now - e.age);
  }
  korvane::cleanStore(store.string(), now);
  // symlink_status tests for the link itself, so a removed link counts as gone even though its
  // target still exists.
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(store / e.name)), e.stays) << e.name;
  EXPECT_TRUE(fs::exists(store / "old-folder" / "inner"));
  EXPECT_TRUE(fs::exists(store.string() + ".target"));
  fs::remove_all(store);
  fs::remove(store.string() + ".target");

  // A store that cannot be opened fails the pass with the path's failure.
  guardo::Error err = guardo::Catch([&] { korvane::cleanStore(store.string(), now); }, [](guardo::Error e) {
    return e;
  });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "open " + store.string() + ": no such file or directory");
}

TEST(StoreCleaner, APassAtOnceThenOnePerPeriodAndAFailedPassEndsOnlyItself) {
  std::vector<SysClock::duration> waits;
  std::atomic<int> passes{0};
  korvane::CleanerOptions opts;
  opts.clock = [&] {
    ++passes;
    return SysClock::now();
  };
  // The store path does not exist, so every pass raises after reading the clock. The sleeper
  // answers false on its third wait, which ends the task after three passes. Both facts together
  // show that a failed pass does not stop the next one.
  korvane::PeriodicTask task(korvane::storeCleaner("/nonexistent/kv-store", opts),
                             [&](std::stop_token, SysClock::duration d) {
                               waits.push_back(d);
                               return waits.size() < 3;
                             });
  ASSERT_TRUE(task.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(waits, std::vector<SysClock::duration>(3, std::chrono::hours(1)));
}

}  // namespace
