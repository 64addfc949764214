#pragma once
// The program's shared application library: configuration sections it owns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "globra/globra.h"
#include "basilo/idmgr.h"
#include "restiva/reply.h"
#include "restiva/service.h"
#include "scribo/config.h"

namespace basilo {

// One sampling filter of the API-call log.
struct ApiLogFilter {
  std::shared_ptr<globra::Matcher> Matcher;  // compiled by Init
  std::string Subj;                           // "path" or "ua"
  std::string Expr;
  double Rate = 0;
  bool Fold = false;
};

// The configuration section api_log.
struct ApiLog {
  std::string Logger;  // collector host[:port]; empty switches the API-call log off
  std::vector<ApiLogFilter> Filter;

  // Checks and compiles the filters.
  base::Error Init();
  // With a collector: installs the sampling decision (every request in debug mode, else at
  // rate, unless a filter matches first), the service information of trace records and the
  // hook that posts sampled calls. logging and service may be null. Meant for start-up,
  // after Init and before the server listens; the filters are copied.
  void Start(const scribo::LogConfig* logging, const restiva::ServiceInfo* service, double rate) const;
};

// The configuration section ecg.
struct EcgReportConfig {
  std::string URL;
  std::string Env;
  std::string Host;
};

// ---- peer requests ----------------------------------------------------------------------
// Calls to the other services of the system. Nothing here raises: every failure is reported
// once through guardo and returned. Safe for concurrent use.

using PeerRequest = base::http::ClientRequest;
using PeerResponse = base::http::ClientResponse;

// A peer call without a deadline of its own ends this long after it was sent.
inline constexpr std::chrono::seconds kPeerDeadline{9};

// An enveloped answer of more JSON values than this fails as an answer too large: its bytes are
// bounded by the client, but decoded a value costs up to some 60 bytes whatever its text (an
// empty object, 3 bytes), so the bytes alone do not bound what decoding costs. Far above the
// largest answer a peer sends (a page of 1000 network statistics is some 9,000 values, a tree
// of 10,000 nodes 100,000, 30 days of traffic by the minute 130,000).
inline constexpr size_t kPeerAnswerValues = 2'000'000;
// An enveloped answer whose decode would hold more than this, in bytes as allocated, fails as an
// answer too large to decode: a value count is not a cost (a member with a 16-character key
// costs some 100 bytes, a number in a list 16). The largest answers above decode to some 10 MB;
// a list of the value bound's numbers (32 MiB, 48 while it last grows) still fits.
inline constexpr size_t kPeerAnswerBytes = size_t{64} << 20;

// A request for method "GET", "DELETE" (values become the query, replacing the address's) or
// "POST" (values become the urlencoded body), with the User-Agent of this program and the
// form Content-Type. Any other method (compared exactly) is refused.
std::pair<std::optional<PeerRequest>, base::Error> MakeRequest(std::string_view method, std::string_view address,
                                                               const base::http::Values* values = nullptr);

// Copies the caller's "Traceparent" (the trace record of the request being served) onto a
// peer request, so that the peer's span continues this request's trace.
void PassTraceparent(PeerRequest& req, const base::http::Request& caller);

// Sends the request (with the default deadline when it has none) and hands the response to
// handle, whose error, or raised failure, becomes the result. An https request to a bare IP
// address with a Host set verifies the peer's certificate against that Host name. A request
// with a context ends once it is cancelled (its caller has gone), failing with "context
// canceled", which is returned but not reported.
using PeerHandle = std::function<base::Error(const PeerRequest&, const PeerResponse&)>;
base::Error ExecHttpRequest(const PeerRequest& req, const PeerHandle& handle = nullptr);

// Sends a request to a peer that answers with the reply envelope. Null on success (the
// envelope's data decoded into out when given); otherwise always a Reply: the peer's own when
// its envelope carries a code other than 200, else code 500 with the failure's text without
// the peer's address (the report in the log has it). The data is moved, never copied: it may
// be nested as deep as the reader allows. An envelope of more than kPeerAnswerValues values
// fails as an answer too large, one whose decode would pass kPeerAnswerBytes as an answer too
// large to decode.
template <class T = nlohmann::ordered_json>
restiva::ReplyPtr ExecRestivaRequest(const PeerRequest& req, T* out = nullptr);

// Without parts: the registered version text ("" when none). With parts (major, minor and an
// optional branch): registers "V<major>.<minor>", with "/<branch>" unless the branch is
// "master", and returns it.
std::string SysVer(std::initializer_list<std::string_view> parts = {});

// The text of a failed call to url as the caller's client may see it: the peer's address left
// out (the URL's scheme and host, and "peer" where the host stands elsewhere in the text).
std::string WithoutPeerAddress(std::string_view text, std::string_view url);

// The last element of the running executable's path, taken once at start.
const std::string& ProgramName();

namespace detail {
// The sampling decision of the API-call log for a request, given a uniform draw from [0, 1):
// the rate (1 in debug mode), replaced by that of the first filter whose subject matches.
int SampleRequest(const ApiLog& cfg, bool debug, double rate, const base::http::Request& r, double draw);
// The core of ExecRestivaRequest: decode receives the envelope's data (null when absent).
restiva::ReplyPtr ExecRestiva(const PeerRequest& req,
                                        const std::function<void(nlohmann::ordered_json&)>& decode);
// The name an https request is verified against when it goes to a bare IP address with a
// Host set, else "" (the shared client serves it).
std::string TlsNameFor(const PeerRequest& req);
// The deadline given to peer calls without one (tests shorten it).
void SetPeerDeadline(std::chrono::milliseconds d);
// The most the decode of the last envelope read on this thread held at once, in bytes as
// allocated (tests).
size_t LastAnswerHeld();
}  // namespace detail

template <class T>
restiva::ReplyPtr ExecRestivaRequest(const PeerRequest& req, T* out) {
  if (!out) return detail::ExecRestiva(req, nullptr);
  return detail::ExecRestiva(req, [out](nlohmann::ordered_json& data) {
    if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
      *out = std::move(data);
    } else if (!data.is_null()) {  // null leaves a typed record as it was
      *out = data.template get<T>();
    }
  });
}

}  // namespace basilo


// Translations, roles, paging, password rules, operation log, device property schemas.
#include "basilo/devprops.h"
#include "basilo/lang.h"
#include "basilo/oplog.h"
#include "basilo/pager.h"
#include "basilo/passwd.h"
#include "basilo/role.h"
