// The WeChat login end to end: an in-process hub with its real database, the fake of the WeChat
// API on loopback.
#include <gtest/gtest.h>

#include <regex>

#include "korvane/api/endpoints.h"
#include "korvane/api/usermgr_testing.h"
#include "korvane/testing.h"
#include "restiva/restiva.h"
#include "tests/fakes/identity.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Form;
using korvane::testing::kApology;

class WeChatLogin : public korvane::testing::UserMgrTest {
 protected:
  // AddApp runs before the base SetUp, which starts the hub with Yaml() pointing at the fake.
  // panics_ is made only if a hub came up.
  void SetUp() override {
    wx_.AddApp("wxapp", "wxsecret");
    UserMgrTest::SetUp();
    if (hub_) panics_ = std::make_unique<korvane::testing::PanicTexts>();
  }
  std::string Yaml() const override {
    return "user_mgr:\n  wx_oauth: {wxapp: wxsecret}\n  wx_endpoint: \"" + wx_.Endpoint() + "\"\n";
  }

  std::vector<std::string> Panics() { return panics_->All(); }
  // Posts a code and an app id to the login. appid defaults to the app registered both in the fake
  // and in wx_oauth.
  korvane::testing::Response LoginWx(const std::string& code, const std::string& appid = "wxapp") {
    return hub_->Post("/api/login/wx", Form({{"code", code}, {"appid", appid}}));
  }

  fakes::FakeWeChat wx_;
  std::unique_ptr<korvane::testing::PanicTexts> panics_;
};

// An openid with no account gets 424 with the WeChat name and avatar and a hand-off code. The code
// is eight hex digits, kept in the code cache under 'openid:' plus the code, and registration
// later takes it as 'openid'.
TEST_F(WeChatLogin, UnknownWeChatUserIsHandedOffThenKnownOneLogsIn) {
  wx_.AddCode("wxapp", "c1", "openid-1", "小明", "https://img.example/1.png");
  auto r = LoginWx("c1");
  ASSERT_EQ(r.code(), 424) << r.body;
  EXPECT_EQ(r.mesg(), "用户未注册");
  EXPECT_EQ(r.data()["name"], "小明");
  EXPECT_EQ(r.data()["avatar"], "https://img.example/1.png");
  const std::string oauth = r.data()["oauth"].get<std::string>();
  EXPECT_TRUE(std::regex_match(oauth, std::regex("[0-9a-f]{8}"))) << oauth;
  EXPECT_EQ(usermgr::detail::CodeCache().GetString("openid:" + oauth), "openid-1");

  // The 'wechat' field binds openid-1, so the next code for that openid logs into this account.
  const uint64_t id = CreateAccount({"login", "13900000000", "name", "Ann", "wechat", "openid-1"});
  wx_.AddCode("wxapp", "c2", "openid-1", "小明", "https://img.example/1.png");
  auto ok = hub_->Get("/api/login/wx?code=c2&appid=wxapp");  // the older clients' GET
  ASSERT_EQ(ok.code(), 200) << ok.body;
  EXPECT_EQ(ok.data()["id"], id);
  EXPECT_EQ(ok.data()["login"], "13900000000");
  EXPECT_FALSE(ok.data()["token"].get<std::string>().empty());

  // Status 1 disables the account. The refusal names the openid, not the stored login.
  ASSERT_EQ(usermgr::SetUser(0, {"id", id, "status", 1}).second, nullptr);
  wx_.AddCode("wxapp", "c3", "openid-1", "小明", "");
  auto off = LoginWx("c3");
  EXPECT_EQ(off.code(), 403);
  EXPECT_EQ(off.mesg(), "用户'openid-1'已被禁用");
}

// A code the fake never issued and an app id missing from wx_oauth both end as 500 with the
// apology; their causes show only in the panic texts. An empty code is refused with 400.
TEST_F(WeChatLogin, WeChatRefusalsAreFailures) {
  auto r = LoginWx("never-issued");
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.mesg(), kApology);
  auto r2 = LoginWx("c1", "unknownapp");
  EXPECT_EQ(r2.code(), 500);
  EXPECT_EQ(Panics(), (std::vector<std::string>{"40029 invalid code", "AppID 'unknownapp'未定义"}));
  EXPECT_EQ(LoginWx("").code(), 400);
}

}  // namespace
