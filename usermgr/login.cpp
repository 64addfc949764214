// The login reply that every login endpoint answers with.
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {

const Json& detail::AdminRolesExample() {
  static const Json j = Json::array(
      {Json{{"idx", 1}, {"mask", "000001"}, {"memo", ""}, {"name", "管理员"}, {"role", "1099511627776"}}});
  return j;
}

const Json& detail::LoginReplyExample() {
  static const Json j{{"id", 1},
                      {"name", "管理员"},
                      {"login", "13800138000"},
                      {"roles", AdminRolesExample()},
                      {"role", 1099511627776ULL},
                      {"token", "<access token>"},
                      {"expire", 1767225600000LL},
                      {"avatar", "data:image/png;base64,..."}};
  return j;
}

restiva::ReplyPtr issueToken(const user& u, const basilo::Localizer& ll, const std::string& login) {
  const std::string avatar = u.Avatar.empty() ? DefaultAvatarURL() : encodeAvatar(u.Avatar);
  auto [token, expire] = genToken(u);
  return restiva::Reply(200)->WithData(Json{{"id", u.ID},
                                            {"name", u.Name},
                                            {"login", login.empty() ? u.Login : login},
                                            {"roles", basilo::RolesJson(u.Role.Values(ll))},
                                            {"role", uint64_t(u.Role)},
                                            {"token", token},
                                            {"expire", expire},
                                            {"avatar", avatar}});
}

}  // namespace usermgr
