#pragma once
// The registry of scheduling services and the hub's own service token.
//
// The scheduler snapshot is the list of active rows of table "scheduler" as the last successful
// reload read it, replaced whole; the hub service token is the token the hub calls the
// scheduling services with in its own name, replaced whole at each renewal. Readers take one
// value per operation and hold on to it: a second read may see a newer snapshot. The loops that
// reload and renew them are in korvane/tasks/scheduler_tasks.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sqlino/sqlino.h"
#include "basilo/role.h"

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

// ---- hub service token --------------------------------------------------------------------

// The pseudo-user the hub calls in its own name: no account, roles developer and administrator.
inline constexpr uint64_t kHubUid = 3333333333ULL;
inline constexpr basilo::Role kHubRoles{basilo::RoleDeveloper | basilo::RoleAdmin};

// Issues a token for the pseudo-user (a new session, ending its others); raises on failure.
using TokenIssuer = std::function<std::string()>;

// The issuer of the hub: IssueToken of user management for kHubUid with kHubRoles.
std::string issueHubToken();

// The current hub service token, never null; "" before initBToken. A secret: never logged,
// never put into an error text or a client reply.
std::shared_ptr<const std::string> bToken();
// Replaces the hub service token whole (initBToken and its renewals).
void storeBToken(std::string token);

}  // namespace korvane
