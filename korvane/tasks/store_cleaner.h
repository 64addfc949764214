#pragma once
// The cleaner of the upload store: removes the files that have lain there a day.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "korvane/tasks/task.h"

namespace korvane {

// One cleaning pass at `now`: every top-level entry of the store that is not a folder and was
// last modified 24 hours or more before `now` is removed. An entry whose information cannot be
// read is skipped, a failed removal ignored; a store that cannot be opened is raised.
void cleanStore(const std::string& store, std::chrono::system_clock::time_point now);

struct CleanerOptions {
  std::chrono::system_clock::duration period = std::chrono::hours(1);
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  // Null: sleepFor.
  Sleeper sleep;
};

inline constexpr std::string_view kCleanerTask = "store cleaner";
// The cleaner task: a pass at once, then one every period, each under the task's trap (a failed
// pass is reported and ends that pass only). The sleep of the options is not part of it.
TaskSpec storeCleaner(std::string store, CleanerOptions opts = {});
// Starts the cleaner of the store with the options SetCleanerOptions set (installUploadHandler).
// One cleaner per process: a later hub (tests) replaces the earlier one's.
void startStoreCleaner(std::string store);
// Stops the cleaner that installUploadHandler started, if any, and waits for it.
void stopStoreCleaner();

namespace detail {
// The cleaner options that startStoreCleaner uses from now on (tests).
void SetCleanerOptions(CleanerOptions opts);
}  // namespace detail

}  // namespace korvane
