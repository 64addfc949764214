// The account holder's own edits (POST /api/user): the name, and the password with the old one.
#include <gtest/gtest.h>

#include <chrono>

#include "korvane/api/endpoints.h"
#include "korvane/api/usermgr_testing.h"
#include "korvane/testing.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Form;
using korvane::testing::Response;
using korvane::testing::TokenOf;

using OwnAccount = korvane::testing::UserMgrTest;

TEST_F(OwnAccount, OwnNameAndPassword) {
  const uint64_t id = CreateAccount({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string t = TokenOf(id);
  // Adds the session token to each form, so the cases carry only their own fields.
  auto post = [&](base::http::Values form) {
    form.Add("t", t);
    return hub_->Post("/api/user", form);
  };

  // A name alone needs no old password.
  ASSERT_EQ(post(Form({{"name", "Anna"}})).code(), 200);
  EXPECT_EQ(usermgr::LoadUser(id)->Name, "Anna");

  // Each refusal is checked by code and exact message. The cases are: no fields at all, a new
  // password without the old one, a too-short one with the right old one, and a good one with a
  // wrong old one. The login after the loop shows none of them changed the password.
  struct Case {
    base::http::Values form;
    int64_t code;
    std::string mesg;
  } cases[] = {
      {Form({}), 400, "no action"},
      {Form({{"pass", "Secret34"}}), 400, "未提供原密码"},
      {Form({{"pass", "abc"}, {"auth", "Secret12"}}), 400, "密码长度必须为6~16个字符"},
      {Form({{"pass", "Secret34"}, {"auth", "Secret13"}}), 403, "用户名/密码不匹配"},
  };
  for (const auto& c : cases) {
    auto r = post(c.form);
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.mesg(), c.mesg);
  }
  EXPECT_EQ(Login("13800138000", "Secret12").code(), 200) << "a refused change changed the password";
}

TEST_F(OwnAccount, ANameLongerThanItsColumnIsRefusedAndChangesNothing) {
  const uint64_t id = CreateAccount({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string t = TokenOf(id);
  // 129 characters is one past the column's 128, and a million characters gets the same 400. Each
  // request also carries a valid password change that must not take effect.
  for (const std::string& name : {std::string(129, 'n'), std::string(1000000, 'n')}) {
    auto r = hub_->Post("/api/user", Form({{"t", t}, {"name", name}, {"auth", "Secret12"}, {"pass", "Secret34"}}));
    EXPECT_EQ(r.code(), 400) << name.size();
    EXPECT_EQ(r.mesg(), "property 'name' is longer than 128 characters");
  }
  // Neither the name nor the password moved.
  EXPECT_EQ(usermgr::LoadUser(id)->Name, "Ann");
  EXPECT_EQ(Login("13800138000", "Secret12").code(), 200) << "the refused change changed the password";
}

TEST_F(OwnAccount, PasswordChangeEndsTheOtherSessionsOnly) {
  const uint64_t id = CreateAccount({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string t = TokenOf(id);
  const std::string other = ExtraSession(id);
  ASSERT_EQ(Auth(other).code(), 200);

  auto r = hub_->Post("/api/user", Form({{"t", t}, {"auth", "Secret12"}, {"pass", "Secret34"}, {"name", "Anna"}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  // The password change ended the other session but kept t, which still edits the name afterwards.
  EXPECT_EQ(Auth(other).mesg(), "token expired");
  EXPECT_EQ(Auth(t).code(), 200) << "the session that changed the password was ended";
  EXPECT_EQ(hub_->Post("/api/user", Form({{"t", t}, {"name", "Anna2"}})).code(), 200);
  EXPECT_EQ(usermgr::LoadUser(id)->Name, "Anna2");
  // Only the new password logs in now.
  EXPECT_EQ(Login("13800138000", "Secret12").code(), 403);
  EXPECT_EQ(Login("13800138000", "Secret34").code(), 200);
}

}  // namespace
