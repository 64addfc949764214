#pragma once
// The daily summary: background copies of the scheduling services' per-day totals into
// "data_daily".
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "korvane/tasks/task.h"
#include "sqlino/sqlino.h"

namespace korvane {

// "YYYY-MM-DD" of a day; the parse refuses anything else (false).
std::string dayText(std::chrono::sys_days d);
bool parseDay(std::string_view text, std::chrono::sys_days& out);
// The local calendar day now.
std::chrono::sys_days localToday();

// One summary pass under one trap: per service of the snapshot, from its last stored day up to
// the day before today, by the dates the service answers. The first failure ends the pass. A
// service's walk also ends, without failure, at an answered date not after the one before it
// or after max_asks asks; the next service is walked. A stop request ends the pass between asks.
inline constexpr int kSummaryMaxAsks = 400;
void summaryPass(sqlino::DB& db, std::chrono::sys_days today, std::stop_token st = {},
                 int max_asks = kSummaryMaxAsks);

inline constexpr std::chrono::hours kSummaryPeriod{1};
inline constexpr std::string_view kSummaryTask = "daily summary";
// Starts the summary task (a pass at once, then one every hour) and returns at once. A task
// already running is stopped first.
void startSummary(std::shared_ptr<sqlino::DB> db, Sleeper sleep = sleepFor);
void stopSummary();

}  // namespace korvane
