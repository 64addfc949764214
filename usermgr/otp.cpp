// Sending and checking one-time codes: /api/sendotp and /api/vrfyotp.
#include "usermgr/otp.h"

#include <chrono>
#include <ctime>

#include "base/ascii.h"
#include "base/format.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "scribo/scribo.h"
#include "usermgr/outside/delivery.h"
#include "usermgr/internal.h"
#include "usermgr/outside/smtp.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace detail {
namespace {

constexpr auto kCodeLife = std::chrono::seconds(300);
// Checks of an account's codes on one channel within their lifetime, the right one included.
constexpr int64_t kMaxChecks = 5;

// Every key is a prefix of its kind followed by the client's text, and no prefix begins
// another ("sms:", "email:", "openid:", "mark:", "tries:"): a text a client sends can only
// ever name an entry of the kind it is looked up as.
std::string codeKey(const std::string& channel, const std::string& code) { return channel + ":" + code; }
std::string markKey(const std::string& channel, const std::string& account) {
  return "mark:" + channel + ":" + account;
}
std::string checksKey(const std::string& channel, const std::string& account) {
  return "tries:" + channel + ":" + account;
}

}  // namespace

std::string HandOffKey(const std::string& key) { return "openid:" + key; }

keepo::Cache& CodeCache() {
  static const std::unique_ptr<keepo::Cache> cache = keepo::New();
  return *cache;
}

SendMark::SendMark(std::string channel, std::string account)
    : channel_(std::move(channel)), account_(std::move(account)) {
  taken_ = CodeCache().SetIfAbsent(markKey(channel_, account_), int64_t(NowMillis()), kCodeLife,
                                   keepo::Retention::Kept);
}

SendMark::~SendMark() {
  if (taken_ && !stored_) CodeCache().Del(markKey(channel_, account_));
}

void SendMark::Store(const std::string& code) {
  auto& c = CodeCache();
  // Each entry is set after the one it outlives: code, count, mark. Whenever a code is held its
  // count is too, and once the mark is gone so are both, so a new send always starts a count.
  c.Set(codeKey(channel_, code), account_, kCodeLife);
  // A count still held is kept, not reset: it guards the codes sent before.
  c.SetIfAbsent(checksKey(channel_, account_), int64_t(0), kCodeLife, keepo::Retention::Kept);
  c.Set(markKey(channel_, account_), int64_t(NowMillis()), kCodeLife, keepo::Retention::Kept);
  stored_ = true;
}

bool TakeCode(const std::string& channel, const std::string& account, const std::string& code) {
  auto& c = CodeCache();
  // Every check is counted before the code is looked at, so of a burst only the first ones are
  // evaluated. No count means no code of this account is held.
  const std::string checks = checksKey(channel, account);
  const std::optional<int64_t> n = c.Increment(checks, 1);
  if (!n || *n > kMaxChecks) return false;
  const std::string key = codeKey(channel, code);
  auto v = c.Get(key);
  const std::string* held = v ? std::any_cast<std::string>(&*v) : nullptr;
  // Del succeeds for one caller only: the one that takes the code. The count goes before the
  // mark, so no new send can start while the old count is still held.
  if (held && *held == account && c.Del(key)) {
    c.Del(checks);
    c.Del(markKey(channel, account));
    return true;
  }
  return false;
}

}  // namespace detail

namespace {

const scribo::Logger& log() {
  static const scribo::Logger l = scribo::NewLogger({scribo::WithBaseName("usermgr")});
  return l;
}

restiva::internal::ReplyPtr sendSmsCode(const std::string& mobile, const std::string& signkey) {
  const auto& sms = Settings().sms;
  auto it = sms.find(signkey);
  if (it == sms.end() || it->second.empty()) return detail::Answer(503, "短信签名未配置");
  // Taken before the providers are called, so one send at a time passes; given back when none
  // delivered. The account is the number as the check will take it; the message goes to the
  // number as given.
  detail::SendMark mark("sms", std::string(base::TrimASCIISpace(mobile)));
  if (!mark.taken()) return detail::Answer(429, "请求过于频繁");
  const std::string code = outside::NewCode();
  std::string last;
  for (const auto& p : it->second) {
    if (base::Error err = p->Send(mobile, code)) {
      last = err->Error();
      continue;
    }
    mark.Store(code);
    log()("SMS code sent", "signkey", signkey, "mobile", mobile, "provider", p->Name());
    return detail::Answer(200, "验证码成功发送");
  }
  return detail::Answer(502, last);
}

restiva::internal::ReplyPtr sendEmailCode(const std::string& email, const std::string& lang) {
  auto [subject, body] = outside::loadEmailTemplate(Settings().TemplateDir, lang);
  const auto& server = Settings().Email;
  if (subject.empty() || body.empty() || !server) return detail::Answer(503, "邮件服务配置有误，请联系开发人员");
  detail::SendMark mark("email", std::string(base::TrimASCIISpace(email)));
  if (!mark.taken()) return detail::Answer(429, "请求过于频繁");
  const std::string code = outside::NewCode();
  outside::SendEmail(*server, email,
            base::Sprintf(subject, {outside::SendTimeText(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()))}),
            base::Sprintf(body, {code}));
  mark.Store(code);
  return restiva::Reply(200);
}

