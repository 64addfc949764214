#pragma once
// The hub's relays to the device-management service (CCS) of the ccs section: forwarding a
// caller's request unchanged, the device activation and unbinding it posts in its own name, and
// the master-version lookup. Every relay goes to the scheme and host of Url1.
#include <chrono>
#include <string>
#include <string_view>

namespace base::http {
class Context;
class Request;
class ResponseWriter;
}  // namespace base::http

namespace korvane {

struct CCSService;  // korvane/conf.h
struct PeerCaller;  // korvane/peers/peer.h

// Forwards r to the CCS at path (a path inside Url1 is not used) through a single-host reverse
// proxy and relays the answer as it comes, status and headers included. A CCS that cannot be
// reached, or is silent past the head deadline, is answered 502; one that stalls past the idle
// deadline after its head has its caller's connection cut; the relay ends once its caller has
// gone. The deadlines are those of base::http::ProxyClientOptions. The query, the "Host" header and the other headers pass unchanged but for
// "Traceparent" and "User-Agent" (the hub's), the hop-by-hop fields, "X-Forwarded-For" (the
// caller appended) and the caller's "Cookie" and "Authorization", which stay with the hub.
// A Url1 that does not parse is raised.
void ccsForward(const CCSService& s, std::string_view path, base::http::ResponseWriter& w, base::http::Request& r);

// Posts the activation or unbinding form to the CCS with "sid" = Ident and streams the answer's
// body into w (httpCopy), none of its headers: w's own default status and type detection apply.
// The call ends once ctx, the caller's, is cancelled. Every failure, a status other than 200 as
// "HTTP/<status text>", is raised.
void ccsActive(const CCSService& s, base::http::Context& ctx, const std::string& traceparent,
               const std::string& secret, const std::string& sn, const std::string& netid,
               const std::string& operate, base::http::ResponseWriter& w);
void ccsUnactive(const CCSService& s, base::http::Context& ctx, const std::string& traceparent,
                 const std::string& secret, const std::string& sn, base::http::ResponseWriter& w);

// The master version of a firmware version, from the CCS's "/api/fwver", asked for caller; ""
// when the CCS refuses with code 404. Any other refusal raises its message; every other failure
// is raised.
std::string GetMasertVer(const CCSService& s, const PeerCaller& caller, const std::string& version);

namespace detail {
// Replaces the relay's connect, head and idle deadlines, for tests; calls under way keep theirs.
void SetRelayDeadlines(std::chrono::milliseconds connect, std::chrono::milliseconds head,
                       std::chrono::milliseconds idle);
}  // namespace detail

}  // namespace korvane
