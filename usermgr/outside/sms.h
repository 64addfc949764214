#pragma once
// SMS delivery of one-time codes: the Alibaba Cloud SMS service ("SendSms" of 2017-05-25,
// requests signed by our own client) and the Luosimao service. Both are immutable after Init
// and may send for many requests at once.
//
// Besides the documented keys, an entry may name "endpoint": the service's base address
// (scheme, host and port), so operators and tests can point it elsewhere. HTTPS connections
// trust the system's authorities, or only the file named by SSL_CERT_FILE when it is set.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace usermgr::outside {

// One SMS provider entry: provider ("ali" or "lsm"), apikey, secret, signature, template.
using SmsConfig = std::map<std::string, std::string>;

// An SMS provider, made from one SmsConfig entry.
class SmsProvider {
 public:
  virtual ~SmsProvider() = default;
  virtual base::Error Init(const SmsConfig& cfg) = 0;
  virtual std::string Name() const = 0;
  virtual base::Error Send(const std::string& mobile, const std::string& code) = 0;
};
using SmsProviderPtr = std::shared_ptr<SmsProvider>;

inline constexpr const char* kAliDefaultEndpoint = "https://dysmsapi.aliyuncs.com";
inline constexpr const char* kLsmDefaultEndpoint = "https://sms-api.luosimao.com";

class AliSmsProvider : public SmsProvider {
 public:
  base::Error Init(const SmsConfig& cfg) override;
  std::string Name() const override { return "Aliyun"; }
  // No error: the service answered "Code" "OK".
  base::Error Send(const std::string& mobile, const std::string& code) override;

 private:
  std::string apiKey, secret, signature, template_;
  std::string endpoint = kAliDefaultEndpoint;
};

class LsmSmsProvider : public SmsProvider {
 public:
  base::Error Init(const SmsConfig& cfg) override;
  std::string Name() const override { return "Luosimao"; }
  // No error: the service answered "error" 0.
  base::Error Send(const std::string& mobile, const std::string& code) override;
  // The multipart content type (with its random boundary) and the body.
  std::pair<std::string, std::string> createReqBody(const std::string& mobile, const std::string& code) const;

 private:
  std::string apiKey, signature;
  std::string endpoint = kLsmDefaultEndpoint;
};

// The text of a Luosimao error number ("原因未知" for one we don't know).
std::string LsmErrorText(int64_t error);

namespace aliyun {
// RFC 3986 percent-encoding: only A-Z a-z 0-9 - _ . ~ stay; space is "%20".
std::string PercentEncode(std::string_view s);
// The Base64 HMAC-SHA1 signature of an RPC request with these parameters (Signature excluded),
// under the key secret + "&".
std::string Sign(const std::string& method, const std::map<std::string, std::string>& params,
                 const std::string& secret);
}  // namespace aliyun

}  // namespace usermgr::outside
