// Passwords set with a one-time code (POST /api/setpass) on an in-process hub.
#include <gtest/gtest.h>

#include <chrono>

#include "korvane/api/endpoints.h"
#include "korvane/testing.h"
#include "tallyx/tallyx.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Form;
using korvane::testing::Hub;
using korvane::testing::Response;
using korvane::testing::TokenOf;

class PasswordByCode : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_TEST_DB();
    hub_ = std::make_unique<Hub>("", korvane::testing::Parts{.users = true});
    hub_->Serve({korvane::registerUserManagement});
  }

  Response Login(const std::string& user, const std::string& pass) {
    return hub_->Post("/api/login", Form({{"user", user}, {"pass", pass}}));
  }
  Response Auth(const std::string& t) { return hub_->Get("/api/auth?t=" + t); }
  // A code held for the account on the channel, as a delivered send leaves it (sending is
  // tested with the code cache).
  std::string Code(const std::string& channel, const std::string& account) {
    const std::string code = std::to_string(100000 + ++sent_);
    usermgr::detail::SendMark mark(channel, account);
    EXPECT_TRUE(mark.taken()) << account;
    mark.Store(code);
    return code;
  }
  // A second live session of the account, as a session of another device would be.
  std::string ExtraSession(uint64_t id) {
    const uint64_t sid = 0x1234567;
    const int64_t exp = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                            .count();
    sqlino::Exec(hub_->DB(), "INSERT INTO _um_tokens (id,userid,name,valid) VALUES (?,?,?,?)", sid, id, "", exp);
    return tallyx::New(sid, tallyx::Time(std::chrono::milliseconds(exp)));
  }

  int sent_ = 0;
  std::unique_ptr<Hub> hub_;
};

TEST_F(PasswordByCode, PasswordSetWithACode) {
  const uint64_t id = CreateAccount({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string t = TokenOf(id);
  const std::string other = ExtraSession(id);
  auto setpass = [&](base::http::Values form) { return hub_->Post("/api/setpass", form); };

  // A password that breaks the rules is refused after the code is spent.
  std::string code = Code("sms", "13800138000");
  auto weak = setpass(Form({{"mobile", "13800138000"}, {"otp", code}, {"pass", "abcdefgh"}}));
  EXPECT_EQ(weak.code(), 400) << weak.body;
  EXPECT_EQ(weak.mesg(), "密码必须包含四类字符(数字、大小写字母或其他)中的至少两类");
  auto spent = setpass(Form({{"mobile", "13800138000"}, {"otp", code}, {"pass", "Secret34"}}));
  EXPECT_EQ(spent.code(), 403);
  EXPECT_EQ(spent.mesg(), "验证码错误");
  EXPECT_EQ(setpass(Form({{"otp", "123456"}, {"pass", "Secret34"}})).mesg(), "'mobile' or 'email' is required");

  code = Code("sms", "13800138000");
  auto ok = setpass(Form({{"mobile", " 13800138000 "}, {"otp", code}, {"pass", " Secret34 "}}));
  ASSERT_EQ(ok.code(), 200) << ok.body;
  EXPECT_EQ(Login("13800138000", "Secret12").code(), 403);
  // Every live session of the account is over.
  EXPECT_EQ(Auth(t).mesg(), "token expired");
  EXPECT_EQ(Auth(other).mesg(), "token expired");
  EXPECT_EQ(Login("13800138000", "Secret34").code(), 200);

  // A proven address that is no account's fails, and changes nothing.
  code = Code("email", "nobody@example.com");
  auto none = setpass(Form({{"email", "nobody@example.com"}, {"otp", code}, {"pass", "Secret56"}}));
  EXPECT_EQ(none.code(), 500) << none.body;
  EXPECT_EQ(usermgr::LoadByAccount("nobody@example.com"), nullptr);
}

}  // namespace
