#include "korvane/tasks/scheduler_tasks.h"

#include "guardo/guardo.h"

namespace korvane {

void loadSchedulers(std::shared_ptr<sqlino::DB> db, Sleeper sleep) {
  startTask({.name = std::string(kReloadTask),
             .first_pause = {},
             .interval = kSchedulerReloadPeriod,
             .pass = [db = std::move(db)](std::stop_token) { reloadSchedulers(*db); }},  // the old snapshot stays
            std::move(sleep));
}

void initBToken(TokenIssuer issue, Sleeper sleep) {
  guardo::Assert(static_cast<bool>(issue), "initBToken: no token issuer");
  storeBToken(issue());
  // A failed renewal is reported by the task's trap and the previous token stays.
  startTask({.name = std::string(kRenewTask),
             .first_pause = kBTokenRenewPeriod,
             .interval = kBTokenRenewPeriod,
             .pass = [issue = std::move(issue)](std::stop_token) { storeBToken(issue()); }},
            std::move(sleep));
}

void stopSchedulerTasks() {
  stopTask(kReloadTask);
  stopTask(kRenewTask);
}

}  // namespace korvane
