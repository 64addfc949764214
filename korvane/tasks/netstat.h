#pragma once
// The statistics collector: background copies of the scheduling services' network statistics
// into "netstat".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvane/peers/schedulers.h"
#include "korvane/tasks/task.h"
#include "sqlino/sqlino.h"

namespace korvane {

// Set by the console's network list: the next collector task pulls from the empty cursor.
extern std::atomic<bool> forceRefresh;

// Where a service's last pull ended.
struct NetCursor {
  int64_t updated = 0;
  std::string name;
  bool operator==(const NetCursor&) const = default;
};

inline constexpr size_t kNetPageFull = 1000;

// The cursor after a page: its newest entry, the first in page order among equal "updated"
// values. A full page whose entries all share one "updated" value takes its greatest name
// instead, or the next ask would return nearly the same page again.
NetCursor pageCursor(const nlohmann::ordered_json& page);

// Stores one page in one transaction: deleted entries remove their row, the others are upserted
// with sched = addr. An entry whose "stats" is no JSON text is skipped and logged. Returns the
// page's cursor (pageCursor).
NetCursor storeNetPage(sqlino::DB& db, const std::string& addr, const nlohmann::ordered_json& page);

// The per-service pull: from the stored cursor (or the empty one under forceRefresh), page after
// page while pages are full. Failures are raised. The pull also ends, without failure, after a
// full page that does not move the cursor past where it was, after max_pages pages, or on a stop
// request; the next pass goes on from the stored cursor.
inline constexpr int kNetMaxPages = 100;
void pullNetStat(sqlino::DB& db, const scheduler& s, std::stop_token st = {}, int max_pages = kNetMaxPages);

// One pass: one task per service of the snapshot, all at once; returns when every one has ended.
void collectPass(sqlino::DB& db, std::stop_token st = {});

inline constexpr std::chrono::seconds kCollectPeriod{30};
inline constexpr std::string_view kCollectorTask = "collector";
// Starts the collector task (pause, then a pass, forever) and returns at once. A task already
// running is stopped first.
// Each pass (collectPass, unless a test hands in another) runs under the task's trap: a failure
// is reported and the next pass comes.
using CollectPass = std::function<void(sqlino::DB&, std::stop_token)>;
void collectNetStat(std::shared_ptr<sqlino::DB> db, Sleeper sleep = sleepFor, CollectPass pass = collectPass);
void stopNetStat();

}  // namespace korvane
