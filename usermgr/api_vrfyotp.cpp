// GET /api/vrfyotp: whether a one-time code is right (it is spent either way).
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// CheckCode reads the code from the "code" argument. Its refusal, when set, is returned as the
// reply. The proven account is not used here, so a right code earns a bare 200.
restiva::Result handleVrfyOTP(restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
  detail::ProvenAccount p = detail::CheckCode(a, r, "code");
  if (p.refusal) return restiva::Result(p.refusal);
  return restiva::Result(restiva::Reply(200));
}

}  // namespace

void ApiVrfyOTP(const std::string& path, const Routers& routers) {
  // Only a GET form is registered, with no token parameter and no ValidateToken action, so
  // checking a code needs no login.
  restiva::Register(
      restiva::api::New(path)->WithHandlers(
          restiva::handler::New("GET")
              ->WithParams(restiva::param::New<std::string>("mobile")->WithHelp("手机号"),
                           restiva::param::New<std::string>("email")->WithHelp("邮箱地址"),
                           restiva::param::New<std::string>("code")->WithHelp("验证码")->IsRequired())
              ->WithHelp("检查验证码")
              ->WithTags(detail::Tags())
              ->WithReplySpec(restiva::Reply(403)->WithHelp("验证码错误"), restiva::Reply(200)->WithHelp("验证码正确"))
              ->WithActions(handleVrfyOTP)),
      routers);
}

}  // namespace usermgr
