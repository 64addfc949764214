#pragma once
// The registry of scheduling services: the list of active rows of table "scheduler" as the last
// successful reload read it, replaced whole. Readers take one list per operation and hold on to
// it: a second read may see a newer one. The hourly reload is in korvane/tasks/scheduler_tasks.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sqlino/sqlino.h"

namespace korvane {

// One active scheduling service. Host carries the URL scheme ("http://10.0.0.5").
struct scheduler {
  std::string Ident;
  std::string Host;
  int64_t Port = 0;  // NULL or unreadable reads as 0

  // Host, ":" and Port: the prefix of every address the hub calls at the service.
  std::string Addr() const;
  bool operator==(const scheduler&) const = default;
};
using SchedulerList = std::vector<scheduler>;

// The current snapshot, never null; empty before the first reload. Its entries stand in the
// order the database returned them; the first is "the first scheduling service".
std::shared_ptr<const SchedulerList> schedulerList();

// The active rows of table "scheduler" (status 0), in the order the database returns them;
// a failure is raised. The reload reads the snapshot with it, and the selection endpoints read
// it afresh for each walk.
SchedulerList activeSchedulers(sqlino::DB& db);

// One reload pass: reads the active rows and stores them as the snapshot (an empty list too).
// A failure is returned (and was logged by the database layer); the snapshot then stays.
base::Error reloadSchedulers(sqlino::DB& db);

}  // namespace korvane
