/*
 * Relays hub requests to the CCS named in the configuration, always to the scheme and host of
 * Url1. ccsForward passes a caller's request through a reverse proxy whose client sits in a
 * swappable snapshot. A test can shorten the deadlines while calls already under way keep the
 * client they loaded. ccsActive and ccsUnactive build a form in the hub's name and hand it to
 * httpCopy without the answer's headers. GetMasertVer asks through the peer GET and its envelope
 * decoder.
 */
#include "korvane/peers/ccs.h"

#include "base/http/client.h"
#include "base/http/proxy.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/url.h"
#include "base/snapshot.h"
#include "basilo/basilo.h"
#include "guardo/guardo.h"
#include "korvane/conf.h"
#include "korvane/peers/b2s.h"
#include "korvane/peers/peer.h"
#include "restiva/restiva.h"

namespace korvane {
namespace {

base::Snapshot<base::http::Client>& relayClient() {
  // The snapshot hands out a shared_ptr on load, so a store from SetRelayDeadlines replaces the
  // client without ending calls that loaded the old one.
  static base::Snapshot<base::http::Client> c(std::make_shared<base::http::Client>(base::http::ProxyClientOptions()));
  return c;
}

}  // namespace

namespace detail {

void SetRelayDeadlines(std::chrono::milliseconds connect, std::chrono::milliseconds head,
                       std::chrono::milliseconds idle) {
  // Starts from the proxy defaults, so every option not set here stays as ProxyClientOptions gives
  // it.
  base::http::ClientOptions o = base::http::ProxyClientOptions();
  o.connect_timeout = connect;
  o.header_timeout = head;
  o.idle_timeout = idle;
  relayClient().store(std::make_shared<base::http::Client>(o));
}

}  // namespace detail

void ccsForward(const CCSService& s, std::string_view path, base::http::ResponseWriter& w, base::http::Request& r) {
  base::http::URL target;
  // A Url1 that does not parse raises here, before any proxy is built or any traffic sent.
  guardo::Assert(base::http::ParseURL(s.Url1, target));
  std::string to(path);
  // Loaded once per forward; this client serves the whole call even if the snapshot is replaced
  // meanwhile, and the shared_ptr keeps it alive until the call ends.
  const std::shared_ptr<base::http::Client> client = relayClient().load();
  base::http::ReverseProxy proxy([&target, &to](base::http::ClientRequest& out, base::http::Request& in) {
    setRelayHeaders(out.header, traceparentOf(in));
    // The caller's credentials are for the hub, not for the CCS.
    out.header.Del("Cookie");
    out.header.Del("Authorization");
    base::http::URL u = in.url;
    u.scheme = target.scheme;
    u.host = target.host;
    // User info from the caller's URL is dropped, and raw_path is cleared with the path change so
    // the caller's encoded path is not kept beside the new one.
    u.user_info.clear();
    u.path = to;
    u.raw_path.clear();
    out.url = u.String();
  }, client.get());
  proxy.ServeHTTP(w, r);
}

void ccsActive(const CCSService& s, base::http::Context& ctx, const std::string& traceparent,
               const std::string& secret, const std::string& sn, const std::string& netid,
               const std::string& operate, base::http::ResponseWriter& w) {
  base::http::Values form;
  form.Set("secret", secret);
  // "sid" is always the hub's Ident, whatever the caller named.
  form.Set("sid", s.Ident);
  form.Set("sn", sn);
  form.Set("netid", netid);
  form.Set("operate", operate);
  httpCopy(ctx, traceparent, "POST", s.Url1, "/api/device/active", form, w, PeerHeaders::kNone);
}

void ccsUnactive(const CCSService& s, base::http::Context& ctx, const std::string& traceparent,
                 const std::string& secret, const std::string& sn, base::http::ResponseWriter& w) {
  base::http::Values form;
  form.Set("secret", secret);
  form.Set("sid", s.Ident);
  form.Set("sn", sn);
  httpCopy(ctx, traceparent, "POST", s.Url1, "/api/device/unactive", form, w, PeerHeaders::kNone);
}

std::string GetMasertVer(const CCSService& s, const PeerCaller& caller, const std::string& version) {
  base::http::Values q;
  q.Set("vers", version);
  restiva::Json data;
  if (restiva::ReplyPtr refused = basilo::ExecRestivaRequest(peerGet(caller, s.Url1 + "/api/fwver", q), &data)) {
    // Code 404 means the version has no master version: the empty text, not a failure.
    if (refused->Code == 404) return "";
    guardo::Raise(refused->Mesg());
  }
  // Data left out decodes into the empty text; data of another kind is a failure.
  if (data.is_null()) return "";
  if (!data.is_string()) guardo::Raise("the CCS's master version is not a text");
  return data.get<std::string>();
}

}  // namespace korvane
