// What the SMS-code and e-mail-code logins share: the check and the handler.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

constexpr uint64_t kDeveloperBit = uint64_t(1) << 63;  // role index 24

// Compared through their digests so neither the content nor the length shows in the timing.
bool sameSecret(const std::string& a, const std::string& b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

restiva::ReplyPtr loginByCode(const std::string& channel, const std::string& account, const std::string& otp,
                                        const basilo::Localizer& ll) {
  UserPtr u = LoadByAccount(account);
  if (!u) return restiva::Refuse(404, ll("um:unknown_user"));
  if (u->Status != 0) return restiva::Refuse(403, ll("um:user_disabled", account));
  // The account as it is when its session is issued, not as the lookup found it.
  auto issue = [&](Standing standing) {
    auto [reply, lapse] = issueToken(*u, ll, account, standing);
    switch (lapse) {
      case Lapse::kNone:
        return reply;
      case Lapse::kGone:
        return restiva::Refuse(404, ll("um:unknown_user"));
      case Lapse::kSecret:  // the developer code, for an account that no longer holds the role
        return restiva::Refuse(403, ll("um:invalid_code"));
      default:
        return restiva::Refuse(403, ll("um:user_disabled", account));
    }
  };
  const std::string& dev = Settings().DevAuth;
  if (!dev.empty() && (uint64_t(u->Role) & kDeveloperBit) && sameSecret(otp, dev)) {
    Standing developer;
    developer.role = Role(kDeveloperBit);
    return issue(developer);
  }
  if (detail::TakeCode(channel, account, otp)) {
    // The code proves the text it was sent to, which the lookup may have folded onto another's.
    if (!detail::HoldsText(*u, channel, account)) return restiva::Refuse(404, ll("um:unknown_user"));
    return issue(Standing());
  }
  return restiva::Refuse(403, ll("um:invalid_code"));
}

}  // namespace

restiva::handler::HandlerPtr detail::CodeLoginHandler(const char* method, const char* channel, const char* field,
                                                      const char* field_help, const char* help,
                                                      const std::vector<restiva::tag::Tag>& tags) {
  return restiva::handler::New(method)
      ->WithParams(restiva::param::New<std::string>(field)->WithHelp(field_help)->IsRequired(),
                   restiva::param::New<std::string>("otp")->WithHelp("验证码")->IsRequired())
      ->WithHelp(help)
      ->WithTags(tags)
      ->WithReplySpec(restiva::Reply(404)->WithHelp("用户不存在"), restiva::Reply(403)->WithHelp("验证码错误"),
                      restiva::Reply(200)->WithHelp("登录成功")->WithData(detail::LoginReplyExample()))
      ->WithActions([channel = std::string(channel), field = std::string(field)](
                        restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
        return restiva::Result(loginByCode(channel, restiva::arg::Get<std::string>(a, field),
                                           restiva::arg::Get<std::string>(a, "otp"), detail::RequestLocalizer(r)));
      });
}

}  // namespace usermgr
