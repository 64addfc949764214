#pragma once
// Fakes of the two outside identity services on 127.0.0.1: the WeChat OAuth API and the
// phone-number one-click login service. Each records every request (FakeServer) and answers
// as the service does; an answer set for a path replaces the service's own.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tests/fakes/fakes.h"

namespace fakes {

// GET /sns/oauth2/access_token (appid, secret, code, grant_type) and GET /sns/userinfo
// (access_token, openid). Authorisation codes are good for one exchange, as WeChat's are;
// refusals are {"errcode": n, "errmsg": text} with WeChat's numbers.
class FakeWeChat : public FakeServer {
 public:
  FakeWeChat();
  ~FakeWeChat() override;

  // "http://127.0.0.1:<port>".
  std::string Endpoint() const;
  void AddApp(const std::string& appid, const std::string& secret);
  // A code the user of appid got from WeChat, and who that user is.
  void AddCode(const std::string& appid, const std::string& code, const std::string& openid,
               const std::string& nickname, const std::string& headimgurl);
  // Answers requests to path with a instead.
  void SetAnswer(const std::string& path, Answer a);

 private:
  Answer Respond(const Received& r);

  struct User {
    std::string appid, openid, nickname, headimgurl;
  };
  std::mutex mu_;
  std::map<std::string, std::string> apps_;
  std::map<std::string, User> codes_;   // unused codes
  std::map<std::string, User> tokens_;  // issued access tokens
  std::map<std::string, Answer> answers_;
  int issued_ = 0;
};

// POST /auth/auth/sdkClientFreeLogin with a JSON body of six texts (appkey, opToken, operator,
// sign, timestamp, token). Checks the application key and the signature (computed here on its
// own), then answers {"status": 200, "res": Base64 of the DES-CBC (PKCS#5) encrypted result,
// "seqid"} with key = the secret's first 8 bytes. Refusals are {"status": 4xx, "error": text}:
// 400 "sign error", 401 "appkey error", 400 "missing <name>", 404 "token invalid".
class FakeMob : public FakeServer {
 public:
  explicit FakeMob(std::string appkey, std::string secret, std::string iv = "00000000");
  ~FakeMob() override;

  std::string Endpoint() const;
  // The number the service confirms for a client token.
  void AddPhone(const std::string& token, const std::string& phone);
  // The plain text to encrypt as the result of every accepted request (instead of
  // {"phone":…,"isValid":1,"valid":true}), or the "res" member to send as it is.
  void SetResult(std::string plain);
  void SetRes(std::string res);
  void SetAnswer(Answer a);
  // Requests refused for their signature.
  int BadSigns() const;

  // DES-CBC with PKCS#5 padding, Base64: the service's sealing of a result. Without pad the
  // plain text must be whole blocks and is sealed as it is.
  static std::string Seal(const std::string& plain, const std::string& key, const std::string& iv, bool pad = true);

 private:
  Answer Respond(const Received& r);

  const std::string appkey_, secret_, iv_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> phones_;
  std::optional<std::string> result_, res_;
  std::optional<Answer> answer_;
  int bad_signs_ = 0;
};

}  // namespace fakes
