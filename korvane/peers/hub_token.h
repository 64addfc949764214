#pragma once
// The hub's own service token: the token the hub shows the scheduling services when it calls
// them in its own name, replaced whole at each renewal (korvane/tasks/scheduler_tasks.h renews
// it). Readers take one value per operation.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "basilo/role.h"

namespace korvane {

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
