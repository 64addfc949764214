// Setting a forgotten password with a one-time code.
#include "base/ascii.h"
#include "base/format.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "basilo/passwd.h"
#include "usermgr/internal.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

restiva::Result handleSetPassword(restiva::arg::Args& args, base::http::Request& r) {
  // The code is spent from here on, whatever follows.
  detail::ProvenAccount p = detail::CheckCode(args, r, "otp");
  if (p.refusal) return p.refusal;
  const std::string pass = std::string(base::TrimASCIISpace(restiva::arg::Get<std::string>(args, "pass")));
  if (base::Error err = basilo::CheckPassword(pass)) return restiva::Refuse(400, detail::RequestLocalizer(r)(err->Error()));
  UserPtr u = LoadByAccount(p.account);
  // The code proves the text it was sent to, which the lookup may have folded onto another's.
  if (!u || !detail::HoldsText(*u, p.channel, p.account)) guardo::Raise(base::Sprintf("LoadByAccount: user %v not found", {p.account}));
  // The password change ends every live session of the account.
  auto [m, err] = SetUser(0, {"id", u->ID, "passwd", pass});
  if (err) guardo::Raise(err);
  InvalidateUser(u->ID);
  return restiva::Reply(200);
}

}  // namespace

void ApiSetPassword(const std::string& path, const Routers& routers) {
  auto h = restiva::handler::POST(restiva::param::New<std::string>("mobile")->WithHelp("手机号"),
                                  restiva::param::New<std::string>("email")->WithHelp("邮箱地址"),
                                  restiva::param::New<std::string>("otp")->WithHelp("验证码")->IsRequired(),
                                  restiva::param::New<std::string>("pass")->WithHelp("新密码")->IsRequired())
               ->WithHelp("修改密码")
               ->WithTags(detail::Tags())
               ->WithReplySpec(restiva::Reply(403)->WithHelp("验证码错误"), restiva::Reply(200)->WithHelp("操作成功"))
               ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                 return handleSetPassword(a, r);
               });
  restiva::Register(restiva::api::New(path)->WithHandlers(h), routers);
}

}  // namespace usermgr
