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
                               // The new session ends the old one in its own transaction: a
                               // refresh that fails leaves the old token working.
                               auto reply = issueToken(*u, detail::RequestLocalizer(r));
                               InvalidateUser(u->ID);
                               return restiva::Result(reply);
                             });
  restiva::Register(restiva::api::New(path)->WithHandlers(h), routers);
}

}  // namespace usermgr
