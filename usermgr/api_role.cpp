// The role table: list, set and delete roles.
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "sqlino/sqlino.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// Shared by POST and DELETE. The checker bounds id between 0 and 23, a range that fits the uint8_t
// the handlers cast it to.
restiva::param::ParamPtr roleIdParam() {
  return restiva::param::New<uint64_t>("id")
      ->WithHelp("角色ID")
      ->IsRequired()
      ->WithCheckers({restiva::param::ValueBetween<uint64_t>(0, 23)->WithHelp("0~%d之间的整数", {base::Value(23)})});
}

// The role endpoint judges the account record, not the token: a token may outlive the bit.
bool callerIsAdmin(const restiva::arg::Args& args) {
  // False when no account is bound to the request, so a token without a loadable user is refused
  // like a non-administrator.
  UserPtr u = GetContextualUser(args);
  return u && u->Role.Is(basilo::RoleAdmin);
}

// Collects each distinct role mask held by any row of _um_users. handleDeleteRole passes this
// function itself to DelRole, not its result.
std::vector<Role> rolesInUse() {
  std::vector<Role> out;
  for (const sqlino::Record& rec : sqlino::FetchRows(sqlino::Query(DB(), "SELECT DISTINCT role AS role FROM _um_users")))
    out.push_back(Role(rec.Uint("role")));
  return out;
}

restiva::Result handleGetRole(base::http::Request& r) {
  // Any valid token may read the role table, and the names come in the request's language.
  return restiva::Reply(200)->WithData(basilo::RolesJson(basilo::AllRoles(detail::RequestLocalizer(r))));
}

restiva::Result handlePostRole(restiva::arg::Args& args, base::http::Request& r) {
  const basilo::Localizer ll = detail::RequestLocalizer(r);
  if (!callerIsAdmin(args)) return restiva::Refuse(403, ll("um:no_api_access"));
  auto [ok, err] = basilo::SetRole(static_cast<uint8_t>(restiva::arg::Get<uint64_t>(args, "id")),
                                   restiva::arg::Get<std::string>(args, "name"),
                                   restiva::arg::Get<std::string>(args, "memo"));
  // A store error is raised. A false ok with no error means the name is already used and answers
  // 409.
  if (err) guardo::Raise(err);
  if (!ok) return restiva::Refuse(409, ll("um:role_name_used"));
  return restiva::Reply(200);
}

restiva::Result handleDeleteRole(restiva::arg::Args& args, base::http::Request& r) {
  const basilo::Localizer ll = detail::RequestLocalizer(r);
  if (!callerIsAdmin(args)) return restiva::Refuse(403, ll("um:no_api_access"));
  // DelRole gets rolesInUse to learn which roles accounts still hold. A false ok with no error
  // answers 423 as a role in use.
  auto [ok, err] = basilo::DelRole(static_cast<uint8_t>(restiva::arg::Get<uint64_t>(args, "id")), rolesInUse);
  if (err) guardo::Raise(err);
  if (!ok) return restiva::Refuse(423, ll("um:role_inuse"));
  return restiva::Reply(200);
}

}  // namespace

void ApiRole(const std::string& path, const Routers& routers) {
  // GET needs only a valid token. POST and DELETE carry no RoleIs action either, so their
  // administrator check is the callerIsAdmin call inside each handler.
  auto get = restiva::handler::GET(TokenParam())
                 ->WithHelp("获取所有角色信息")
                 ->WithTags(detail::Tags())
                 ->WithReplySpec(restiva::Reply(200)->WithHelp("角色信息")->WithData(Json::array(
                     {Json{{"idx", 1}, {"role", 1099511627776ULL}, {"name", "管理员"}, {"memo", "可以为所欲为的角色"}},
                      Json{{"idx", 2}, {"role", 2199023255552ULL}, {"name", "项目经理"}, {"memo", "大管家"}}})))
                 ->WithActions(ValidateToken, [](restiva::arg::Args&, base::http::ResponseWriter&, base::http::Request& r) {
                   return handleGetRole(r);
                 });
  auto post = restiva::handler::POST(TokenParam(), roleIdParam(),
                                     restiva::param::New<std::string>("name")->WithHelp("角色名称")->WithCheckers(
                                         {restiva::param::CharLengthBetween(1, 32)->WithHelp("长度1~32个字符")}),
                                     restiva::param::New<std::string>("memo")->WithHelp("备注"))
                  ->WithHelp("设置角色")
                  ->WithTags(detail::Tags())
                  ->WithReplySpec(restiva::Reply(403)->WithHelp("令牌无权限（不是管理员）"),
                                  restiva::Reply(200)->WithHelp("操作成功"),
                                  restiva::Reply(409)->WithHelp("角色名称已被使用（不能编辑）"))
                  ->WithActions(ValidateToken, [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                    return handlePostRole(a, r);
                  });
  auto del = restiva::handler::DELETE(TokenParam(), roleIdParam())
                 ->WithHelp("删除角色")
                 ->WithTags(detail::Tags())
                 ->WithReplySpec(restiva::Reply(403)->WithHelp("令牌无权限（不是管理员）"),
                                 restiva::Reply(200)->WithHelp("操作成功"),
                                 restiva::Reply(423)->WithHelp("角色已被使用（不能删除）"))
                 ->WithActions(ValidateToken, [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                   return handleDeleteRole(a, r);
                 });
  restiva::Register(restiva::api::New(path)->WithHandlers(get, post, del), routers);
}

}  // namespace usermgr
