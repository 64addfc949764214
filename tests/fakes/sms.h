#pragma once
// Fakes of the two SMS services on 127.0.0.1. Each records what it accepted and answers with a
// reply the test may set.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/server.h"

namespace fakes {

// The Alibaba Cloud RPC endpoint: checks the public parameters, the access key and the
// signature (computed here on its own), refuses a nonce used before.
class AliSms {
 public:
  AliSms(std::string key_id, std::string secret);
  ~AliSms();
  std::string endpoint() const;  // "http://127.0.0.1:port"
  // The reply to a request that passed the checks; default {"Code":"OK",...}.
  void SetReply(int status, std::string body);
  // The parameters of every request that passed the checks.
  std::vector<std::map<std::string, std::string>> accepted() const;
  int refused() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::unique_ptr<base::http::Server> srv_;
};

// The Luosimao endpoint POST /v1/send.json: basic authentication "api:key-<key>" and the
// multipart fields "mobile" and "message".
class LsmSms {
 public:
  explicit LsmSms(std::string userinfo);  // "api:key-..."
  ~LsmSms();
  std::string endpoint() const;
  void SetReply(int status, std::string body);
  struct Message {
    std::string mobile, message, content_type;
  };
  std::vector<Message> accepted() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::unique_ptr<base::http::Server> srv_;
};

// The six digits after "验证码：" in an SMS text, or empty.
std::string CodeIn(const std::string& message);

}  // namespace fakes
