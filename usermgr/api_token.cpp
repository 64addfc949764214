// POST /api/token: a new token for the old one's account.
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {

void ApiToken(const std::string& path, const Routers& routers) {
  auto h = restiva::handler::POST(TokenParam("原访问令牌"))
               ->WithHelp("更新访问令牌（原令牌作废）")
               ->WithTags(detail::Tags())
               ->WithReplySpec(restiva::Reply(401)->WithHelp("原令牌校验失败"),
                               restiva::Reply(403)->WithHelp("原令牌所属用户不存在"),
                               restiva::Reply(200)->WithHelp("更新后的令牌信息")->WithData(detail::LoginReplyExample()))
               ->WithActions(ValidateToken,
                             [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                               UserPtr u = GetContextualUser(a);
                               const basilo::Localizer ll = detail::RequestLocalizer(r);
                               // The new session ends the old one in its own transaction: a
                               // refresh that fails leaves the old token working. What ended
                               // the account or the old session since the guard is answered
                               // as the guard would answer now.
                               Standing standing;
                               standing.session = detail::SessionOf(TokenArg(a));
                               auto [reply, lapse] = issueToken(*u, ll, "", standing);
                               InvalidateUser(u->ID);
                               switch (lapse) {
                                 case Lapse::kNone:
                                   return restiva::Result(reply);
                                 case Lapse::kGone:
                                   return restiva::Result(restiva::Refuse(403, ll("um:no_such_user", u->ID)));
                                 case Lapse::kDisabled:
                                   return restiva::Result(restiva::Refuse(403, ll("um:user_disabled", u->Login)));
                                 default:
                                   return restiva::Result(restiva::Refuse(401, detail::kTokenExpired));
                               }
                             });
  restiva::Register(restiva::api::New(path)->WithHandlers(h), routers);
}

}  // namespace usermgr
