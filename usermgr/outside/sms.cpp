/*
 * Delivers one-time codes through two HTTP SMS providers. Each provider's Init reads its keys from
 * one SmsConfig map, and Send uses them, so Init must succeed first. Send builds a request, posts
 * it through the shared outside client with the delivery deadline, and turns the reply into null
 * or an error. AliSmsProvider signs a sorted parameter map and sends it as a form body.
 * LsmSmsProvider sends a multipart body with Basic authorisation and reads the "error" number of
 * the JSON reply.
 */
#include "usermgr/outside/sms.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>

#include "base/b64.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/multipart.h"
#include "base/json.h"
#include "guardo/guardo.h"
#include "usermgr/outside/delivery.h"

namespace usermgr::outside {
namespace {

using Json = nlohmann::ordered_json;

// A missing key yields an empty text, which Init treats as absent.
std::string value(const SmsConfig& cfg, const char* key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? std::string() : it->second;
}

std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

// n random bytes give 2n hex characters, so 16 makes a 32-character nonce. A failing source is
// raised, not returned.
std::string hexRandom(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    guardo::Raise("secure random source failed");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// UTC to the second, in the form YYYY-MM-DDThh:mm:ssZ: 20 characters, well inside buf.
std::string utcTimestamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Formats a template whose arguments are all texts.
std::string format(std::string_view tmpl, std::initializer_list<base::Value> args) { return base::Sprintf(tmpl, args); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Alibaba Cloud

namespace aliyun {

// Each byte is encoded separately, so a multi-byte character becomes several %XX groups. " " gives
// "%20", "/" gives "%2F" and "*" gives "%2A".
std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The joined query is encoded a second time as a whole, so its "&" and "=" become "%26" and "%3D".
// params must not yet hold "Signature".
std::string Sign(const std::string& method, const std::map<std::string, std::string>& params,
                 const std::string& secret) {
  std::string query;
  for (const auto& [k, v] : params) {  // std::map: ascending byte order of the keys
    if (!query.empty()) query += '&';
    query += PercentEncode(k) + "=" + PercentEncode(v);
  }
  std::string to_sign = method + "&" + PercentEncode("/") + "&" + PercentEncode(query);
  std::string key = secret + "&";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 gives 20 bytes of HMAC, which is 28 characters in Base64.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(to_sign.data()),
       to_sign.size(), mac, &len);
  return base::b64::StdEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace aliyun

// A missing endpoint keeps the default. The fields are assigned even when the result is an error.
base::Error AliSmsProvider::Init(const SmsConfig& cfg) {
  apiKey = value(cfg, "apikey");
  secret = value(cfg, "secret");
  signature = value(cfg, "signature");
  template_ = value(cfg, "template");
  if (auto e = value(cfg, "endpoint"); !e.empty()) endpoint = trimRight(e, '/');
  if (apiKey.empty() || secret.empty() || signature.empty() || template_.empty())
    return base::NewError("AliSmsProvider: missing required config fields");
  return nullptr;
}

base::Error AliSmsProvider::Send(const std::string& mobile, const std::string& code) {
  // The nonce and timestamp are fresh for each Send.
  std::map<std::string, std::string> params = {
      {"AccessKeyId", apiKey},
      {"Action", "SendSms"},
      {"Format", "JSON"},
      {"PhoneNumbers", mobile},
      {"RegionId", "cn-hangzhou"},
      {"SignName", signature},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", hexRandom(16)},
      {"SignatureVersion", "1.0"},
      {"TemplateCode", template_},
      {"TemplateParam", base::json::Marshal(Json{{"code", code}})},
      {"Timestamp", utcTimestamp()},
      {"Version", "2017-05-25"},
  };
  // Inserted after signing; the body below then carries it in sorted position.
  params["Signature"] = aliyun::Sign("POST", params, secret);

  // The parameters travel in the body, so no key or number ends up in a URL.
  std::string body;
  // The same encoding as the signed query, without the outer second encoding.
  for (const auto& [k, v] : params) {
    if (!body.empty()) body += '&';
    body += aliyun::PercentEncode(k) + "=" + aliyun::PercentEncode(v);
  }
  base::http::ClientRequest req("POST", endpoint + "/", std::move(body));
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  req.deadline = std::chrono::steady_clock::now() + detail::DeliveryTimeout();
  base::http::ClientResponse resp;
  if (auto err = detail::OutsideClient().Do(req, resp))
    return base::NewError(format("AliSmsProvider: send request failed: %v", {err->Error()}));

  Json reply;
  // A decode error is held back so that a non-2xx reply whose Code names a refusal still reports
  // that reason.
  base::Error err = base::json::Unmarshal(resp.body, reply);
  if (!err && !reply.is_object()) err = base::NewError("not a JSON object");
  const Json* reply_code = nullptr;
  if (!err) {
    if (auto c = reply.find("Code"); c != reply.end()) reply_code = &*c;
  }
  const bool has_code = reply_code != nullptr;
  std::string c_text;
  // A non-string Code is compared as its JSON text: a number 200 gives "200", which is not "OK".
  if (reply_code) c_text = reply_code->is_string() ? reply_code->get<std::string>() : base::json::Marshal(*reply_code);
  // A failed status is no delivery whatever the body says; a refusal there still names its reason.
  if ((resp.status < 200 || resp.status > 299) && (!has_code || c_text == "OK"))
    return base::NewError(format("AliSmsProvider: http status %d", {resp.status}));
  if (err) return base::NewError(format("AliSmsProvider: unmarshal response failed: %v", {err->Error()}));
  if (!has_code) return base::NewError(format("AliSmsProvider: invalid reply (missing 'Code'): %s", {resp.body}));
  if (c_text == "OK") {
    guardo::Log("AliSmsProvider: sent verification code to %s", mobile);
    return nullptr;
  }
  std::string message;
  // A missing Message leaves the text empty; a non-string one is marshalled.
  if (auto m = reply.find("Message"); m != reply.end()) message = m->is_string() ? m->get<std::string>() : base::json::Marshal(*m);
  return base::NewError(format("AliSmsProvider: send code %s to %s failed (%v)", {c_text, mobile, message}));
}

// ---------------------------------------------------------------------------------------------
// Luosimao

std::string LsmErrorText(int64_t error) {
  static const std::map<int64_t, std::string> texts = {
      {-10, "验证信息失败"},       {-11, "用户接口被禁用"},       {-12, "余额冻结"},
      {-20, "短信余额不足"},       {-30, "短信内容为空"},         {-31, "短信内容存在敏感词"},
      {-32, "短信内容缺少签名信息"}, {-33, "短信过长，超过300字"},  {-34, "签名不可用"},
      {-35, "测试签名受限"},       {-40, "错误的手机号"},         {-41, "号码在黑名单中"},
      {-42, "验证码类短信发送频率过快"}, {-50, "请求发送IP不在白名单内"},
  };
  auto it = texts.find(error);
  // Any number not in the table, e.g. 7, gets the fallback text.
  return it == texts.end() ? "原因未知" : it->second;
}

// Only apikey and signature are required here.
base::Error LsmSmsProvider::Init(const SmsConfig& cfg) {
  apiKey = value(cfg, "apikey");
  signature = value(cfg, "signature");
  if (auto e = value(cfg, "endpoint"); !e.empty()) endpoint = trimRight(e, '/');
  if (apiKey.empty() || signature.empty()) return base::NewError("LsmSmsProvider: missing required config fields");
  return nullptr;
}

std::pair<std::string, std::string> LsmSmsProvider::createReqBody(const std::string& mobile,
                                                                  const std::string& code) const {
  base::http::MultipartWriter mw;
  mw.WriteField("mobile", mobile);
  // The message text embeds the code, a validity of 5 minutes and the signature.
  mw.WriteField("message", format("验证码：%s（%s内有效）【%s】", {code, format("%d分钟", {5}), signature}));
  // The content type carries the writer's boundary, so it must come from the same writer as the
  // body.
  std::string type = mw.FormDataContentType();
  return {type, mw.Finish()};
}

base::Error LsmSmsProvider::Send(const std::string& mobile, const std::string& code) {
  auto [type, body] = createReqBody(mobile, code);
  base::http::ClientRequest req("POST", endpoint + "/v1/send.json", std::move(body));
  req.header.Set("Content-Type", type);
  // apiKey is Base64-encoded whole, with nothing added to it.
  req.header.Set("Authorization", "Basic " + base::b64::StdEncode(apiKey));
  req.deadline = std::chrono::steady_clock::now() + detail::DeliveryTimeout();
  base::http::ClientResponse resp;
  if (auto err = detail::OutsideClient().Do(req, resp))
    return base::NewError(format("LsmSmsProvider: send request failed: %v", {err->Error()}));
  // Only exactly 200 is accepted here, where AliSmsProvider accepts any 2xx.
  if (resp.status != 200) return base::NewError(format("LsmSmsProvider: http status %d", {resp.status}));

  Json reply;
  base::Error err = base::json::Unmarshal(resp.body, reply);
  if (!err && !reply.is_object()) err = base::NewError("not a JSON object");
  std::optional<int64_t> error;
  if (!err) {
    for (const auto& [k, v] : reply.items()) {
      std::string key = k;
      // Names are folded to lower case, so "Error" matches too. With several "error" members the
      // last one wins.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      // "msg" is unused, but a reply of the wrong shape is no answer.
      if (key == "msg") {
        if (!v.is_string() && !v.is_null()) {
          err = base::NewError("member 'msg' is not a string");
          break;
        }
        continue;
      }
      if (key != "error") continue;
      // A string "0" or a non-integer number is refused.
      if (!v.is_number_integer()) {
        err = base::NewError("member 'error' is not an integer");
        break;
      }
      error = v.get<int64_t>();
    }
    // Without its number the reply says nothing about the message: never take it for success.
    if (!err && !error) err = base::NewError("missing member 'error'");
  }
  if (err) return base::NewError(format("LsmSmsProvider: decode response failed: %v", {err->Error()}));
  // error is set here, since reaching this line without err required an "error" member.
  if (*error == 0) {
    guardo::Log("LsmSmsProvider: sent verification code to %s", mobile);
    return nullptr;
  }
  // A known number gets its table text; an unknown one gets the fallback.
  return base::NewError(format("LsmSmsProvider: send failed (code %d): %s", {*error, LsmErrorText(*error)}));
}

}  // namespace usermgr::outside
