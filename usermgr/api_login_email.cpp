// POST /api/login/email (GET for older clients): the login with an address and an e-mail code.
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {

void ApiLoginEmail(const std::string& path, const Routers& routers) {
  const char* help = "使用邮箱地址和验证码获取访问令牌";
  restiva::Register(restiva::api::New(path)->WithHandlers(
                        detail::CodeLoginHandler("POST", "email", "email", "邮箱地址", help, detail::Tags()),
                        detail::CodeLoginHandler("GET", "email", "email", "邮箱地址", help, detail::ObsoleteTags())),
                    routers);
}

}  // namespace usermgr
