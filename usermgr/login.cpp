// The login reply that every login endpoint answers with.
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {

// Built once, on first call; only example data for the manifest.
const Json& detail::AdminRolesExample() {
  static const Json j = Json::array(
      {Json{{"idx", 1}, {"mask", "000001"}, {"memo", ""}, {"name", "管理员"}, {"role", "1099511627776"}}});
  return j;
}

// Sample values that describe no stored account; the roles come from AdminRolesExample.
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

// Issues the session through IssueFor. On a lapse, the reply is null and the lapse is returned, so
// the caller picks the refusal. Otherwise the reply is built from the account as IssueFor read it,
// not from u.
std::pair<restiva::ReplyPtr, Lapse> issueToken(const user& u, const basilo::Localizer& ll, const std::string& login,
                                               const Standing& standing) {
  detail::Issued issued = detail::IssueFor(u, standing);
  if (issued.lapse != Lapse::kNone) return {nullptr, issued.lapse};
  const user& a = *issued.account;
  // An account without an avatar gets the default URL; "login" falls back to the account's own
  // Login when login is empty.
  const std::string avatar = a.Avatar.empty() ? DefaultAvatarURL() : encodeAvatar(a.Avatar);
  return {restiva::Reply(200)->WithData(Json{{"id", a.ID},
                                             {"name", a.Name},
                                             {"login", login.empty() ? a.Login : login},
                                             {"roles", basilo::RolesJson(a.Role.Values(ll))},
                                             {"role", uint64_t(a.Role)},
                                             {"token", issued.token},
                                             {"expire", issued.expire},
                                             {"avatar", avatar}}),
          Lapse::kNone};
}

}  // namespace usermgr
