/*
 * Keeps two process-wide values, the list of active scheduling services and the hub's service
 * token, each replaced whole through an atomic shared pointer so a reader always holds a complete
 * one. Two background threads refresh them, one reloading the list each period and one reissuing
 * the token; restart swaps either thread under tasks_mu, and stopSchedulerTasks stops both.
 */
#include "korvane/schedulers.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "guardo/guardo.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

std::atomic<std::shared_ptr<const SchedulerList>> snapshot{std::make_shared<const SchedulerList>()};
std::atomic<std::shared_ptr<const std::string>> hubToken{std::make_shared<const std::string>()};

std::mutex tasks_mu;
std::jthread reload_task;
std::jthread renew_task;

// Null, unparsable or trailing text gives 0, so "8080x" reads as 0.
int64_t readPort(const sqlino::Rows::Cell& cell) {
  int64_t v = 0;
  if (!cell) return 0;
  const char* b = cell->data();
  const char* e = b + cell->size();
  auto [p, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && p == e ? v : 0;
}

// Replaces a running task: the old one is stopped and joined before the new one starts.
void restart(std::jthread& slot, std::jthread next) {
  std::jthread old;
  {
    std::lock_guard lock(tasks_mu);
    old = std::move(slot);
  }
  // Destroying the jthread requests stop and joins, done outside the lock so another restart is
  // not held up by the wait.
  old = std::jthread();  // stops and joins
  std::lock_guard lock(tasks_mu);
  slot = std::move(next);
}

}  // namespace

std::string scheduler::Addr() const { return Host + ":" + std::to_string(Port); }

std::shared_ptr<const SchedulerList> schedulerList() { return snapshot.load(std::memory_order_acquire); }

base::Error reloadSchedulers(sqlino::DB& db) {
  return guardo::Catch([&] {
    auto list = std::make_shared<SchedulerList>();
    sqlino::Rows rows = db.Query("SELECT ident, host, port FROM scheduler WHERE status=0");
    while (rows.Next()) {
      const auto& c = rows.Current();
      list->push_back({c.at(0).value_or(""), c.at(1).value_or(""), readPort(c.at(2))});
    }
    // Reached only when the whole read succeeded; a failed query leaves the previous snapshot in
    // place.
    snapshot.store(std::move(list), std::memory_order_release);
  });
}

void loadSchedulers(std::shared_ptr<sqlino::DB> db, Sleeper sleep) {
  restart(reload_task, std::jthread([db = std::move(db), sleep = std::move(sleep)](std::stop_token st) {
            // Reloads at once, then after each sleep; the loop ends when sleep returns false, as
            // on a stop request.
            do {
              reloadSchedulers(*db);  // reported by the trap; the old snapshot stays
            } while (sleep(st, kSchedulerReloadPeriod));
          }));
}

std::string issueHubToken() { return usermgr::IssueToken(kHubUid, kHubRoles).first; }

std::shared_ptr<const std::string> bToken() { return hubToken.load(std::memory_order_acquire); }

void initBToken(TokenIssuer issue, Sleeper sleep) {
  guardo::Assert(static_cast<bool>(issue), "initBToken: no token issuer");
  // The first token is issued on the caller's thread outside any trap, so its failure reaches the
  // caller; renewals below are trapped and keep the previous token.
  hubToken.store(std::make_shared<const std::string>(issue()), std::memory_order_release);
  restart(renew_task, std::jthread([issue = std::move(issue), sleep = std::move(sleep)](std::stop_token st) {
            while (sleep(st, kBTokenRenewPeriod)) {
              guardo::Catch([&] { hubToken.store(std::make_shared<const std::string>(issue()), std::memory_order_release); });
            }
          }));
}

void stopSchedulerTasks() {
  // An empty jthread stops and joins the running task and leaves the slot empty.
  restart(reload_task, std::jthread());
  restart(renew_task, std::jthread());
}

}  // namespace korvane