restiva::Result handleSendOTP(restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
  const std::string mobile = restiva::arg::Get<std::string>(a, "mobile");
  if (!mobile.empty()) return restiva::Result(sendSmsCode(mobile, restiva::arg::Get<std::string>(a, "signkey")));
  const std::string email = restiva::arg::Get<std::string>(a, "email");
  if (!email.empty()) return restiva::Result(sendEmailCode(email, basilo::RequestLang(r)));
  return restiva::Result(detail::Answer(400, "missing 'mobile' or 'email'"));
}

restiva::Result handleVrfyOTP(restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
  detail::ProvenAccount p = detail::CheckCode(a, r, "code");
  if (p.refusal) return restiva::Result(p.refusal);
  return restiva::Result(restiva::Reply(200));
}

restiva::handler::HandlerPtr sendHandler(const char* method, bool with_signkey, const std::vector<restiva::tag::Tag>& tags) {
  auto h = restiva::handler::New(method);
  if (with_signkey) {
    h->WithParams(restiva::param::New<std::string>("mobile")->WithHelp("手机号"),
                  restiva::param::New<std::string>("email")->WithHelp("邮箱地址"),
                  restiva::param::New<std::string>("signkey")->WithDefault("morvantide")->WithHelp("短信签名标识"));
  } else {
    h->WithParams(restiva::param::New<std::string>("mobile")->WithHelp("手机号"),
                  restiva::param::New<std::string>("email")->WithHelp("邮箱地址"));
  }
  return h->WithHelp("发送验证码")
      ->WithTags(tags)
      ->WithReplySpec(restiva::Reply(429)->WithHelp("请求过于频繁"), restiva::Reply(502)->WithHelp("外部网关错误"),
                      restiva::Reply(503)->WithHelp("服务不可用（未正确配置）"),
                      restiva::Reply(200)->WithHelp("验证码成功发送"))
      ->WithActions(handleSendOTP);
}

}  // namespace

detail::ProvenAccount detail::CheckCode(const restiva::arg::Args& a, const base::http::Request& r,
                                        const std::string& code_param) {
  ProvenAccount p{"sms", std::string(base::TrimASCIISpace(restiva::arg::Get<std::string>(a, "mobile"))), nullptr};
  if (p.account.empty()) {
    p.channel = "email";
    p.account = std::string(base::TrimASCIISpace(restiva::arg::Get<std::string>(a, "email")));
    if (p.account.empty()) {
      p.refusal = Answer(400, "'mobile' or 'email' is required");
      return p;
    }
  }
  if (!TakeCode(p.channel, p.account, restiva::arg::Get<std::string>(a, code_param)))
    p.refusal = Answer(403, RequestLocalizer(r)("um:invalid_code"));
  return p;
}

void ApiSendOTP(const std::string& path, const Routers& routers) {
  restiva::Register(restiva::api::New(path)->WithHandlers(sendHandler("POST", true, detail::Tags()),
                                                          sendHandler("GET", false, detail::ObsoleteTags())),
                    routers);
}

void ApiVrfyOTP(const std::string& path, const Routers& routers) {
  restiva::Register(
      restiva::api::New(path)->WithHandlers(
          restiva::handler::New("GET")
              ->WithParams(restiva::param::New<std::string>("mobile")->WithHelp("手机号"),
                           restiva::param::New<std::string>("email")->WithHelp("邮箱地址"),
                           restiva::param::New<std::string>("code")->WithHelp("验证码")->IsRequired())
              ->WithHelp("检查验证码")
              ->WithTags(detail::Tags())
              ->WithReplySpec(restiva::Reply(403)->WithHelp("验证码错误"), restiva::Reply(200)->WithHelp("验证码正确"))
              ->WithActions(handleVrfyOTP)),
      routers);
}

}  // namespace usermgr
