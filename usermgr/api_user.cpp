// An account holder's own name and password.
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "basilo/passwd.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// A password change needs the old password in auth. The new one is checked for strength first, so
// a weak new password answers 400 without auth being tested.
restiva::Result handleSetUserProp(restiva::arg::Args& args, base::http::ResponseWriter& w, base::http::Request& r) {
  const basilo::Localizer ll = detail::RequestLocalizer(r);
  UserPtr u = GetContextualUser(args);
  Props props;
  const std::string pass = restiva::arg::Get<std::string>(args, "pass");
  if (!pass.empty()) {
    const std::string auth = restiva::arg::Get<std::string>(args, "auth");
    if (auth.empty()) return restiva::Refuse(400, ll("um:no_old_password"));
    if (base::Error err = basilo::CheckPassword(pass)) return restiva::Refuse(400, ll(err->Error()));
    if (base::Error err = u->checkPassword(auth, ll, &r.Ctx())) {
      // When AnswerUnchecked reports that it answered through w, an empty Result is returned so
      // nothing more is written. Other password failures answer 403.
      if (detail::AnswerUnchecked(err, w)) return {};
      return restiva::Refuse(403, err->Error());
    }
    props.insert(props.end(), {"passwd", pass});
  }
  const std::string name = restiva::arg::Get<std::string>(args, "name");
  if (!name.empty()) props.insert(props.end(), {"name", name});
  // With neither pass nor name given, the reply is 400. id is added only after this check, so id
  // alone never counts as an action.
  if (props.empty()) return restiva::Refuse(400, "no action");
  props.insert(props.end(), {"id", u->ID});
  // A new password ends the account's other sessions; the one that set it goes on.
  auto [m, err] = detail::SetUserKeeping(u->ID, props, detail::SessionOf(TokenArg(args)));
  // ParseProp errors answer 400, and any other error is raised. After a change, the account's
  // cached entry is invalidated.
  if (IsParseProp(err)) return restiva::Refuse(400, err->Error());
  if (err) guardo::Raise(err);
  InvalidateUser(u->ID);
  return restiva::Reply(200);
}

}  // namespace

void ApiUser(const std::string& path, const Routers& routers) {
  // Only ValidateToken guards this handler, so any account holder may edit their own name and
  // password.
  auto h = restiva::handler::POST(TokenParam(),
                                  restiva::param::New<std::string>("auth")->WithHelp("原密码（仅修改密码时需要）"),
                                  restiva::param::New<std::string>("pass")->WithHelp("新密码"),
                                  restiva::param::New<std::string>("name")->WithHelp("姓名/昵称"))
               ->WithHelp("用户属性管理")
               ->WithTags(detail::Tags())
               ->WithReplySpec(restiva::Reply(200)->WithHelp("属性设置成功"),
                               restiva::Reply(403)->WithHelp("无操作权限（修改密码时原密码错误）"))
               ->WithActions(ValidateToken, [](restiva::arg::Args& a, base::http::ResponseWriter& w, base::http::Request& r) {
                 return handleSetUserProp(a, w, r);
               });
  restiva::Register(restiva::api::New(path)->WithHandlers(h), routers);
}

}  // namespace usermgr
