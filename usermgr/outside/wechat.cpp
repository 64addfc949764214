// The client of the WeChat OAuth API.
#include <chrono>

#include "base/format.h"
#include "base/http/url.h"
#include "guardo/guardo.h"
#include "usermgr/outside/delivery.h"
#include "usermgr/outside/outside.h"

namespace usermgr::outside {
namespace {

constexpr auto kWxTimeout = std::chrono::seconds(10);

// One GET of the WeChat API, its JSON reply decoded into fields. The address carries the
// application secret: transport errors name it without the query.
void wxGet(const WxService& svc, const std::string& path, const base::http::Values& query, const char* record,
           std::initializer_list<detail::ReplyField> fields) {
  base::http::ClientRequest req("GET", svc.endpoint + path + "?" + query.Encode());
  req.deadline = std::chrono::steady_clock::now() + kWxTimeout;
  base::http::ClientResponse resp;
  guardo::Assert(detail::OutsideClient().Do(req, resp));
  if (resp.status != 200) guardo::Raise("HTTP/" + resp.status_text);
  guardo::Assert(detail::DecodeReply(resp.body, record, fields));
}

}  // namespace

WxIdentity wxOAuth(const WxService& svc, const std::string& appid, const std::string& code) {
  auto app = svc.apps.find(appid);
  if (app == svc.apps.end() || app->second.empty()) guardo::Raise(base::Sprintf("AppID '%s'未定义", {appid}));

  base::http::Values q;
  q.Set("appid", appid);
  q.Set("code", code);
  q.Set("grant_type", "authorization_code");
  q.Set("secret", app->second);
  std::string errmsg, openid, token;
  int64_t errcode = 0;
  wxGet(svc, "/sns/oauth2/access_token", q, "wxReply",
        {{"errmsg", &errmsg}, {"openid", &openid}, {"access_token", &token}, {"errcode", &errcode}});
  if (errcode != 0) guardo::Raise(base::Sprintf("%v %v", {errcode, errmsg}));

  base::http::Values q2;
  q2.Set("access_token", token);
  q2.Set("openid", openid);
  WxIdentity who;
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

}  // namespace usermgr::outside
