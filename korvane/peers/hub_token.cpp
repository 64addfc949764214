/*
 * Issues hub tokens through user management and holds the current one as a snapshot replaced
 * whole: storeBToken publishes with release ordering and bToken loads with acquire.
 */
#include "korvane/peers/hub_token.h"

#include "base/snapshot.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

base::Snapshot<const std::string> hubToken{std::make_shared<const std::string>()};

}  // namespace

std::string issueHubToken() { return usermgr::IssueToken(kHubUid, kHubRoles).first; }

std::shared_ptr<const std::string> bToken() { return hubToken.load(std::memory_order_acquire); }

void storeBToken(std::string token) {
  hubToken.store(std::make_shared<const std::string>(std::move(token)), std::memory_order_release);
}

}  // namespace korvane
