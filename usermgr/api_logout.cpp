// GET /api/logout: the token's session ends.
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {

void ApiLogout(const std::string& path, const Routers& routers) {
  auto h = restiva::handler::GET(TokenParam("访问令牌"))
               ->WithHelp("注销访问令牌")
               ->WithTags(detail::Tags())
               ->WithReplySpec(restiva::Reply(200)->WithHelp("注销成功"))
               ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request&) {
                 // The session ends at once: a token that logged out opens nothing any more.
                 EndSession(TokenArg(a));
                 return restiva::Result(restiva::Reply(200));
               });
  restiva::Register(restiva::api::New(path)->WithHandlers(h), routers);
}

}  // namespace usermgr
