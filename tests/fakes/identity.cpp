/*
 * Answers as the WeChat OAuth API and the phone-number login service do, each as a FakeServer
 * responder running under the fake's own mutex. FakeWeChat keeps apps, unused codes and issued
 * tokens in maps: a code is traded once for a token, and the token then unlocks the user's
 * details. FakeMob rebuilds the request signature from the body's fields and answers with a result
 * sealed by DES-CBC under the secret's first 8 bytes. An answer set through SetAnswer is returned
 * before any check.
 */
#include "tests/fakes/identity.h"

#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/b64.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strconv.h"

namespace fakes {
namespace {

// Every answer built here is HTTP 200; refusals carry their error in the JSON body.
Answer json(const Json& j) { return Answer{.body = base::json::Marshal(j)}; }
Answer wxError(int code, const std::string& msg) { return json(Json{{"errcode", code}, {"errmsg", msg}}); }
Answer mobError(int status, const std::string& msg) { return json(Json{{"status", status}, {"error", msg}}); }

std::string md5Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

// ---- WeChat ---------------------------------------------------------------------------------

FakeWeChat::FakeWeChat() : FakeServer([this](const Received& r) { return Respond(r); }) {}
FakeWeChat::~FakeWeChat() { Stop(); }

std::string FakeWeChat::Endpoint() const { return "http://" + Addr(); }

void FakeWeChat::AddApp(const std::string& appid, const std::string& secret) {
  std::lock_guard lock(mu_);
  apps_[appid] = secret;
}

void FakeWeChat::AddCode(const std::string& appid, const std::string& code, const std::string& openid,
                         const std::string& nickname, const std::string& headimgurl) {
  std::lock_guard lock(mu_);
  codes_[code] = User{appid, openid, nickname, headimgurl};
}

void FakeWeChat::SetAnswer(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(a);
}

Answer FakeWeChat::Respond(const Received& r) {
  std::lock_guard lock(mu_);
  // A set answer for the path is returned before the method or query is looked at.
  if (auto it = answers_.find(r.path); it != answers_.end()) return it->second;
  base::http::Values q;
  // ParseQuery returns an error on failure, so a bad query and a non-GET request both give 44002.
  if (base::http::ParseQuery(r.query, q) || r.method != "GET") return wxError(44002, "bad request");
  if (r.path == "/sns/oauth2/access_token") {
    // The checks run in the order appid, secret, grant_type, code, so the first failing one names
    // the error; a code bound to another appid is invalid.
    auto app = apps_.find(q.Get("appid"));
    if (app == apps_.end()) return wxError(40013, "invalid appid");
    if (app->second != q.Get("secret")) return wxError(40125, "invalid appsecret");
    if (q.Get("grant_type") != "authorization_code") return wxError(40002, "invalid grant_type");
    auto c = codes_.find(q.Get("code"));
    if (c == codes_.end() || c->second.appid != app->first) return wxError(40029, "invalid code");
    // Tokens come from a counter as "at-1", "at-2" and so on, and the refresh token for "at-1" is
    // "rt-at-1".
    const std::string token = "at-" + std::to_string(++issued_);
    tokens_[token] = c->second;
    // openid is copied before the erase invalidates c; erasing the code makes a second exchange
    // fail with 40029.
    const std::string openid = c->second.openid;
    codes_.erase(c);
    return json(Json{{"access_token", token},
                     {"expires_in", 7200},
                     {"refresh_token", "rt-" + token},
                     {"openid", openid},
                     {"scope", "snsapi_userinfo"}});
  }
  if (r.path == "/sns/userinfo") {
    auto t = tokens_.find(q.Get("access_token"));
    // Tokens never expire here, and the openid given must be the one the token was issued for.
    if (t == tokens_.end()) return wxError(40001, "invalid credential, access_token is invalid or not latest");
    if (t->second.openid != q.Get("openid")) return wxError(40003, "invalid openid");
    return json(Json{{"openid", t->second.openid},
                     {"nickname", t->second.nickname},
                     {"sex", 0},
                     {"headimgurl", t->second.headimgurl},
                     {"privilege", Json::array()}});
  }
  return Answer{.status = 404, .body = "404 page not found\n", .content_type = "text/plain; charset=utf-8"};
}

// ---- phone-number one-click login ------------------------------------------------------------

FakeMob::FakeMob(std::string appkey, std::string secret, std::string iv)
    : FakeServer([this](const Received& r) { return Respond(r); }),
      appkey_(std::move(appkey)),
      secret_(std::move(secret)),
      iv_(std::move(iv)) {}
FakeMob::~FakeMob() { Stop(); }

std::string FakeMob::Endpoint() const { return "http://" + Addr(); }

void FakeMob::AddPhone(const std::string& token, const std::string& phone) {
  std::lock_guard lock(mu_);
  phones_[token] = phone;
}
void FakeMob::SetResult(std::string plain) {
  std::lock_guard lock(mu_);
  result_ = std::move(plain);
}
void FakeMob::SetRes(std::string res) {
  std::lock_guard lock(mu_);
  res_ = std::move(res);
}
void FakeMob::SetAnswer(Answer a) {
  std::lock_guard lock(mu_);
  answer_ = std::move(a);
}
int FakeMob::BadSigns() const {
  std::lock_guard lock(mu_);
  return bad_signs_;
}

// The low-level DES calls, so that the client's EVP path is checked against another one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string FakeMob::Seal(const std::string& plain, const std::string& key, const std::string& iv, bool pad) {
  std::string padded = plain;
  // PKCS#5 adds n = 8 - size % 8 bytes of value n: 13 bytes get three bytes of 3, and 16 bytes get
  // a whole extra block of eight 8s.
  if (pad) padded.append(8 - plain.size() % 8, static_cast<char>(8 - plain.size() % 8));
  DES_cblock k, v;
  // Key and IV each give their first 8 bytes.
  std::memcpy(k, key.data(), 8);
  std::memcpy(v, iv.data(), 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  std::string out(padded.size(), '\0');
  DES_ncbc_encrypt(reinterpret_cast<const unsigned char*>(padded.data()), reinterpret_cast<unsigned char*>(out.data()),
                   static_cast<long>(padded.size()), &ks, &v, DES_ENCRYPT);
  return base::b64::StdEncode(out);
}
#pragma GCC diagnostic pop

Answer FakeMob::Respond(const Received& r) {
  std::lock_guard lock(mu_);
  // A set answer replaces everything below, the signature count included.
  if (answer_) return *answer_;
  if (r.method != "POST" || r.path != "/auth/auth/sdkClientFreeLogin")
    return Answer{.status = 404, .body = "404 page not found\n", .content_type = "text/plain; charset=utf-8"};
  Json body;
  if (base::json::Unmarshal(r.body, body) || !body.is_object()) return mobError(400, "invalid json");
  std::map<std::string, std::string> params;
  // All six fields must be strings; the first absent one is named, before the appkey is checked.
  for (const char* k : {"appkey", "opToken", "operator", "sign", "timestamp", "token"}) {
    auto it = body.find(k);
    if (it == body.end() || !it->is_string()) return mobError(400, std::string("missing ") + k);
    params[k] = it->get<std::string>();
  }
  if (params["appkey"] != appkey_) return mobError(401, "appkey error");
  const std::string sign = params["sign"];
  // sign stays out of the signed text; std::map orders the other five by byte value, giving
  // "appkey=…&opToken=…&operator=…&timestamp=…&token=…", and the secret is appended before
  // hashing.
  params.erase("sign");
  std::string text;
  for (const auto& [k, v] : params) text += (text.empty() ? "" : "&") + k + "=" + v;
  if (md5Hex(text + secret_) != sign) {
    ++bad_signs_;
    return mobError(400, "sign error");
  }
  // The token is looked up only after the signature passes, so an unknown token with a bad sign
  // counts as a bad sign.
  auto phone = phones_.find(params["token"]);
  if (phone == phones_.end()) return mobError(404, "token invalid");
  // SetRes wins over SetResult, which wins over the default JSON; only the latter two are sealed.
  std::string res = res_ ? *res_
                         : Seal(result_ ? *result_
                                        : base::json::Marshal(Json{{"phone", phone->second}, {"isValid", 1}, {"valid", true}}),
                                secret_.substr(0, 8), iv_);
  return json(Json{{"status", 200}, {"res", res}, {"seqid", "seq-" + params["timestamp"]}});
}

}  // namespace fakes
