// The phone-number one-click login: POST /api/login/mob.
#include "base/format.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/outside/outside.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// Upper-cases ASCII letters only, so "cmcc" becomes "CMCC" and all other bytes stay unchanged.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The number that mobAuth returns becomes the account text. A known account gets a token, or 403
// if it is disabled. An unknown number is registered with the default roles and then logged in.
restiva::ReplyPtr loginByPhoneNumber(const std::string& opToken, const std::string& op,
                                               const std::string& token, const basilo::Localizer& ll) {
  const std::string account = std::to_string(outside::mobAuth(detail::MobSettings(), opToken, op, token));
  if (UserPtr u = LoadByAccount(account)) {
    if (u->Status != 0) return restiva::Refuse(403, ll("um:user_disabled", account));
    auto [reply, lapse] = issueToken(*u, ll, account);
    if (lapse == Lapse::kNone) return reply;
    // Any lapse other than kGone counts as disabled; kGone falls through to the creation below.
    if (lapse != Lapse::kGone) return restiva::Refuse(403, ll("um:user_disabled", account));
    // Deleted since the lookup: the number is new now.
  }
  const Role roles = Settings().roles;
  // Zero default roles means that nothing can be created, so an unknown number gets 404.
  if (uint64_t(roles) == 0) return restiva::Refuse(404, ll("um:unknown_user"));
  // The name is "用户" plus the last four digits, so "13800001234" gives "用户1234"; an account of
  // four characters or fewer is used whole.
  const std::string name = "用户" + account.substr(account.size() > 4 ? account.size() - 4 : 0);
  auto [rec, err] = SetUser(0, {"login", account, "name", name, "role", uint64_t(roles)});
  guardo::Assert(err);  // a taken login (a concurrent first login) is its 409 reply
  // The id comes from the returned record (0 if it is absent); an account that was created but
  // cannot be loaded raises.
  UserPtr u = LoadUser(rec.value("id", uint64_t(0)));
  if (!u) guardo::Raise(base::Sprintf("account '%s' was created but cannot be loaded", {account}));
  auto [reply, lapse] = issueToken(*u, ll, account);
  // The new account may be deleted or disabled before its first token: kGone answers 404 and any
  // other lapse 403.
  if (lapse == Lapse::kGone) return restiva::Refuse(404, ll("um:unknown_user"));
  if (lapse != Lapse::kNone) return restiva::Refuse(403, ll("um:user_disabled", account));
  return reply;
}

}  // namespace

void ApiLoginMob(const std::string& path, const Routers& routers) {
  using restiva::param::New;
  auto h = restiva::handler::New("POST")
               ->WithParams(New<std::string>("token")->WithHelp("客户端token")->IsRequired(),
                            New<std::string>("opToken")->WithHelp("运营商token")->IsRequired(),
                            New<std::string>("operator")
                                ->WithHelp("运营商标识")
                                ->IsRequired()
                                ->WithCheckers({restiva::param::TextIsOneOf({"CMCC", "CUCC", "CTCC"})
                                                    ->WithHelp("必须是CMCC，CUCC或CTCC")}))
               ->WithHelp("袤博本机认证获取访问令牌")
               ->WithTags(detail::Tags())
               ->WithReplySpec(restiva::Reply(404)->WithHelp("用户不存在（且不能自动注册）"),
                               restiva::Reply(200)->WithHelp("登录成功")->WithData(detail::LoginReplyExample()))
               ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                 // The operator is upper-cased before it reaches mobAuth. The call order is
                 // opToken, operator, token, which differs from the order in which the params are
                 // declared.
                 return restiva::Result(loginByPhoneNumber(restiva::arg::Get<std::string>(a, "opToken"),
                                                           upper(restiva::arg::Get<std::string>(a, "operator")),
                                                           restiva::arg::Get<std::string>(a, "token"),
                                                           detail::RequestLocalizer(r)));
               });
  // The single POST handler is the only one registered on this path.
  restiva::Register(restiva::api::New(path)->WithHandlers(h), routers);
}

}  // namespace usermgr
