// POST /api/sendotp (GET for older clients): a one-time code by SMS or e-mail.
#include <chrono>
#include <ctime>

#include "base/ascii.h"
#include "base/format.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "scribo/scribo.h"
#include "usermgr/internal.h"
#include "usermgr/otp.h"
#include "usermgr/outside/delivery.h"
#include "usermgr/outside/smtp.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// One logger for the whole file, built on the first call. The function-local static is initialised
// only once, even under concurrent first calls.
const scribo::Logger& log() {
  static const scribo::Logger l = scribo::NewLogger({scribo::WithBaseName("usermgr")});
  return l;
}

restiva::ReplyPtr sendSmsCode(const std::string& mobile, const std::string& signkey) {
  const auto& sms = Settings().sms;
  // signkey picks the provider list from the SMS settings. An unknown key or an empty list answers
  // 503 before the number is looked at.
  auto it = sms.find(signkey);
  if (it == sms.end() || it->second.empty()) return restiva::Refuse(503, "短信签名未配置");
  // Taken before the providers are called, so one send at a time passes; given back when none
  // delivered. The account is the number as the check will take it; the message goes to the
  // number as given.
  // A provider takes a comma-separated list as several numbers, each of which would escape the
  // throttle that the list's own text holds.
  if (mobile.find(',') != std::string::npos) return restiva::Refuse(400, "invalid 'mobile'");
  detail::SendMark mark("sms", std::string(base::TrimASCIISpace(mobile)));
  if (!mark.named()) return restiva::Refuse(400, "invalid 'mobile'");
  if (!mark.taken()) return restiva::Refuse(429, "请求过于频繁");
  // A fresh code for each request; every provider tried in this request is handed the same code.
  const std::string code = outside::NewCode();
  std::string last;
  // Providers are tried in list order, and the first that sends stores the code and answers 200.
  // Each failure's text replaces the previous one, so when all fail the 502 carries the last
  // provider's error.
  for (const auto& p : it->second) {
    if (base::Error err = p->Send(mobile, code)) {
      last = err->Error();
      continue;
    }
    mark.Store(code);
    log()("SMS code sent", "signkey", signkey, "mobile", mobile, "provider", p->Name());
    return restiva::Refuse(200, "验证码成功发送");
  }
  return restiva::Refuse(502, last);
}

restiva::ReplyPtr sendEmailCode(const std::string& email, const std::string& lang) {
  // The template is loaded per request in the request's language. An empty subject or body, or no
  // configured server, answers 503 before the throttle mark is taken.
  auto [subject, body] = outside::loadEmailTemplate(Settings().TemplateDir, lang);
  const auto& server = Settings().Email;
  if (subject.empty() || body.empty() || !server) return restiva::Refuse(503, "邮件服务配置有误，请联系开发人员");
  detail::SendMark mark("email", std::string(base::TrimASCIISpace(email)));
  if (!mark.named()) return restiva::Refuse(400, "invalid 'email'");
  if (!mark.taken()) return restiva::Refuse(429, "请求过于频繁");
  const std::string code = outside::NewCode();
  // The subject is formatted with the text of the current send time and the body with the code.
  outside::SendEmail(*server, email,
            base::Sprintf(subject, {outside::SendTimeText(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()))}),
            base::Sprintf(body, {code}));
  // The code is kept for the later check only after the send call has returned.
  mark.Store(code);
  return restiva::Reply(200);
}

restiva::Result handleSendOTP(restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
  const std::string mobile = restiva::arg::Get<std::string>(a, "mobile");
  // The mobile number wins: when both are given, only an SMS is sent. With neither, the reply is
  // 400.
  if (!mobile.empty()) return restiva::Result(sendSmsCode(mobile, restiva::arg::Get<std::string>(a, "signkey")));
  const std::string email = restiva::arg::Get<std::string>(a, "email");
  if (!email.empty()) return restiva::Result(sendEmailCode(email, basilo::RequestLang(r)));
  return restiva::Result(restiva::Refuse(400, "missing 'mobile' or 'email'"));
}

// Only the with_signkey form declares signkey, with a default value, so a caller of that form may
// omit it.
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

void ApiSendOTP(const std::string& path, const Routers& routers) {
  // Both forms share one path. POST carries signkey under the current tags, and GET lacks it under
  // the obsolete tags.
  restiva::Register(restiva::api::New(path)->WithHandlers(sendHandler("POST", true, detail::Tags()),
                                                          sendHandler("GET", false, detail::ObsoleteTags())),
                    routers);
}

}  // namespace usermgr
