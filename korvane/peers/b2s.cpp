/*
 * Makes the hub's outgoing calls to a scheduling service. b2sGet runs one enveloped GET through
 * the shared peer request builder and the envelope decoder, and b2sLogin builds on it to trade a
 * hub token for the service's own. httpCopy streams a relayed answer into a caller's response
 * through one client kept for the process, under kRelayTimeout. Its failures are logged with the
 * peer's address, then raised without it.
 */
#include "korvane/peers/b2s.h"

#include "base/http/client.h"
#include "basilo/basilo.h"
#include "guardo/guardo.h"
#include "korvane/handles.h"
#include "korvane/peers/peer.h"
#include "restiva/restiva.h"
#include "scribo/scribo.h"

namespace korvane {
namespace {

base::http::Client& relayClient() {
  // Built on first use with the 60-second relay timeout; every later httpCopy call reuses this one
  // client.
  static base::http::Client c([] {
    base::http::ClientOptions o;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayTimeout);
    return o;
  }());
  return c;
}

}  // namespace

base::Error b2sGet(const PeerCaller& caller, const std::string& addr, std::string_view path,
                   const base::http::Values& query, nlohmann::ordered_json& out) {
  // The peer-call deadline applies; failure texts name the URL without its query, so the
  // token in "t" stays out of them.
  return basilo::ExecRestivaRequest(peerGet(caller, addr + std::string(path), query), &out);
}

std::pair<std::string, base::Error> b2sLogin(const PeerCaller& caller, const std::string& token,
                                             const std::string& addr) {
  base::http::Values q;
  q.Add("t", token);
  q.Add("app", "korvane");
  nlohmann::ordered_json data;
  // A transport failure or a refusal is passed back, not raised; only a malformed success is
  // raised below.
  if (base::Error err = b2sGet(caller, addr, "/api/login", q, data)) return {"", err};
  // The data must be an object whose "token" is a text; for example {"token":7} or an absent
  // "data" is raised.
  if (!data.is_object() || !data.contains("token") || !data["token"].is_string()) {
    guardo::Raise("the scheduling service's login reply has no token");
  }
  return {data["token"].get<std::string>(), nullptr};
}

void httpCopy(base::http::Context& ctx, const std::string& traceparent, std::string_view method,
              const std::string& addr, std::string_view path, const base::http::Values& query,
              base::http::ResponseWriter& w, PeerHeaders copy) {
  base::http::ClientRequest req = relayRequest(traceparent, method, addr + std::string(path), query);
  req.ctx = &ctx;

  // Set by the head callback when the status is not 200; returning false there stops the stream
  // before any body byte reaches w, so w keeps no status and no header.
  std::string refused;
  base::Error write_err;
  base::Error err = relayClient().Stream(
      req,
      [&](const base::http::ClientResponse& r) {
        if (r.status != 200) {
          refused = "HTTP/" + r.status_text;
          return false;
        }
        base::http::Header& h = w.Header();
        if (copy == PeerHeaders::kTypeAndDisposition) {
          for (const char* key : {"Content-Type", "Content-Disposition"}) {
            for (const std::string& v : r.header.Values(key)) h.Add(key, v);
          }
        }
        // The peer's page must not run as the hub's own origin.
        h.Set("X-Content-Type-Options", "nosniff");
        return true;
      },
      [&](std::string_view piece) {
        // A write error ends the stream; it is kept here and raised after Stream returns.
        write_err = w.Write(piece);
        return !write_err;
      });
  // Checked in this order, so a refused status raises its own text whatever Stream returned, and a
  // write failure comes before the client's error.
  if (!refused.empty()) guardo::Raise(refused);
  if (write_err) guardo::Raise(write_err);
  if (err) {
    // The address goes to the log; a failure text may reach the client.
    svcLog("httpCopy failed", "error", err->Error());
    guardo::Raise(basilo::WithoutPeerAddress(err->Error(), req.url));
  }
}

}  // namespace korvane
