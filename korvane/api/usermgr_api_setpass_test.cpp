// Passwords set with a one-time code (POST /api/setpass) on an in-process hub.
#include <gtest/gtest.h>

#include <chrono>

#include "korvane/api/endpoints.h"
#include "korvane/api/usermgr_testing.h"
#include "korvane/testing.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Form;
using korvane::testing::Response;
using korvane::testing::TokenOf;

class PasswordByCode : public korvane::testing::UserMgrTest {
 protected:
  // A code held for the account on the channel, as a delivered send leaves it (sending is
  // tested with the code cache).
  std::string Code(const std::string& channel, const std::string& account) {
    const std::string code = std::to_string(100000 + ++sent_);
    usermgr::detail::SendMark mark(channel, account);
    EXPECT_TRUE(mark.taken()) << account;
    mark.Store(code);
    return code;
  }

  int sent_ = 0;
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
