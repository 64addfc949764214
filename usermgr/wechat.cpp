// The WeChat login: the OAuth client and POST/GET /api/login/wx.
#include <openssl/rand.h>

#include <chrono>

#include "base/format.h"
#include "base/http/url.h"
#include "base/strconv.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "usermgr/delivery.h"
#include "usermgr/internal.h"
#include "usermgr/otp.h"
#include "usermgr/outside.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// Each WeChat GET gets this much time, set as an absolute deadline on the request rather than as a
// per-read timeout.
constexpr auto kWxTimeout = std::chrono::seconds(10);
// The registration step must use the hand-off key within this time, after which the code cache no
// longer holds the openid.
constexpr auto kHandOffLife = std::chrono::seconds(300);

// One GET of the WeChat API, its JSON reply decoded into fields. The address carries the
// application secret: transport errors name it without the query.
void wxGet(const WxService& svc, const std::string& path, const base::http::Values& query, const char* record,
           std::initializer_list<detail::ReplyField> fields) {
  // The encoded query includes the application secret when called from wxOAuth.
  base::http::ClientRequest req("GET", svc.endpoint + path + "?" + query.Encode());
  req.deadline = std::chrono::steady_clock::now() + kWxTimeout;
  base::http::ClientResponse resp;
  guardo::Assert(detail::OutsideClient().Do(req, resp));
  // Only the status text goes into the error; the body of a non-200 reply is not decoded.
  if (resp.status != 200) guardo::Raise("HTTP/" + resp.status_text);
  guardo::Assert(detail::DecodeReply(resp.body, record, fields));
}

// Four random bytes as eight lower-case hexadecimal digits.
std::string handOffKey() {
  unsigned char b[4];
  // A failed random source raises instead of returning a predictable key.
  if (RAND_bytes(b, sizeof b) != 1) guardo::Raise("secure random source failed");
  // Each byte becomes two hex digits, so 4 bytes give an 8-character key, one of 2^32 possible
  // values.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// A known account with Status 0 gets a token, and any other Status gets 403. An unknown openid
// gets 424, carrying the WeChat nickname and avatar plus a key that registration uses to bind that
// openid.
restiva::internal::ReplyPtr loginByWeixin(const std::string& appid, const std::string& code,
                                          const basilo::Localizer& ll) {
  const WxIdentity who = wxOAuth(appid, code);
  if (UserPtr u = LoadByAccount(who.openid)) {
    if (u->Status != 0) return detail::Answer(403, ll("um:user_disabled", who.openid));
    return issueToken(*u, ll);
  }
  // Unknown here: the registration binds the openid through this key within its lifetime.
  const std::string key = handOffKey();
  // If the cache write fails, this raises, so no 424 reply hands out a key that was never stored.
  guardo::Assert(detail::CodeCache().Set(detail::HandOffKey(key), who.openid, kHandOffLife));
  return detail::Answer(424, ll("um:not_registered"))
      ->WithData(Json{{"name", who.nickname}, {"avatar", who.headimgurl}, {"oauth", key}});
}

// POST and GET registrations are built from this one definition and differ only in method and
// tags.
restiva::handler::HandlerPtr wxHandler(const char* method, const std::vector<restiva::tag::Tag>& tags) {
  using restiva::param::New;
  return restiva::handler::New(method)
      ->WithParams(New<std::string>("code")->WithHelp("微信认证码")->IsRequired(),
                   New<std::string>("appid")->WithHelp("微信AppID")->IsRequired())
      ->WithHelp("微信OAUTH获取访问令牌")
      ->WithTags(tags)
      ->WithReplySpec(restiva::Reply(424)->WithHelp("用户未注册/绑定"),
                      restiva::Reply(200)->WithHelp("登录成功")->WithData(detail::LoginReplyExample()))
      ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
        // Both parameters are marked required, so they are present by the time the action runs.
        return restiva::Result(loginByWeixin(restiva::arg::Get<std::string>(a, "appid"),
                                             restiva::arg::Get<std::string>(a, "code"), detail::RequestLocalizer(r)));
      });
}

}  // namespace

// Two requests in order: the authorization code is exchanged for an access token and openid, which
// then fetch the user information. An unknown appid or an empty secret raises before any request
// is sent.
WxIdentity wxOAuth(const WxService& svc, const std::string& appid, const std::string& code) {
  auto app = svc.apps.find(appid);
  if (app == svc.apps.end() || app->second.empty()) guardo::Raise(base::Sprintf("AppID '%s'未定义", {appid}));

  base::http::Values q;
  q.Set("appid", appid);
  q.Set("code", code);
  q.Set("grant_type", "authorization_code");
  q.Set("secret", app->second);
  std::string errmsg, openid, token;
  // Because errcode starts at 0, a reply without an errcode field counts as success.
  int64_t errcode = 0;
  wxGet(svc, "/sns/oauth2/access_token", q, "wxReply",
        {{"errmsg", &errmsg}, {"openid", &openid}, {"access_token", &token}, {"errcode", &errcode}});
  if (errcode != 0) guardo::Raise(base::Sprintf("%v %v", {errcode, errmsg}));

  base::http::Values q2;
  q2.Set("access_token", token);
  q2.Set("openid", openid);
  WxIdentity who;
  // Both are reset so that only the user-information reply decides whether this step failed.
  errmsg.clear();
  errcode = 0;
  wxGet(svc, "/sns/userinfo", q2, "wxUserInfo",
        {{"errmsg", &errmsg},
         {"openid", &who.openid},
         {"nickname", &who.nickname},
         {"headimgurl", &who.headimgurl},
         {"errcode", &errcode}});
  if (errcode != 0) guardo::Raise(base::Sprintf("%v %v", {errcode, errmsg}));
  // Without an openid there is nothing to find an account by or to bind at registration.
  if (who.openid.empty()) guardo::Raise("WeChat user information without openid");
  return who;
}

// Uses the configured WeChat service settings.
WxIdentity wxOAuth(const std::string& appid, const std::string& code) { return wxOAuth(WxSettings(), appid, code); }

void ApiLoginWeixin(const std::string& path, const Routers& routers) {
  // POST carries the current tags and GET the obsolete ones, both on the same path.
  restiva::Register(
      restiva::api::New(path)->WithHandlers(wxHandler("POST", detail::Tags()), wxHandler("GET", detail::ObsoleteTags())),
      routers);
}

}  // namespace usermgr
