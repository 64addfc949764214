#pragma once
// Which scheduling service serves a user or holds a network, and who a scheduling service
// vouches for: the shared steps of the scheduler-facing endpoints. Every function traps its
// failures: a reply of code 500 with the failure's text.
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/http/request.h"
#include "restiva/internal/reply.h"
#include "usermgr/basilo/lang.h"

namespace korvane {

using restiva::internal::ReplyPtr;

// The request's trace context as a "Traceparent" value ("" without one).
std::string traceparentOf(const base::http::Request& r);

// Asks the service ident (whatever its status) whom token belongs to: code 200 with the vouched
// contextual uid as data; 403 "unknown_id" for an ident without a row.
ReplyPtr validateScheduler(const std::string& traceparent, const std::string& ident, const std::string& token,
                           const basilo::Localizer& ll);
// The address of the active service holding the network ("B:<id>"): code 200 with it, 200
// without data when none holds it, 404 "no_scheduler" without active services.
ReplyPtr findSchedulerByNetwork(const std::string& traceparent, const std::string& network,
                                const basilo::Localizer& ll);
// The address of the service bound to uid, or of the one chosen and bound now: one holding the
// user's networks, else the least loaded. Code 200 with the address.
ReplyPtr chooseScheduler(const std::string& traceparent, const std::string& token, uint64_t uid,
                         const basilo::Localizer& ll);

// The caller of a scheduler-facing request: with sched not empty, the user that service vouches
// for with token; otherwise the holder of the hub token (401 with the check's text). A refusal is
// returned as the reply, else null and the contextual uid.
std::pair<ReplyPtr, uint64_t> identifyCaller(const std::string& traceparent, const std::string& sched,
                                             const std::string& token, const basilo::Localizer& ll);

struct userLevel {
  uint64_t id = 0;
  uint8_t level = 2;  // 0 super user, 1 administrator, 2 anyone else
};
// The level of the account in bits 0 to 39 of uid; "unknown user %v" without one.
std::pair<userLevel, base::Error> checkLevel(uint64_t uid);

}  // namespace korvane
