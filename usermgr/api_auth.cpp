// GET /api/auth: the token holder's account, roles and session end.
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// Checks the token argument, and an invalid token is refused with 401 and the error text of the
// check.
restiva::Result handleAuth(restiva::arg::Args& args, base::http::Request& r) {
  TokenInfo ti = CheckToken(TokenArg(args));
  if (ti.err) return restiva::Refuse(401, ti.err->Error());
  // uid is sent as a decimal string, as in the spec example "1099511627777", and the role values
  // are localized for this request.
  Json data{{"uid", std::to_string(ti.uid)},
            {"name", ti.name},
            {"role", basilo::RolesJson(Role(ti.uid).Values(detail::RequestLocalizer(r)))},
            {"expire", ti.expire}};
  // The "data" key appears only when the token carries extra data.
  if (ti.data) data["data"] = *ti.data;
  return restiva::Reply(200)->WithData(std::move(data));
}

}  // namespace

// A single GET handler is registered: its token param, help, tags and the 200 and 401 reply specs
// describe it, and its action calls handleAuth.
void ApiAuth(const std::string& path, const Routers& routers) {
  auto h = restiva::handler::GET(TokenParam("需验证的访问令牌"))
               ->WithHelp(
                   "验证访问令牌\n\n"
                   "    请注意，返回信息中的uid是包含角色标识的。该值与0xFF_FFFF_FFFF做与操作即可得到\n"
                   "    真实的uid值。详情请参考basilo包中对ROLE的定义。")
               ->WithTags(detail::Tags())
               ->WithReplySpec(restiva::Reply(200)->WithHelp("返回令牌持有者的信息")->WithData(Json{
                                   {"uid", "1099511627777"},
                                   {"name", "管理员"},
                                   {"role", detail::AdminRolesExample()},
                                   {"expire", 1767225600000LL}}),
                               restiva::Reply(401)->WithHelp("令牌无效"))
               ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                 // The writer is not needed, because handleAuth returns a reply.
                 return handleAuth(a, r);
               });
  restiva::Register(restiva::api::New(path)->WithHandlers(h), routers);
}

}  // namespace usermgr
