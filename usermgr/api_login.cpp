// POST /api/login (GET for older clients): the password login.
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// Refuses an unknown account with 404 and any nonzero Status with 403, checks the password, and
// then issues a token against the row as it was loaded.
restiva::Result loginByUserPass(const std::string& account, const std::string& pass, const basilo::Localizer& ll,
                                base::http::ResponseWriter& w, const base::http::Context& caller) {
  UserPtr u = LoadByAccount(account);
  if (!u) return restiva::Refuse(404, ll("um:no_such_user", account));
  if (u->Status != 0) return restiva::Refuse(403, ll("um:user_disabled", account));
  // A bcrypt run on the hashing threads; this request's thread sleeps meanwhile.
  if (base::Error err = u->checkPassword(pass, ll, &caller)) {
    // When AnswerUnchecked takes the error (it returns true), an empty Result is returned instead
    // of the 403 below.
    if (detail::AnswerUnchecked(err, w)) return {};
    return restiva::Refuse(403, err->Error());
  }
  // The account may have changed during the hashing: the issue answers for the row as it is.
  Standing standing;
  // Standing carries only the password that passed the check; a different stored password lands in
  // the default case below.
  standing.password = u->Password;
  auto [reply, lapse] = issueToken(*u, ll, "", standing);
  // kGone answers like an unknown account (404) and kDisabled like a disabled one (403), so a
  // change made during hashing reads the same as a change made before the login.
  switch (lapse) {
    case Lapse::kNone:
      return reply;
    case Lapse::kGone:
      return restiva::Refuse(404, ll("um:no_such_user", account));
    case Lapse::kDisabled:
      return restiva::Refuse(403, ll("um:user_disabled", account));
    default:  // another password since the check
      return restiva::Refuse(403, ll("um:password_mismatch"));
  }
}

// Builds one login handler for the given method; both registered methods get the same params,
// replies and action and differ only in their tags.
restiva::handler::HandlerPtr loginHandler(const char* method, const std::vector<restiva::tag::Tag>& tags) {
  return restiva::handler::New(method)
      ->WithParams(restiva::param::New<std::string>("user")->WithHelp("用户手机号或登录名")->IsRequired(),
                   restiva::param::New<std::string>("pass")->WithHelp("密码")->IsRequired())
      ->WithHelp("使用密码获取访问令牌")
      ->WithTags(tags)
      ->WithReplySpec(restiva::Reply(404)->WithHelp("用户不存在"),
                      restiva::Reply(403)->WithHelp("密码错误或用户被禁止登录"),
                      restiva::Reply(200)->WithHelp("登录成功")->WithData(detail::LoginReplyExample()))
      ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter& w, base::http::Request& r) {
        // user and pass are required params, and r.Ctx() is passed on to checkPassword as the
        // caller.
        return loginByUserPass(restiva::arg::Get<std::string>(a, "user"), restiva::arg::Get<std::string>(a, "pass"),
                               detail::RequestLocalizer(r), w, r.Ctx());
      });
}

}  // namespace

void ApiLoginPass(const std::string& path, const Routers& routers) {
  // POST carries the normal tags and GET the obsolete ones.
  restiva::Register(restiva::api::New(path)->WithHandlers(loginHandler("POST", detail::Tags()),
                                                          loginHandler("GET", detail::ObsoleteTags())),
                    routers);
}

}  // namespace usermgr
