/*
 * Keeps the registry of active scheduling services as a snapshot replaced whole: reloadSchedulers
 * reads the rows through activeSchedulers and publishes them with release ordering, and
 * schedulerList loads the current list with acquire.
 */
#include "korvane/peers/schedulers.h"

#include <atomic>
#include <charconv>

#include "base/snapshot.h"
#include "guardo/guardo.h"

namespace korvane {
namespace {

base::Snapshot<const SchedulerList> snapshot{std::make_shared<const SchedulerList>()};

// Parses the whole cell as decimal: "8080" gives 8080, while NULL, "80a" or an out-of-range number
// give 0.
int64_t readPort(const sqlino::Rows::Cell& cell) {
  int64_t v = 0;
  if (!cell) return 0;
  const char* b = cell->data();
  const char* e = b + cell->size();
  auto [p, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && p == e ? v : 0;
}

}  // namespace

std::string scheduler::Addr() const { return Host + ":" + std::to_string(Port); }

std::shared_ptr<const SchedulerList> schedulerList() { return snapshot.load(std::memory_order_acquire); }

SchedulerList activeSchedulers(sqlino::DB& db) {
  SchedulerList list;
  sqlino::Rows rows = db.Query("SELECT ident, host, port FROM scheduler WHERE status=0");
  while (rows.Next()) {
    const auto& c = rows.Current();
    list.push_back({c.at(0).value_or(""), c.at(1).value_or(""), readPort(c.at(2))});
  }
  return list;
}

base::Error reloadSchedulers(sqlino::DB& db) {
  return guardo::Catch([&] {
    // The list is read in full before the store, so a raised query failure is caught and returned
    // with the old snapshot left in place.
    snapshot.store(std::make_shared<const SchedulerList>(activeSchedulers(db)), std::memory_order_release);
  });
}

}  // namespace korvane
