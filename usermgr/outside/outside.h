#pragma once
// The outside identity services behind two logins: the phone-number one-click service, which
// confirms the number of the phone that runs the app, and the WeChat OAuth API, which
// confirms a WeChat account. Both clients raise every failure, touch neither the database
// nor the caches, and may run for many requests at once (each call builds its own request;
// they share the outside-service connections of delivery.h).
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace usermgr::outside {

// The services' own secure addresses, used when the settings name none.
inline constexpr const char* kWxDefaultEndpoint = "https://api.weixin.qq.com";
inline constexpr const char* kMobDefaultEndpoint = "https://identify.verify.mob.com";
inline constexpr const char* kMobDefaultDesIV = "00000000";

// ---------------------------------------------------------------------------------------------
// Phone-number one-click login

struct MobService {
  std::string endpoint;  // scheme://host[:port], no trailing "/"
  std::string appkey;
  std::string secret;  // at least 8 bytes; the first 8 are the DES key of the reply
  std::string iv;      // the DES initialisation vector, 8 bytes
};

// Asks the service to confirm the tokens the app got from the mobile operator (op is passed
// on as given) and returns the confirmed number. Every failure, the service's refusals
// included, is raised as "袤博：" followed by its cause.
int64_t mobAuth(const MobService& svc, const std::string& opToken, const std::string& op, const std::string& token);

namespace mob {
// The request's "sign": lower-case hex MD5 of the "name=value" pairs in ascending byte order
// joined by "&", with the secret appended directly.
std::string Sign(const std::map<std::string, std::string>& params, const std::string& secret);
// DES-CBC decryption of whole 8-byte blocks; the count in the last byte says how many bytes
// of padding to drop. Failures are raised.
std::string Decrypt(std::string_view data, std::string_view key, std::string_view iv);
}  // namespace mob

// ---------------------------------------------------------------------------------------------
// WeChat OAuth

struct WxService {
  std::string endpoint;  // scheme://host[:port], no trailing "/"
  std::map<std::string, std::string> apps;  // application id -> application secret
};

struct WxIdentity {
  std::string openid;
  std::string nickname;
  std::string headimgurl;  // address of the avatar image
};
// Exchanges an authorisation code of the application for the user's identity: the access
// token, then the user information. Failures are raised with their own texts.
WxIdentity wxOAuth(const WxService& svc, const std::string& appid, const std::string& code);

namespace detail {
// One member of a reply record: its JSON name and where its value goes.
struct ReplyField {
  const char* name;
  std::variant<std::string*, int64_t*, bool*> out;
};
// Decodes a JSON object into the fields (names matched ignoring case, others ignored, null
// leaves a field as it is). Refuses what is no JSON object and a member of another type, with
// a text naming the record and the member.
base::Error DecodeReply(std::string_view body, const char* record, std::initializer_list<ReplyField> fields);
}  // namespace detail

}  // namespace usermgr::outside
