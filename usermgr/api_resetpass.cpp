// The administrator's password reset.
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "basilo/passwd.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// Refuses with 404 when no account has the given id, and with 403 when the token's own account is
// the target, so an administrator cannot reset their own password here.
restiva::Result uiResetPass(restiva::arg::Args& args, base::http::Request& r) {
  const basilo::Localizer ll = detail::RequestLocalizer(r);
  const uint64_t id = restiva::arg::Get<uint64_t>(args, "id");
  UserPtr u = LoadUser(id);
  if (!u) return restiva::Refuse(404, ll("um:no_such_user", id));
  UserPtr caller = GetContextualUser(args);
  if (caller && caller->ID == u->ID) return restiva::Refuse(403, ll("um:no_suicide"));

  Json rec = detail::OpRecord(*u, "重置密码：账号=");
  const std::string pass = basilo::GeneratePassword(8);
  // The generated password goes through SetUser in the same props form the console edit uses. With
  // no contextual user, the change is made as actor 0.
  auto [m, err] = SetUser(caller ? caller->ID : 0, {"id", u->ID, "passwd", pass});
  restiva::Result out;
  if (err) {
    rec["result"] = "fail";
    rec["reason"] = err->Error();
    guardo::Log("resetpass of account %v: %v", u->ID, err->Error());
    // A failed reset must not look like one that worked.
    out = restiva::Refuse(500, err->Error());
  } else {
    rec["result"] = "success";
    // On success the generated password becomes the reply's data, so it reaches only the
    // administrator who asked for the reset.
    out = restiva::Reply(200)->WithData(Json(pass));
  }
  // The operation record is handed over on failure and on success alike, and the account's cached
  // entry is invalidated either way.
  detail::HandOver(args, r, {std::move(rec)});
  InvalidateUser(u->ID);
  return out;
}

}  // namespace

void ApiResetPass(const std::string& path, const Routers& routers) {
  auto h = restiva::handler::POST(TokenParam(),
                                  restiva::param::New<uint64_t>("id")->WithHelp("用户ID"))
               ->WithHelp("重置密码")
               ->WithTags(detail::Tags())
               ->WithActions(ValidateToken, RoleIs({basilo::RoleAdmin}),
                             [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                               return uiResetPass(a, r);
                             });
  restiva::Register(restiva::api::New(path)->WithHandlers(h), routers);
}

}  // namespace usermgr
