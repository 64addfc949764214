// POST /api/login/sms (GET for older clients): the login with a mobile number and an SMS code.
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {

void ApiLoginSMS(const std::string& path, const Routers& routers) {
  const char* help = "使用手机号和验证码获取访问令牌";
  restiva::Register(restiva::api::New(path)->WithHandlers(
                        detail::CodeLoginHandler("POST", "sms", "mobile", "手机号", help, detail::Tags()),
                        detail::CodeLoginHandler("GET", "sms", "mobile", "手机号", help, detail::ObsoleteTags())),
                    routers);
}

}  // namespace usermgr
