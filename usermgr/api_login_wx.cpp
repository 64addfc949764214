// The WeChat login: POST/GET /api/login/wx.
#include <openssl/rand.h>

#include <chrono>

#include "base/strconv.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/otp.h"
#include "usermgr/outside/outside.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// A hand-off key stays in the code cache for 300 seconds, which is five minutes.
constexpr auto kHandOffLife = std::chrono::seconds(300);

// Four random bytes as eight lower-case hexadecimal digits.
std::string handOffKey() {
  unsigned char b[4];
  // RAND_bytes reports success with 1, and any other result raises, so no key is made from bytes
  // that may be weak.
  if (RAND_bytes(b, sizeof b) != 1) guardo::Raise("secure random source failed");
  // Four bytes allow 2^32 distinct keys.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

restiva::ReplyPtr loginByWeixin(const std::string& appid, const std::string& code,
                                          const basilo::Localizer& ll) {
  // The code is exchanged for the WeChat identity, and its openid is used as the account to look
  // up.
  const outside::WxIdentity who = outside::wxOAuth(detail::WxSettings(), appid, code);
  if (UserPtr u = LoadByAccount(who.openid)) {
    if (u->Status != 0) return restiva::Refuse(403, ll("um:user_disabled", who.openid));
    // Unlike the phone login, no account text is passed to issueToken.
    auto [reply, lapse] = issueToken(*u, ll);
    if (lapse == Lapse::kNone) return reply;
    // Any lapse other than kGone counts as disabled; kGone falls through to the hand-off below.
    if (lapse != Lapse::kGone) return restiva::Refuse(403, ll("um:user_disabled", who.openid));
    // Deleted since the lookup: the openid is unknown now.
  }
  // Unknown here: the registration binds the openid through this key within its lifetime.
  const std::string key = handOffKey();
  // The openid is stored under the prefixed key, and the registration's handedOpenID reads it back
  // when the key is sent as its "openid" argument.
  guardo::Assert(detail::CodeCache().Set(detail::HandOffKey(key), who.openid, kHandOffLife));
  // The 424 reply gives the client the nickname, the avatar URL and the key under "oauth", which
  // it needs for the registration.
  return restiva::Refuse(424, ll("um:not_registered"))
      ->WithData(Json{{"name", who.nickname}, {"avatar", who.headimgurl}, {"oauth", key}});
}

// Builds the handler for one method; POST and GET differ only in their tags.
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
        // appid comes first in the call, although code is declared first.
        return restiva::Result(loginByWeixin(restiva::arg::Get<std::string>(a, "appid"),
                                             restiva::arg::Get<std::string>(a, "code"), detail::RequestLocalizer(r)));
      });
}

}  // namespace

void ApiLoginWeixin(const std::string& path, const Routers& routers) {
  // POST carries the normal tags and GET the obsolete ones.
  restiva::Register(
      restiva::api::New(path)->WithHandlers(wxHandler("POST", detail::Tags()), wxHandler("GET", detail::ObsoleteTags())),
      routers);
}

}  // namespace usermgr
