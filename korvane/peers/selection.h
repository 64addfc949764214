#pragma once
// Which scheduling service serves a user or holds a network, and who a scheduling service
// vouches for: the shared steps of the scheduler-facing endpoints. Each step returns its value
// or the refusal the endpoint answers with; a failure inside a step is trapped (and reported)
// and becomes a refusal of code 500 with the failure's text. The services are asked for caller:
// once it has gone, a step stops where it is, changes nothing and logs nothing more, and
// refuses with code 500 "context canceled" (which nobody reads).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "basilo/lang.h"
#include "korvane/peers/peer.h"

namespace korvane {

// A refusal: the reply code and its final text (a translated message or a failure's text),
// which the endpoint sends as it is.
struct Refusal {
  int code = 0;
  std::string text;
};

// A step's value, or its refusal; value is meaningful only without one.
template <class T>
struct Outcome {
  T value{};
  std::optional<Refusal> refused;
};

// Asks the service ident (whatever its status) whom token belongs to: the vouched contextual
// uid; 403 "unknown_id" for an ident without a row.
Outcome<uint64_t> validateScheduler(const PeerCaller& caller, const std::string& ident, const std::string& token,
                                    const basilo::Localizer& ll);
// The address of the active service holding the network ("B:<id>"), none when no active
// service holds it; 404 "no_scheduler" without active services.
Outcome<std::optional<std::string>> findSchedulerByNetwork(const PeerCaller& caller, const std::string& network,
                                                           const basilo::Localizer& ll);
// The address of the service bound to uid, or of the one chosen and bound now: one holding the
// user's networks, else the least loaded.
Outcome<std::string> chooseScheduler(const PeerCaller& caller, const std::string& token, uint64_t uid,
                                     const basilo::Localizer& ll);

// The contextual uid of the caller of a scheduler-facing request: with sched not empty, the
// user that service vouches for with token; otherwise the holder of token, a token of this hub
// (401 with the check's text).
Outcome<uint64_t> identifyCaller(const PeerCaller& caller, const std::string& sched, const std::string& token,
                                 const basilo::Localizer& ll);

struct userLevel {
  uint64_t id = 0;
  uint8_t level = 2;  // 0 super user, 1 administrator, 2 anyone else
};
// The level of the account in bits 0 to 39 of uid; "unknown user %v" without one.
std::pair<userLevel, base::Error> checkLevel(uint64_t uid);

}  // namespace korvane
