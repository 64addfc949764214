/*
 * Fakes of two SMS sending APIs on free loopback ports, each a bare HTTP server whose handler
 * shares a State with the object through a shared_ptr. AliSms checks, in order, the fixed
 * parameters, the timestamp format, the access key, the HMAC-SHA1 signature rebuilt here and a
 * single-use nonce. LsmSms checks Basic authentication and a multipart form. Both record what they
 * accept under their mutex and send the reply set by SetReply.
 */
#include "tests/fakes/sms.h"

#include <curl/curl.h>
#include <openssl/hmac.h>

#include <regex>
#include <set>
#include <stdexcept>

#include "base/b64.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace fakes {
namespace {

// Port 0 picks a free port; a failure throws, so a returned server is serving.
std::unique_ptr<base::http::Server> start(base::http::HandlerFunc f) {
  auto s = std::make_unique<base::http::Server>(base::http::MakeHandler(std::move(f)));
  if (auto e = s->Listen("127.0.0.1:0")) throw std::runtime_error(e->Error());
  if (auto e = s->Start()) throw std::runtime_error(e->Error());
  return s;
}

void reply(base::http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// curl's escaping is RFC 3986 (unreserved characters kept): an encoder other than the client's.
std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// The query is every parameter but Signature, in std::map order, escaped and joined as k=v with &.
// The string to sign is "POST&%2F&" plus that query escaped again, keyed with the secret plus "&":
// {A:1,B:2} gives "POST&%2F&A%3D1%26B%3D2".
std::string signature(const std::map<std::string, std::string>& p, const std::string& secret) {
  std::string q;
  for (const auto& [k, v] : p) {
    if (k == "Signature") continue;
    q += (q.empty() ? "" : "&") + escape(k) + "=" + escape(v);
  }
  std::string sts = "POST&%2F&" + escape(q), key = secret + "&";
  // 20 bytes is the size of a SHA-1 digest.
  unsigned char mac[20];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(sts.data()),
       sts.size(), mac, &n);
  return base::b64::StdEncode(std::string_view(reinterpret_cast<char*>(mac), n));
}

}  // namespace

struct AliSms::State {
  std::string key_id, secret;
  std::mutex mu;
  int status = 200;
  std::string body = R"({"Message":"OK","RequestId":"F655A8D5-B967-440B-8683-DAD6FF8DE990","Code":"OK","BizId":"900619746936498440^0"})";
  std::vector<std::map<std::string, std::string>> accepted;
  std::set<std::string> nonces;
  int refused = 0;
};

