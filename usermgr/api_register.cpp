// Registration of a new account proven by a one-time code; the new account is logged in.
#include "base/ascii.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// The WeChat openid that the WeChat login handed over under code, or "".
std::string handedOpenID(const std::string& code) {
  auto v = detail::CodeCache().Get(detail::HandOffKey(code));
  const std::string* openid = v ? std::any_cast<std::string>(&*v) : nullptr;
  return openid ? *openid : std::string();
}

restiva::Result handleRegister(restiva::arg::Args& args, base::http::Request& r) {
  const basilo::Localizer ll = detail::RequestLocalizer(r);
  const Role roles = Settings().roles;
  if (uint64_t(roles) == 0) return restiva::Refuse(503, ll("um:reg_closed"));
  // The code is spent from here on, whatever follows.
  detail::ProvenAccount p = detail::CheckCode(args, r, "otp");
  if (p.refusal) return p.refusal;
  // The code proves the text it was sent to: one that the tables fold onto another account's
  // own is that account's, taken as its login would be, and its identity is not moved here.
  if (UserPtr held = LoadByAccount(p.account); held && !detail::HoldsText(*held, p.channel, p.account))
    return restiva::Refuse(500, restiva::Reply(409)->WithHelp("用户'%s'已存在", {p.account})->Error());

  std::string name = std::string(base::TrimASCIISpace(restiva::arg::Get<std::string>(args, "name")));
  if (name.empty()) name = p.channel == "email" ? p.account.substr(0, p.account.find('@')) : p.account;
  Props props{"login", p.account, "name", name, "role", uint64_t(roles), p.channel == "sms" ? "phone" : "email", p.account};

  const std::string handoff = restiva::arg::Get<std::string>(args, "openid");
  if (!handoff.empty()) {
    const std::string openid = handedOpenID(handoff);
    if (openid.empty()) return restiva::Refuse(403, ll("um:invalid_openid"));
    props.insert(props.end(), {"wechat", openid});
  }
  const std::string avatar = restiva::arg::Get<std::string>(args, "avatar");
  if (!avatar.empty()) {
    std::string img;
    try {
      img = getAvatar(avatar);
    } catch (const guardo::Panic& p) {
      if (!IsParseProp(p.error())) throw;
      return restiva::Refuse(400, p.error()->Error());  // an image over the limit
    }
    props.insert(props.end(), {"avatar", Json::binary(std::vector<uint8_t>(img.begin(), img.end()))});
  }
  const std::string pass = restiva::arg::Get<std::string>(args, "pass");
  if (!pass.empty()) props.insert(props.end(), {"passwd", std::string(base::TrimASCIISpace(pass))});

  auto [m, err] = SetUser(0, props);
  // A taken login answers 500 with the text of its 409 reply.
  if (err) return restiva::Refuse(IsParseProp(err) ? 400 : 500, err->Error());
  UserPtr u = LoadUser(m.value("id", uint64_t(0)));
  if (!u) guardo::Raise("register: the new account cannot be read");
  // An administrator may have deleted or disabled it already.
  auto [reply, lapse] = issueToken(*u, ll);
  if (lapse == Lapse::kGone) return restiva::Refuse(404, ll("um:no_such_user", p.account));
  if (lapse != Lapse::kNone) return restiva::Refuse(403, ll("um:user_disabled", p.account));
  return reply;
}

}  // namespace

void ApiRegister(const std::string& path, const Routers& routers) {
  auto h = restiva::handler::POST(restiva::param::New<std::string>("mobile")->WithHelp("手机号"),
                                  restiva::param::New<std::string>("email")->WithHelp("邮箱地址"),
                                  restiva::param::New<std::string>("otp")->WithHelp("验证码")->IsRequired(),
                                  restiva::param::New<std::string>("openid")->WithHelp("微信OpenID"),
                                  restiva::param::New<std::string>("name")->WithHelp("用户昵称"),
                                  restiva::param::New<std::string>("avatar")->WithHelp("头像文件名（已上传）"),
                                  restiva::param::New<std::string>("pass")->WithHelp("登录密码"))
               ->WithHelp("注册账户")
               ->WithTags(detail::Tags())
               ->WithReplySpec(restiva::Reply(503)->WithHelp("注册功能关闭"),
                               restiva::Reply(403)->WithHelp("验证码或OpenID错误"),
                               restiva::Reply(200)->WithHelp("注册成功（自动颁发令牌）")->WithData(detail::LoginReplyExample()))
               ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                 return handleRegister(a, r);
               });
  restiva::Register(restiva::api::New(path)->WithHandlers(h), routers);
}

}  // namespace usermgr
