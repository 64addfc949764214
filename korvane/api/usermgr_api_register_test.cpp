// Registration with a one-time code on an in-process hub, the WeChat hand-off and the avatar
// download included. Codes go out through the fake SMS service and the fake mail server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "basilo/role.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/usermgr_testing.h"
#include "korvane/testing.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/sms.h"
#include "tests/fakes/smtp.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Form;
using korvane::testing::Json;
using korvane::testing::Response;

// An image of exactly size bytes: the PNG signature, then 'x' padding.
std::string Png(size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

// The mail template is written before the base SetUp because the hub started there reads
// template_dir from Yaml(). Codes go out by SMS through the fake provider and by mail to the fake
// SMTP server.
class Registration : public korvane::testing::UserMgrTest {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at once out of each other's
    // templates.
    tpl_ = std::filesystem::temp_directory_path() / ("korvane-register-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tpl_);
    // Both %s take the code; EmailCode reads it back from after '<p>code: '.
    std::ofstream(tpl_ / "email.default") << "Your code (%s)\n<p>code: %s</p>";
    UserMgrTest::SetUp();
  }
  void TearDown() override { std::filesystem::remove_all(tpl_); }

  std::string Yaml() const override {
    // allow_private_avatar_hosts lets the hub fetch avatars from the loopback fakes used below.
    return "user_mgr:\n  allow_private_avatar_hosts: true\n  template_dir: " + tpl_.string() +
           "\n  email: {server: \"" + smtp_.addr("127.0.0.1") +
           "\", user: sender@example.com, pass: secret}\n  sms_cfg:\n    morvantide:\n"
           "      - {provider: lsm, apikey: \"api:key-abc\", signature: s, endpoint: \"" +
           lsm_.endpoint() + "\"}\n";
  }

  // Has the hub send a code to the number, then reads it out of the last message the fake provider
  // accepted. It returns empty if none came.
  std::string SmsCode(const std::string& mobile) {
    auto r = hub_->Post("/api/sendotp", Form({{"mobile", mobile}}));
    EXPECT_EQ(r.code(), 200) << r.body;
    auto got = lsm_.accepted();
    return got.empty() ? "" : fakes::CodeIn(got.back().message);
  }
  // Takes the six characters after the mark in the last mail session. It returns empty if no mail
  // came or the mark is missing.
  std::string EmailCode(const std::string& email) {
    auto r = hub_->Post("/api/sendotp", Form({{"email", email}}));
    EXPECT_EQ(r.code(), 200) << r.body;
    auto s = smtp_.sessions();
    const std::string mark = "<p>code: ";
    const size_t at = s.empty() ? std::string::npos : s.back().data.find(mark);
    return at == std::string::npos ? "" : s.back().data.substr(at + mark.size(), 6);
  }

  fakes::LsmSms lsm_{"api:key-abc"};
  fakes::SmtpServer smtp_;
  std::filesystem::path tpl_;
};

TEST_F(Registration, RegistrationWithACodeLogsIn) {
  // Name and password are trimmed: ' Neo ' is stored as 'Neo', and 'Secret12' logs in. With a
  // mobile given, the e-mail field is ignored and binds nothing.
  const std::string code = SmsCode("13900000000");
  auto r = hub_->Post("/api/register", Form({{"mobile", "13900000000"}, {"email", "ignored@example.com"}, {"otp", code},
                                              {"name", " Neo "}, {"pass", " Secret12 "}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  const Json& d = r.data();
  EXPECT_EQ(d["login"], "13900000000");
  EXPECT_EQ(d["name"], "Neo");
  EXPECT_EQ(d["role"], uint64_t(basilo::RoleCustomer));
  EXPECT_EQ(d["avatar"], usermgr::DefaultAvatarURL());
  ASSERT_EQ(Auth(d["token"]).code(), 200);
  // The uid that Auth reports is the role bits ORed with the account id.
  EXPECT_EQ(Auth(d["token"]).data()["uid"], std::to_string(uint64_t(basilo::RoleCustomer) | d["id"].get<uint64_t>()));
  EXPECT_EQ(Login("13900000000", "Secret12").code(), 200);
  EXPECT_EQ(usermgr::LoadByAccount("ignored@example.com"), nullptr);

  // An e-mail account without a name is named after the part before "@"; no password is needed.
  auto e = hub_->Post("/api/register", Form({{"email", "zoe@example.com"}, {"otp", EmailCode("zoe@example.com")}}));
  ASSERT_EQ(e.code(), 200) << e.body;
  EXPECT_EQ(e.data()["name"], "zoe");
  EXPECT_EQ(e.data()["login"], "zoe@example.com");
}

// A code proves only the text it was sent to: a registration with an address that the tables
// fold onto another account's identity leaves that identity where it is.
TEST_F(Registration, ALookalikeAddressTakesNoIdentity) {
  const uint64_t vic = CreateAccount({"login", "13100000001", "name", "Vic", "email", "vic@gmail.com"});
  auto r = hub_->Post("/api/register", Form({{"email", "vic@gmäil.com"}, {"otp", EmailCode("vic@gmäil.com")}}));
  EXPECT_EQ(r.code(), 500) << r.body;
  EXPECT_EQ(r.mesg(), "HTTP/409 用户'vic@gmäil.com'已存在");
  ASSERT_NE(usermgr::LoadByAccount("vic@gmail.com"), nullptr);
  EXPECT_EQ(usermgr::LoadByAccount("vic@gmail.com")->ID, vic);
}

TEST_F(Registration, RegistrationRefusals) {
  CreateAccount({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  // Codes are fetched for both numbers first: 13800138000 already has an account, and 13700000000
  // has none.
  const std::string taken = SmsCode("13800138000");
  const std::string fresh = SmsCode("13700000000");
  // Cases run in order and match the message by prefix. The wrong code is '000000' unless that is
  // the real one, so it is always wrong, and it leaves fresh usable. The openid case then gets
  // past the code to the hand-off check and spends fresh there, so the last case fails on the
  // spent code.
  struct Case {
    base::http::Values form;
    int64_t code;
    std::string mesg_prefix;
  } cases[] = {
      {Form({{"otp", "123456"}}), 400, "'mobile' or 'email' is required"},
      {Form({{"mobile", "13700000000"}, {"otp", fresh == "000000" ? "000001" : "000000"}}), 403, "验证码错误"},
      {Form({{"mobile", "13800138000"}, {"otp", taken}}), 500, "HTTP/409 "},
      // A good code with a hand-off code nobody gave out: refused, and the code is spent.
      {Form({{"mobile", "13700000000"}, {"otp", fresh}, {"openid", "0badc0de"}}), 403, "无效的OpenID"},
      {Form({{"mobile", "13700000000"}, {"otp", fresh}}), 403, "验证码错误"},
  };
  for (const auto& c : cases) {
    auto r = hub_->Post("/api/register", c.form);
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.mesg().rfind(c.mesg_prefix, 0), 0u) << r.mesg();
  }
  // None of the cases made an account for the fresh number.
  EXPECT_EQ(usermgr::LoadByAccount("13700000000"), nullptr);

  // A password that breaks the rules: the account's check refuses it.
  auto weak = hub_->Post("/api/register", Form({{"mobile", "13700000000"}, {"otp", SmsCode("13700000000")}, {"pass", "abc"}}));
  // A valid new code with a too-short password is refused with 400, and there is still no account.
  EXPECT_EQ(weak.code(), 400) << weak.body;
  EXPECT_EQ(usermgr::LoadByAccount("13700000000"), nullptr);
}

TEST_F(Registration, RegistrationClosedKeepsTheCode) {
  // Deleting role 2 leaves no default roles, which closes registration.
  ASSERT_TRUE(basilo::DelRole(2, [] { return std::vector<basilo::Role>{}; }).first);
  ASSERT_EQ(uint64_t(usermgr::DefaultRoles()), 0u);
  const std::string code = SmsCode("13900000000");
  auto r = hub_->Post("/api/register", Form({{"mobile", "13900000000"}, {"otp", code}}));
  EXPECT_EQ(r.code(), 503);
  EXPECT_EQ(r.mesg(), "注册接口未开放");
  // The refused registration did not spend the code, so vrfyotp still accepts it.
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=13900000000&code=" + code).code(), 200);
}

TEST_F(Registration, RegistrationBindsTheWeChatHandOffAndFetchesTheAvatar) {
  fakes::FakePeer img;
  const std::string png = Png(2000);
  // The fake peer serves the image at /a.png and a 302 to it at /moved, so the hub must follow the
  // redirect.
  img.SetFor("/a.png", {.body = png, .content_type = "image/png"});
  img.SetFor("/moved", {.status = 302, .content_type = "", .location = "/a.png"});
  // Plants a hand-off code the way the WeChat login's 424 reply would, alive for 300 seconds.
  usermgr::detail::CodeCache().Set("openid:1a2b3c4d", std::string("wx-open-1"), std::chrono::seconds(300));

  auto r = hub_->Post("/api/register", Form({{"mobile", "13900000000"}, {"otp", SmsCode("13900000000")},
                                              {"openid", "1a2b3c4d"}, {"avatar", img.Url("/moved")}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["avatar"], usermgr::encodeAvatar(png));
  // The bound openid finds the account. Its login is the mobile, and its avatar is the downloaded
  // image.
  usermgr::UserPtr u = usermgr::LoadByAccount("wx-open-1");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Login, "13900000000");
  EXPECT_EQ(u->Avatar, png);
}

// An image over the limit is refused as the account's check refuses it, and no account is made;
// one of 65,535 bytes is taken.
TEST_F(Registration, AvatarsOverTheLimitAreRefused) {
  fakes::FakePeer img;
  img.SetFor("/big.png", {.body = Png(65536), .content_type = "image/png"});
  img.SetFor("/most.png", {.body = Png(65535), .content_type = "image/png"});
  img.SetFor("/huge.png", {.body = Png(300000), .content_type = "image/png"});
  struct Case {
    std::string path, mobile;
    int code;
  } cases[] = {{"/big.png", "13900000001", 400}, {"/huge.png", "13900000002", 400}, {"/most.png", "13900000003", 200}};
  for (const Case& c : cases) {
    auto r = hub_->Post("/api/register", Form({{"mobile", c.mobile}, {"otp", SmsCode(c.mobile)}, {"avatar", img.Url(c.path)}}));
    EXPECT_EQ(r.code(), c.code) << c.path << ": " << r.body;
    if (c.code == 200) {
      EXPECT_EQ(r.data()["avatar"], usermgr::encodeAvatar(Png(65535)));
      continue;
    }
    EXPECT_EQ(r.mesg(), "avatar size exceeded 64K") << c.path;
    // A refused avatar leaves no account for the number.
    EXPECT_EQ(usermgr::LoadByAccount(c.mobile), nullptr) << c.path;
  }
}

// An avatar behind a redirect to an IPv6 literal is fetched from that address (private hosts
// allowed here).
TEST_F(Registration, AvatarAtAnIPv6LiteralDownloads) {
  // A plain server, reached directly at the IPv6 literal. It answers 700 PNG bytes at /a.png and
  // an empty body elsewhere.
  base::http::Server img(base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request& r) {
    w.Header().Set("Content-Type", "image/png");
    (void)w.Write(r.url.path == "/a.png" ? Png(700) : "");
  }));
  // A truthy result from Listen means [::1] could not be bound, and the test is skipped then.
  if (img.Listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(img.Start(), nullptr);
  const std::string url = "http://[::1]:" + std::to_string(img.Port()) + "/a.png";

  fakes::FakePeer hop;
  // The hop on IPv4 redirects to the bracketed IPv6 URL; the stored avatar shows the hub fetched
  // from it.
  hop.SetFor("/moved", {.status = 302, .content_type = "", .location = url});
  auto r = hub_->Post("/api/register", Form({{"mobile", "13900000000"}, {"otp", SmsCode("13900000000")},
                                              {"avatar", hop.Url("/moved")}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(usermgr::LoadByAccount("13900000000")->Avatar, Png(700));
}

}  // namespace