AliSms::AliSms(std::string key_id, std::string secret) : st_(std::make_shared<State>()) {
  st_->key_id = std::move(key_id);
  st_->secret = std::move(secret);
  auto st = st_;
  srv_ = start([st](base::http::ResponseWriter& w, base::http::Request& r) {
    // Every refusal through here is HTTP 400 and raises refused.
    auto refuse = [&](const std::string& code, const std::string& msg) {
      std::lock_guard lk(st->mu);
      ++st->refused;
      reply(w, 400, R"({"RequestId":"x","Code":")" + code + R"(","Message":")" + msg + R"("})");
    };
    if (r.method != "POST" || r.ParseForm()) return refuse("InvalidRequest", "bad request");
    std::map<std::string, std::string> p;
    // Keeps one value per form key, the one Get returns.
    for (const auto& [k, v] : r.form) p[k] = r.form.Get(k);
    static const std::map<std::string, std::string> fixed = {
        {"Action", "SendSms"},         {"Version", "2017-05-25"},    {"RegionId", "cn-hangzhou"},
        {"Format", "JSON"},            {"SignatureMethod", "HMAC-SHA1"}, {"SignatureVersion", "1.0"}};
    // operator[] inserts an absent key as empty, which fails the comparison, so an absent
    // parameter is refused like a wrong one.
    for (const auto& [k, v] : fixed)
      if (p[k] != v) return refuse("InvalidParameter", k);
    static const std::regex ts(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    if (!std::regex_match(p["Timestamp"], ts)) return refuse("InvalidTimeStamp.Format", "Timestamp");
    if (p["AccessKeyId"] != st->key_id) return refuse("InvalidAccessKeyId.NotFound", "Specified access key is not found.");
    // The nonce is checked only after the signature, so a request with a bad signature does not
    // use up a nonce.
    if (p["Signature"] != signature(p, st->secret))
      return refuse("SignatureDoesNotMatch", "Specified signature is not matched with our calculation.");
    std::lock_guard lk(st->mu);
    // Refused inline because the lock is already held and refuse would take it again; an empty
    // nonce is refused like a repeated one.
    if (p["SignatureNonce"].empty() || !st->nonces.insert(p["SignatureNonce"]).second) {
      ++st->refused;
      return reply(w, 400, R"({"Code":"SignatureNonceUsed","Message":"Specified signature nonce was used already."})");
    }
    st->accepted.push_back(p);
    reply(w, st->status, st->body);
  });
}
// The handler's copy of st keeps State alive for requests still running.
AliSms::~AliSms() { srv_->Shutdown(); }
std::string AliSms::endpoint() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
void AliSms::SetReply(int status, std::string body) {
  std::lock_guard lk(st_->mu);
  st_->status = status;
  st_->body = std::move(body);
}
std::vector<std::map<std::string, std::string>> AliSms::accepted() const {
  std::lock_guard lk(st_->mu);
  return st_->accepted;
}
int AliSms::refused() const {
  std::lock_guard lk(st_->mu);
  return st_->refused;
}

struct LsmSms::State {
  std::string userinfo;
  std::mutex mu;
  int status = 200;
  std::string body = R"({"error":0,"msg":"ok"})";
  std::vector<Message> accepted;
};

LsmSms::LsmSms(std::string userinfo) : st_(std::make_shared<State>()) {
  st_->userinfo = std::move(userinfo);
  auto st = st_;
  srv_ = start([st](base::http::ResponseWriter& w, base::http::Request& r) {
    // Past this point refusals are HTTP 200 with a negative error in the body; only an unknown
    // method or path gets 404.
    if (r.method != "POST" || r.url.path != "/v1/send.json") return reply(w, 404, "{}");
    if (r.header.Get("Authorization") != "Basic " + base::b64::StdEncode(st->userinfo))
      return reply(w, 200, R"({"error":-10,"msg":"auth failed"})");
    // 1 << 20 bytes is the memory limit handed to the multipart parser.
    if (r.ParseMultipartForm(1 << 20)) return reply(w, 200, R"({"error":-30,"msg":"bad form"})");
    Message m{r.PostFormValue("mobile"), r.PostFormValue("message"), r.header.Get("Content-Type")};
    if (m.mobile.empty()) return reply(w, 200, R"({"error":-40,"msg":"bad mobile"})");
    if (m.message.empty()) return reply(w, 200, R"({"error":-30,"msg":"empty message"})");
    // Only requests that pass every check are recorded and get the reply set by SetReply.
    std::lock_guard lk(st->mu);
    st->accepted.push_back(m);
    reply(w, st->status, st->body);
  });
}
LsmSms::~LsmSms() { srv_->Shutdown(); }
std::string LsmSms::endpoint() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
void LsmSms::SetReply(int status, std::string body) {
  std::lock_guard lk(st_->mu);
  st_->status = status;
  st_->body = std::move(body);
}
std::vector<LsmSms::Message> LsmSms::accepted() const {
  std::lock_guard lk(st_->mu);
  return st_->accepted;
}

// Returns the six digits after the fixed prefix in the pattern, or an empty string when the
// message has none.
std::string CodeIn(const std::string& message) {
  static const std::regex re("验证码：([0-9]{6})");
  std::smatch m;
  return std::regex_search(message, m, re) ? m[1].str() : "";
}

}  // namespace fakes
