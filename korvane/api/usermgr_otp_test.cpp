// One-time codes end to end: sent through the fakes of the SMS services and the mail server,
// checked and consumed by the code check and the code logins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>

#include "basilo/role.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/usermgr_testing.h"
#include "korvane/testing.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/sms.h"
#include "tests/fakes/smtp.h"
#include "usermgr/otp.h"
#include "usermgr/outside/delivery.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::kCustomer;
using korvane::testing::Form;

class Codes : public korvane::testing::UserMgrTest {
 protected:
  void SetUp() override {
    tpl_ = std::filesystem::temp_directory_path() / ("korvane-otp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tpl_);
    std::ofstream(tpl_ / "email.default") << "Your code (%s)\n<p>code: %s</p>";
    UserMgrTest::SetUp();
  }
  void TearDown() override {
    usermgr::outside::detail::SetDeliveryTimeout(std::chrono::seconds(30));
    usermgr::detail::SetClockAhead({});
    std::filesystem::remove_all(tpl_);
  }
  virtual std::string DevAuth() const { return "devcode-1"; }
  std::string Yaml() const override {
    return "user_mgr:\n  dev_auth: \"" + DevAuth() + "\"\n  template_dir: " + tpl_.string() +
           "\n  email: {server: \"" + smtp_.addr("127.0.0.1") +
           "\", user: sender@example.com, pass: secret}\n  sms_cfg:\n    morvantide:\n"
           "      - {provider: ali, apikey: LTAIkey, secret: wrong, signature: s, template: T1, endpoint: \"" +
           ali_.endpoint() + "\"}\n      - {provider: lsm, apikey: \"api:key-abc\", signature: 监测网, endpoint: \"" +
           lsm_.endpoint() + "\"}\n    broken:\n      - {provider: lsm, apikey: \"api:key-bad\", signature: x, endpoint: \"" +
           lsm_.endpoint() + "\"}\n    allbad:\n"
           "      - {provider: ali, apikey: LTAIkey, secret: wrong, signature: s, template: T1, endpoint: \"" +
           ali_.endpoint() + "\"}\n      - {provider: lsm, apikey: \"api:key-bad\", signature: x, endpoint: \"" +
           lsm_.endpoint() + "\"}\n    silent:\n      - {provider: ali, apikey: LTAIkey, secret: s3cret, signature: s, "
           "template: T1, endpoint: \"http://" + silent_.Addr() + "\"}\n    quick:\n"
           "      - {provider: lsm, apikey: \"api:key-abc\", signature: q, endpoint: \"" + lsm_.endpoint() + "\"}\n";
  }

  std::string SendSms(const std::string& mobile) {
    auto r = hub_->Post("/api/sendotp", Form({{"mobile", mobile}}));
    EXPECT_EQ(r.code(), 200) << r.body;
    auto got = lsm_.accepted();
    return got.empty() ? "" : fakes::CodeIn(got.back().message);
  }
  std::string SendMail(const std::string& email) {
    auto r = hub_->Post("/api/sendotp", Form({{"email", email}}));
    EXPECT_EQ(r.code(), 200) << r.body;
    std::smatch m;
    auto s = smtp_.sessions();
    if (s.empty() || !std::regex_search(s.back().data, m, std::regex(R"(<p>code: (\d{6})</p>)"))) return "";
    return m[1].str();
  }
  // Moves the code store's clock on by d.
  void Later(std::chrono::seconds d) {
    ahead_ += d;
    usermgr::detail::SetClockAhead(ahead_);
  }
  // The messages the Luosimao fake accepted for each number.
  std::map<std::string, int> MessagesPerNumber() const {
    std::map<std::string, int> n;
    for (const auto& m : lsm_.accepted()) ++n[m.mobile];
    return n;
  }
  korvane::testing::Response LoginSms(const std::string& mobile, const std::string& otp) {
    return hub_->Post("/api/login/sms", Form({{"mobile", mobile}, {"otp", otp}}));
  }

  fakes::AliSms ali_{"LTAIkey", "s3cret"};
  fakes::LsmSms lsm_{"api:key-abc"};
  fakes::SmtpServer smtp_;
  fakes::SilentPeer silent_;
  std::filesystem::path tpl_;
  std::chrono::seconds ahead_{0};
};

TEST_F(Codes, SmsCodeLogsInOnceAndThrottlesSends) {
  CreateAccount({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string code = SendSms("13800138000");  // the first provider fails, the second delivers
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(ali_.refused(), 1);
  auto again = hub_->Post("/api/sendotp", Form({{"mobile", "13800138000"}}));
  EXPECT_EQ(again.code(), 429);
  EXPECT_EQ(again.mesg(), "请求过于频繁");
  EXPECT_EQ(lsm_.accepted().size(), 1u);

  EXPECT_EQ(LoginSms("13800138000", code == "000000" ? "000001" : "000000").code(), 403);
  auto ok = LoginSms("13800138000", code);
  ASSERT_EQ(ok.code(), 200) << ok.body;
  EXPECT_EQ(ok.data()["login"], "13800138000");
  EXPECT_FALSE(ok.data()["token"].get<std::string>().empty());
  auto twice = LoginSms("13800138000", code);
  EXPECT_EQ(twice.code(), 403);
  EXPECT_EQ(twice.mesg(), "验证码错误");
  EXPECT_EQ(SendSms("13800138000").size(), 6u);  // the login lifted the throttle
}

TEST_F(Codes, SendRefusals) {
  struct Case {
    base::http::Values form;
    int code;
    std::string mesg;
  } cases[] = {
      {Form({{"mobile", "13900000000"}, {"signkey", "broken"}}), 502, "LsmSmsProvider: send failed (code -10): 验证信息失败"},
      // Every provider failing: the last one's text.
      {Form({{"mobile", "13900000000"}, {"signkey", "allbad"}}), 502, "LsmSmsProvider: send failed (code -10): 验证信息失败"},
      {Form({{"mobile", "13900000000"}, {"signkey", "none"}}), 503, "短信签名未配置"},
      {Form({}), 400, "missing 'mobile' or 'email'"},
  };
  for (const auto& c : cases) {
    auto r = hub_->Post("/api/sendotp", c.form);
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.mesg(), c.mesg);
  }
  EXPECT_EQ(ali_.refused(), 1);  // the first provider of "allbad" was tried
  EXPECT_EQ(hub_->Get("/api/sendotp?mobile=13900000000").code(), 503);  // the GET form: the empty key
  EXPECT_EQ(SendSms("13900000000").size(), 6u);  // a failed send left no mark
}

// Five wrong checks end the code and hold back the account's sends until the code's time is up;
// the first send taken after that delivers a code whose right check passes.
TEST_F(Codes, FiveFailedChecksEndTheCode) {
  const std::string code = SendSms("13700000000");
  const std::string wrong = code == "999999" ? "999998" : "999999";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=13700000000&code=" + wrong).code(), 403);
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=13700000000&code=" + code).code(), 403);
  Later(std::chrono::seconds(290));
  EXPECT_EQ(hub_->Post("/api/sendotp", Form({{"mobile", "13700000000"}})).code(), 429);
  Later(std::chrono::seconds(11));
  const std::string next = SendSms("13700000000");
  ASSERT_EQ(next.size(), 6u);
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=13700000000&code=" + next).code(), 200);
  EXPECT_EQ(lsm_.accepted().size(), 2u);
}

// Every text that the tables take for the account, and every spelling of its number, spends
// the account's five checks and waits for its mark; at whichever endpoint it is presented.
TEST_F(Codes, SpellingsOfAnAccountShareItsChecksAndItsMark) {
  CreateAccount({"login", "15000000000", "name", "Zia", "passwd", "Secret12"});
  CreateAccount({"login", "zia@example.com", "name", "Zia", "passwd", "Secret12"});
  const std::string sms = SendSms("15000000000");
  const std::string mail = SendMail("zia@example.com");
  ASSERT_EQ(sms.size(), 6u);
  ASSERT_EQ(mail.size(), 6u);
  auto wrong = [](const std::string& c) { return c == "999999" ? std::string("999998") : std::string("999999"); };
  struct Check {
    std::string path, field, account;
  };
  const Check sms_checks[] = {
      {"/api/login/sms", "mobile", "１５０００００００００"},
      {"/api/vrfyotp", "mobile", "150\u200B00000000"},
      {"/api/setpass", "mobile", "15000000000\u00A0"},
      {"/api/register", "mobile", "15000000000\u3000"},
      {"/api/vrfyotp", "mobile", "+8615000000000"},
  };
  const Check mail_checks[] = {
      {"/api/login/email", "email", "ZIA@example.com"},
      {"/api/vrfyotp", "email", "zía@example.com"},
      {"/api/setpass", "email", "zia@example.com\u00A0"},
      {"/api/register", "email", "zia@example.com\u3000"},
      {"/api/login/email", "email", "zi\u200Ba@example.com"},
  };
  for (const auto& [checks, code] : {std::pair{&sms_checks, sms}, std::pair{&mail_checks, mail}}) {
    for (const Check& c : *checks) {
      auto form = Form({{c.field, c.account}, {"otp", wrong(code)}, {"code", wrong(code)}, {"pass", "Secret34"}});
      auto r = c.path == "/api/vrfyotp" ? hub_->Get(c.path + "?" + form.Encode()) : hub_->Post(c.path, form);
      EXPECT_EQ(r.code(), 403) << c.path << " " << c.account << ": " << r.body;
    }
  }
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=15000000000&code=" + sms).code(), 403);  // five checks spent
  EXPECT_EQ(hub_->Get("/api/vrfyotp?email=zia@example.com&code=" + mail).code(), 403);

  const size_t messages = lsm_.accepted().size(), mails = smtp_.sessions().size();
  for (const char* mobile : {"15000000000", "１５０００００００００", "150\u200B00000000", "15000000000\u00A0",
                             "15000000000\u3000", "+8615000000000", "008615000000000", "+86 150-0000-0000",
                             "tel:150-0000-0000", "TEL:+86 (150) 0000 0000", "150.0000.0000", "150/0000/0000",
                             "[150]00000000", "150\u20100000\u20130000", "150\u221200000000", "150\u00AD0000\u180E0000"}) {
    auto r = hub_->Post("/api/sendotp", Form({{"mobile", mobile}}));
    EXPECT_EQ(r.code(), 429) << mobile << ": " << r.body;
  }
  for (const char* email : {"ZIA@example.com", "zía@example.com", "zia@example.com\u00A0", "zi\u200Ba@example.com",
                            "ｚｉａ@example.com"}) {
    auto r = hub_->Post("/api/sendotp", Form({{"email", email}}));
    EXPECT_EQ(r.code(), 429) << email << ": " << r.body;
  }
  EXPECT_EQ(lsm_.accepted().size(), messages);
  EXPECT_EQ(smtp_.sessions().size(), mails);
}

// A text that folds to nothing names no account: it is neither sent to nor throttled under a
// key that every such text would share.
// A list of numbers is refused too: a provider sends to each, none of them throttled by the list.
TEST_F(Codes, TextsThatNameNoAccountAreRefused) {
  for (const auto& [field, text] : {std::pair{"mobile", " "}, std::pair{"mobile", "\u200B"}, std::pair{"email", "\u00A0"},
                                    std::pair{"mobile", "13800138000,13800138000"}, std::pair{"mobile", "13800138000,1"}}) {
    auto r = hub_->Post("/api/sendotp", Form({{field, text}}));
    EXPECT_EQ(r.code(), 400) << field << "=" << text << ": " << r.body;
    EXPECT_EQ(r.mesg(), std::string("invalid '") + field + "'");
  }
  EXPECT_TRUE(lsm_.accepted().empty());
}

// A flood of sends to other addresses costs a victim neither its code nor its throttle: the
// code the cache evicted is checked through its mark, which holds back sends meanwhile.
TEST_F(Codes, SendsToOtherAddressesLeaveAFreshCodeUsable) {
  const std::string code = SendSms("15100000000");
  ASSERT_EQ(code.size(), 6u);
  for (int i = 0; i < 1500; ++i) {
    auto r = hub_->Post("/api/sendotp", Form({{"mobile", std::to_string(15200000000LL + i)}, {"signkey", "quick"}}));
    ASSERT_EQ(r.code(), 200) << i << ": " << r.body;
  }
  usermgr::detail::CodeCache().Evict();  // the pass that runs every 1.5 s; the victim's is the oldest
  EXPECT_EQ(hub_->Post("/api/sendotp", Form({{"mobile", "15100000000"}})).code(), 429);
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=15100000000&code=" + code).code(), 200);
  EXPECT_EQ(SendSms("15100000000").size(), 6u);  // the check lifted the throttle
}

// Sends rotating over more numbers than the code cache holds: each number gets one message in
// 300 seconds, however often the rotation comes back to it.
TEST_F(Codes, SendsRotatingOverManyNumbersDeliverOneMessageEachIn300Seconds) {
  const int kNumbers = 1500;
  auto pass = [&] {
    std::map<int, int> answers;
    for (int i = 0; i < kNumbers; ++i)
      ++answers[hub_->Post("/api/sendotp", Form({{"mobile", std::to_string(15400000000LL + i)}, {"signkey", "quick"}}))
                    .code()];
    usermgr::detail::CodeCache().Evict();
    return answers;
  };
  EXPECT_EQ(pass(), (std::map<int, int>{{200, kNumbers}}));
  EXPECT_EQ(pass(), (std::map<int, int>{{429, kNumbers}}));
  Later(std::chrono::seconds(200));
  EXPECT_EQ(pass(), (std::map<int, int>{{429, kNumbers}}));
  auto once = MessagesPerNumber();
  EXPECT_EQ(once.size(), size_t(kNumbers));
  for (const auto& [number, n] : once) ASSERT_EQ(n, 1) << number;
  Later(std::chrono::seconds(101));
  EXPECT_EQ(pass(), (std::map<int, int>{{200, kNumbers}}));
  for (const auto& [number, n] : MessagesPerNumber()) ASSERT_EQ(n, 2) << number;
}

// The five checks are the account's: spent on its number, they hold back sends to its e-mail
// address too, until the code they counted has ended; the address's next code then passes.
TEST_F(Codes, ASecondIdentityOfTheAccountHasNoChecksLeft) {
  CreateAccount({"login", "15500000000", "name", "Fay", "passwd", "Secret12", "email", "fay@example.com"});
  const std::string sms = SendSms("15500000000");
  ASSERT_EQ(sms.size(), 6u);
  const std::string wrong = sms == "999999" ? "999998" : "999999";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoginSms("15500000000", wrong).code(), 403);
  auto refused = hub_->Post("/api/sendotp", Form({{"email", "fay@example.com"}}));
  EXPECT_EQ(refused.code(), 429);
  EXPECT_EQ(refused.mesg(), "请求过于频繁");
  EXPECT_TRUE(smtp_.sessions().empty());
  Later(std::chrono::seconds(301));
  const std::string mail = SendMail("fay@example.com");
  ASSERT_EQ(mail.size(), 6u);
  auto r = hub_->Post("/api/login/email", Form({{"email", "fay@example.com"}, {"otp", mail}}));
  EXPECT_EQ(r.code(), 200) << r.body;
}

// A mobile or e-mail text longer than an identity names no account, however heavily it
// weighs: a send answers as for a text that folds to nothing, the checks refuse it, nothing is
// sent or kept, and no text is too long for an answer.
TEST_F(Codes, TextsLongerThanAnIdentityAreRefused) {
  for (size_t size : {size_t(1) << 20, size_t(3) << 20}) {
    std::string text;
    while (text.size() + 3 <= size) text += "\uFDFA";
    for (const char* field : {"mobile", "email"}) {
      auto r = hub_->Post("/api/sendotp", Form({{field, text}}));
      EXPECT_EQ(r.code(), 400) << field << " " << size << ": " << r.body.substr(0, 300);
      EXPECT_EQ(r.mesg(), std::string("invalid '") + field + "'");
      for (const char* path : {"/api/setpass", "/api/register"}) {
        auto c = hub_->Post(path, Form({{field, text}, {"otp", "123456"}, {"pass", "Secret34"}}));
        EXPECT_EQ(c.code(), 403) << path << " " << field << " " << size << ": " << c.body.substr(0, 300);
      }
      const std::string login = std::string(field) == "mobile" ? "/api/login/sms" : "/api/login/email";
      auto l = hub_->Post(login, Form({{field, text}, {"otp", "123456"}}));
      EXPECT_EQ(l.code(), 404) << login << " " << size << ": " << l.body.substr(0, 300);
    }
  }
  EXPECT_TRUE(lsm_.accepted().empty());
  EXPECT_TRUE(smtp_.sessions().empty());
  EXPECT_EQ(usermgr::detail::CodeCache().Len(), 0u);
  EXPECT_EQ(usermgr::detail::SendMarks().Len(), 0u);
}

TEST_F(Codes, SimultaneousSendsDeliverOneCode) {
  std::vector<std::future<int>> sends;
  for (int i = 0; i < 20; ++i)
    sends.push_back(std::async(std::launch::async,
                               [&]() -> int { return hub_->Post("/api/sendotp", Form({{"mobile", "13700000001"}})).code(); }));
  std::map<int, int> codes;
  for (auto& f : sends) ++codes[f.get()];
  EXPECT_EQ(codes, (std::map<int, int>{{200, 1}, {429, 19}}));
  EXPECT_EQ(lsm_.accepted().size(), 1u);
  EXPECT_EQ(ali_.refused(), 1);  // the first provider was tried once
}

TEST_F(Codes, ParallelWrongGuessesEndTheCodesOfBothChannels) {
  const std::string sms = SendSms("13700000002");
  const std::string email = SendMail("eve@example.com");
  ASSERT_EQ(email.size(), 6u);
  auto other = [](const std::string& c) { return c == "999999" ? std::string("999998") : std::string("999999"); };
  std::vector<std::future<int>> guesses;
  for (int i = 0; i < 5; ++i) {
    guesses.push_back(std::async(std::launch::async, [&]() -> int {
      return hub_->Get("/api/vrfyotp?mobile=13700000002&code=" + other(sms)).code();
    }));
    guesses.push_back(std::async(std::launch::async, [&]() -> int {
      return hub_->Get("/api/vrfyotp?email=eve@example.com&code=" + other(email)).code();
    }));
  }
  for (auto& g : guesses) EXPECT_EQ(g.get(), 403);
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=13700000002&code=" + sms).code(), 403);
  EXPECT_EQ(hub_->Get("/api/vrfyotp?email=eve@example.com&code=" + email).code(), 403);
  EXPECT_EQ(hub_->Post("/api/sendotp", Form({{"mobile", "13700000002"}})).code(), 429);  // the mark stays
}

TEST_F(Codes, ASilentSmsServiceFailsTheSendAtTheTimeOut) {
  usermgr::outside::detail::SetDeliveryTimeout(std::chrono::milliseconds(300));
  auto send = std::async(std::launch::async, [&] {
    return hub_->Post("/api/sendotp", Form({{"mobile", "13200000000"}, {"signkey", "silent"}}));
  });
  // Long before the silent service hangs up by itself (10 s).
  ASSERT_EQ(send.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = send.get();
  EXPECT_EQ(r.code(), 502);
  EXPECT_EQ(r.mesg().rfind("AliSmsProvider: send request failed: ", 0), 0u) << r.mesg();
  EXPECT_EQ(silent_.Accepted(), 1u);
  EXPECT_EQ(SendSms("13200000000").size(), 6u);  // the mark was given back with the request
}

TEST_F(Codes, ConcurrentUsesOfOneCodeSucceedOnce) {
  CreateAccount({"login", "13600000000", "name", "Bo", "passwd", "Secret12"});
  const std::string code = SendSms("13600000000");
  auto a = std::async(std::launch::async, [&] { return LoginSms("13600000000", code).code(); });
  auto b = std::async(std::launch::async, [&] { return hub_->Get("/api/vrfyotp?mobile=13600000000&code=" + code).code(); });
  int ra = a.get(), rb = b.get();
  EXPECT_EQ((ra == 200) + (rb == 200), 1) << ra << " " << rb;
}

TEST_F(Codes, DeveloperCode) {
  CreateAccount({"login", "13500000000", "name", "Dev", "passwd", "Secret12", "role", uint64_t(basilo::RoleDeveloper)});
  CreateAccount({"login", "13500000001", "name", "Cus", "passwd", "Secret12", "role", kCustomer});
  EXPECT_EQ(LoginSms("13500000000", "devcode-1").code(), 200);
  EXPECT_EQ(LoginSms("13500000000", "devcode-2").code(), 403);
  EXPECT_EQ(LoginSms("13500000001", "devcode-1").code(), 403);
  EXPECT_EQ(LoginSms("13599999999", "devcode-1").code(), 404);
}

// A disabled account logs in by neither code, the developer code included; the code stays unspent.
TEST_F(Codes, ADisabledAccountIsRefusedOnBothCodeLogins) {
  CreateAccount(
      {"login", "13300000000", "name", "Dee", "passwd", "Secret12", "status", 1, "role", uint64_t(basilo::RoleDeveloper)});
  CreateAccount({"login", "dee@example.com", "name", "Dee", "passwd", "Secret12", "status", 1});
  const std::string sms = SendSms("13300000000");
  const std::string mail = SendMail("dee@example.com");
  ASSERT_EQ(mail.size(), 6u);
  struct Case {
    std::string path, field, account, otp;
  } cases[] = {
      {"/api/login/sms", "mobile", "13300000000", sms},
      {"/api/login/sms", "mobile", "13300000000", "devcode-1"},
      {"/api/login/email", "email", "dee@example.com", mail},
  };
  for (const Case& c : cases) {
    auto r = hub_->Post(c.path, Form({{c.field, c.account}, {"otp", c.otp}}));
    EXPECT_EQ(r.code(), 403) << c.path << " " << c.otp << ": " << r.body;
    EXPECT_EQ(r.mesg(), "用户'" + c.account + "'已被禁用") << c.path;
  }
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=13300000000&code=" + sms).code(), 200);
}

// Without a developer code configured, the developer role needs a real code like anyone.
class NoDeveloperCode : public Codes {
 protected:
  std::string DevAuth() const override { return ""; }
};

TEST_F(NoDeveloperCode, TheDeveloperRoleNeedsARealCode) {
  CreateAccount({"login", "13500000000", "name", "Dev", "passwd", "Secret12", "role", uint64_t(basilo::RoleDeveloper)});
  EXPECT_EQ(LoginSms("13500000000", "devcode-1").code(), 403);
  EXPECT_EQ(LoginSms("13500000000", "").code(), 400);
  EXPECT_EQ(hub_->Post("/api/login/sms", Form({{"mobile", "13500000000"}})).code(), 400);
  EXPECT_EQ(LoginSms("13500000000", SendSms("13500000000")).code(), 200);
}

// The number is trimmed for the throttle and the stored code as the check trims it; the code is
// taken as given, and the message goes to the number as given.
TEST_F(Codes, BlanksAroundTheNumberAndTheCode) {
  const std::string code = SendSms(" 13400000000 ");
  EXPECT_EQ(lsm_.accepted().back().mobile, " 13400000000 ");
  for (const char* same : {"13400000000", "13400000000 ", "\t13400000000"})
    EXPECT_EQ(hub_->Post("/api/sendotp", Form({{"mobile", same}})).code(), 429) << same;
  EXPECT_EQ(lsm_.accepted().size(), 1u);
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=13400000000&code=%20" + code).code(), 403);
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=13400000000&code=" + code).code(), 200);
}

// A client's text is never looked up as another kind of entry: an "account" that spells a code
// key is an account like any other, and the code it names is untouched.
TEST_F(Codes, AccountsThatSpellCodeKeysAreAccounts) {
  const std::string code = SendSms("13300000009");
  ASSERT_EQ(code.size(), 6u);
  for (const char* field : {"email", "mobile"}) {
    for (const std::string& text : {"sms:" + code, "email:" + code, "openid:" + code}) {
      auto r = hub_->Post("/api/sendotp", Form({{field, text}}));
      EXPECT_EQ(r.code(), 200) << field << "=" << text << ": " << r.body;
    }
  }
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=sms:" + code + "&code=" + code).code(), 403);
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=13300000009&code=" + code).code(), 200);
}

// A code proves only the text it was sent to: an address that the account tables fold onto an
// account's own (an accent, a letter's width) names no account at the code login or the
// password setting, which changes nothing; the account's own address passes in any ASCII case.
TEST_F(Codes, ACodeProvesOnlyTheAddressItWasSentTo) {
  CreateAccount({"login", "vic@gmail.com", "name", "Vic", "passwd", "Secret12"});
  CreateAccount({"login", "13200000001", "name", "Wu", "passwd", "Secret12", "email", "wu@example.com"});
  for (const char* lookalike : {"vic@gmäil.com", "ｖｉｃ@gmail.com", "vic@gmail.cöm"}) {
    Later(std::chrono::seconds(301));
    std::string code = SendMail(lookalike);
    ASSERT_EQ(code.size(), 6u) << lookalike;
    auto login = hub_->Post("/api/login/email", Form({{"email", lookalike}, {"otp", code}}));
    EXPECT_EQ(login.code(), 404) << lookalike << ": " << login.body;
    EXPECT_FALSE(login.data().contains("token")) << lookalike;
    Later(std::chrono::seconds(301));
    code = SendMail(lookalike);
    auto setpass = hub_->Post("/api/setpass", Form({{"email", lookalike}, {"otp", code}, {"pass", "Taken345"}}));
    EXPECT_NE(setpass.code(), 200) << lookalike << ": " << setpass.body;
  }
  EXPECT_EQ(Login("vic@gmail.com", "Secret12").code(), 200);
  EXPECT_EQ(Login("vic@gmail.com", "Taken345").code(), 403);

  struct Case {
    const char* text;
    const char* login;  // the account's login, as the reply names the text used
  } own[] = {{"vic@gmail.com", "vic@gmail.com"}, {"Vic@GMail.COM", "Vic@GMail.COM"}, {"wu@example.com", "wu@example.com"},
             {"WU@Example.com", "WU@Example.com"}};
  for (const Case& c : own) {
    Later(std::chrono::seconds(301));
    auto login = hub_->Post("/api/login/email", Form({{"email", c.text}, {"otp", SendMail(c.text)}}));
    ASSERT_EQ(login.code(), 200) << c.text << ": " << login.body;
    EXPECT_EQ(login.data()["login"], c.login);
  }
  Later(std::chrono::seconds(301));
  auto reset = hub_->Post("/api/setpass", Form({{"email", "VIC@gmail.com"}, {"otp", SendMail("VIC@gmail.com")}, {"pass", "Mine4567"}}));
  EXPECT_EQ(reset.code(), 200) << reset.body;
  EXPECT_EQ(Login("vic@gmail.com", "Mine4567").code(), 200);
}

TEST_F(Codes, EmailCodeThroughTheTemplate) {
  CreateAccount({"login", "ann@example.com", "name", "Ann", "passwd", "Secret12"});
  auto r = hub_->Post("/api/sendotp", Form({{"email", "ann@example.com"}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  auto s = smtp_.sessions();
  ASSERT_EQ(s.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s[0].data, m, std::regex(R"(Subject: Your code \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)\r\n)")))
      << s[0].data;
  ASSERT_TRUE(std::regex_search(s[0].data, m, std::regex(R"(\r\n\r\n\r\n<p>code: (\d{6})</p>)"))) << s[0].data;
  const std::string code = m[1].str();
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=ann@example.com&code=" + code).code(), 403);  // other channel
  auto login = hub_->Post("/api/login/email", Form({{"email", "ann@example.com"}, {"otp", code}}));
  ASSERT_EQ(login.code(), 200) << login.body;
  EXPECT_EQ(login.data()["login"], "ann@example.com");
  EXPECT_EQ(hub_->Get("/api/vrfyotp?email=ann@example.com&code=" + code).code(), 403);
}

}  // namespace
