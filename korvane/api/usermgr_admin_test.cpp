// The administration endpoints of user management (password reset, roles, the console's user
// list, edits and deletion) and their shared operation-log hand-over, on an in-process hub.
#include <gtest/gtest.h>

#include <cctype>

#include "basilo/oplog.h"
#include "basilo/passwd.h"
#include "basilo/role.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/usermgr_testing.h"
#include "korvane/testing.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Form;
using korvane::testing::Json;
using korvane::testing::kAdmin;
using korvane::testing::kCustomer;
using korvane::testing::Response;
using korvane::testing::TokenOf;

// An administrator, a customer and their tokens.
class Admin : public korvane::testing::UserMgrTest {
 protected:
  // The base SetUp skips the test when there is no test database, so no accounts are made then.
  // The administrator logs in by phone number and the customer by email, both with "Secret12"; ta_
  // and tc_ are their tokens.
  void SetUp() override {
    UserMgrTest::SetUp();
    if (IsSkipped()) return;
    adm_ = CreateAccount({"login", "13800138000", "name", "Ann", "passwd", "Secret12", "role", kAdmin});
    cust_ = CreateAccount({"login", "c@example.com", "name", "Cabc", "passwd", "Secret12", "role", kCustomer});
    ta_ = TokenOf(adm_);
    tc_ = TokenOf(cust_);
  }
  // Sends a DELETE whose parameters ride in the query string; the role and user deletions use it.
  Response Delete(const std::string& path) {
    base::http::ClientRequest req;
    req.method = "DELETE";
    req.url = path;
    return hub_->Do(req);
  }

  uint64_t adm_ = 0, cust_ = 0;
  std::string ta_, tc_;
};

TEST_F(Admin, ResetPassRefusalsAndANewPasswordThatLogsIn) {
  const std::string id = std::to_string(adm_);
  // The cases are: the administrator resetting itself (403); an unknown id (404, message naming
  // it); a missing id, which is read as 0; and a customer's token (403, with the role message
  // rather than the guard's).
  struct Case {
    base::http::Values form;
    int64_t code;
    std::string mesg;
  } cases[] = {
      {Form({{"t", ta_}, {"id", id}}), 403, "禁止本人进行此操作"},
      {Form({{"t", ta_}, {"id", "99999"}}), 404, "用户'99999'不存在"},
      {Form({{"t", ta_}}), 404, "用户'0'不存在"},
      {Form({{"t", tc_}, {"id", std::to_string(cust_)}}), 403, "您的角色必须是：管理员"},
  };
  for (const auto& c : cases) {
    auto r = hub_->Post("/api/resetpass", c.form);
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.mesg(), c.mesg);
  }

  // A successful reset answers with the new password as data.
  auto r = hub_->Post("/api/resetpass", Form({{"t", ta_}, {"id", std::to_string(cust_)}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  const std::string pass = r.data();
  EXPECT_EQ(pass.size(), 8u);
  for (char c : pass) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << pass;
  EXPECT_EQ(basilo::CheckPassword(pass), nullptr);
  // The old password now fails with 403, and the new one logs in.
  EXPECT_EQ(Login("c@example.com", "Secret12").code(), 403);
  EXPECT_EQ(Login("c@example.com", pass).code(), 200);
  // The reset ended the customer's session.
  EXPECT_EQ(Auth(tc_).mesg(), "token expired");
}

TEST_F(Admin, RolesSetRenameDeleteAndTheirRefusals) {
  auto roleNames = [&] {
    auto g = hub_->Get("/api/role?t=" + tc_);  // any valid token may read
    EXPECT_EQ(g.code(), 200) << g.body;
    std::map<int64_t, std::string> out;
    // Each data item carries an idx and a name. The map makes lookups by index easy and shows
    // missing indices through count.
    for (const auto& ri : g.data()) out[ri["idx"].get<int64_t>()] = ri["name"];
    return out;
  };
  EXPECT_EQ(roleNames()[1], "管理员");

  auto post = [&](const std::string& t, const std::string& id, const std::string& name) {
    return hub_->Post("/api/role", Form({{"t", t}, {"id", id}, {"name", name}, {"memo", "m"}}));
  };
  // A customer is stopped with the guard's message "您无权限访问此接口", unlike the role message that
  // resetpass gives.
  EXPECT_EQ(post(tc_, "3", "Ops").mesg(), "您无权限访问此接口");
  EXPECT_EQ(post(tc_, "3", "Ops").code(), 403);
  ASSERT_EQ(post(ta_, "3", "Ops").code(), 200);
  EXPECT_EQ(roleNames()[3], "Ops");

  struct Case {
    std::string id, name;
    int64_t code;
  } cases[] = {
      {"3", "Other", 409},  // the index is taken
      {"4", "Ops", 409},    // the name is taken
      {"1", "Boss", 500},   // the administrator's slot is no role to set
      {"0", "Zero", 500},
      {"24", "High", 400},  // outside the parameter's range
  };
  // None of these refusals may change the table; the map read below checks that.
  for (const auto& c : cases) {
    auto r = post(ta_, c.id, c.name);
    EXPECT_EQ(r.code(), c.code) << c.id << " " << r.body;
  }
  EXPECT_EQ(post(ta_, "4", "Ops").mesg(), "角色名称已被使用");
  auto names = roleNames();
  EXPECT_EQ(names[3], "Ops");
  // Refusing index 4 over a duplicate name left no entry at 4.
  EXPECT_FALSE(names.count(4));

  // In use: kept; unused: gone.
  CreateAccount({"login", "ops@example.com", "name", "O", "passwd", "Secret12", "role", uint64_t(basilo::RoleOf(3))});
  // The account just created holds role 3, so deleting that role is refused with 423 and the role
  // stays.
  auto held = Delete("/api/role?t=" + ta_ + "&id=3");
  EXPECT_EQ(held.code(), 423);
  EXPECT_EQ(held.mesg(), "角色已被使用（不能删除）");
  EXPECT_EQ(Delete("/api/role?t=" + tc_ + "&id=3").code(), 403);
  // Role 5 is held by no account, so it deletes with 200.
  ASSERT_EQ(post(ta_, "5", "Spare").code(), 200);
  EXPECT_EQ(Delete("/api/role?t=" + ta_ + "&id=5").code(), 200);
  names = roleNames();
  EXPECT_TRUE(names.count(3));
  EXPECT_FALSE(names.count(5));
}

// The stored role of the administrator drops to customer while its token's session stays live. The
// role endpoint reads the account and refuses with 403. The user list is only guarded by the token
// and still answers 200.
TEST_F(Admin, RoleEndpointJudgesTheAccountWhileTheGuardJudgesTheToken) {
  // The record loses the bit behind the live session.
  sqlino::Exec(hub_->DB(), "UPDATE _um_users SET role=? WHERE id=?", kCustomer, adm_);
  // Drops any cached copy of the user so that the endpoint reads the changed record.
  usermgr::InvalidateUser(adm_);
  EXPECT_EQ(hub_->Post("/api/role", Form({{"t", ta_}, {"id", "6"}, {"name", "N"}})).code(), 403);
  EXPECT_EQ(hub_->Get("/api/ui/users?t=" + ta_).code(), 200);
}

TEST_F(Admin, UserListFiltersPagesAndMarksTheCaller) {
  CreateAccount({"login", "xabcx@example.com", "name", "X", "passwd", "Secret12", "role", kCustomer});
  CreateAccount({"login", "b@example.com", "name", "Bob", "passwd", "Secret12", "role", kAdmin | kCustomer});
  auto list = [&](const std::string& q) {
    auto r = hub_->Get("/api/ui/users?t=" + ta_ + q);
    EXPECT_EQ(r.code(), 200) << r.body;
    return r.data();
  };
  auto logins = [](const Json& d) {
    std::set<std::string> out;
    for (const auto& u : d["list"]) out.insert(u["login"]);
    return out;
  };
  const Json all = list("");
  EXPECT_EQ(all["total"], 4);
  for (const auto& u : all["list"]) {
    EXPECT_EQ(u["self"], u["id"] == std::to_string(adm_) ? 1 : 0) << u;
    EXPECT_EQ(u["status"], "0");
  }
  // A role filter matches any account holding that bit. Bob, with kAdmin | kCustomer, therefore
  // appears next to the administrator.
  EXPECT_EQ(logins(list("&roles=" + std::to_string(kAdmin))),
            (std::set<std::string>{"13800138000", "b@example.com"}));
  // An item that is no number counts as nothing; the low bits are no role.
  EXPECT_EQ(logins(list("&roles=junk,1," + std::to_string(kAdmin))),
            (std::set<std::string>{"13800138000", "b@example.com"}));
  EXPECT_EQ(logins(list("&query=abc")), (std::set<std::string>{"c@example.com", "xabcx@example.com"}));
  EXPECT_EQ(logins(list("&id=" + std::to_string(cust_))), (std::set<std::string>{"c@example.com"}));

  // Page 2 with limit 1 holds one entry while total still counts all four matches.
  const Json page = list("&limit=1&page=2");
  EXPECT_EQ(page["total"], 4);
  ASSERT_EQ(page["list"].size(), 1u);
  EXPECT_EQ(list("&query=nothing-like-it")["list"].size(), 0u);

  const Json b = list("&query=Bob")["list"].at(0);
  // Bob's two role bits come back as two entries.
  EXPECT_EQ(b["role"].size(), 2u);
  EXPECT_EQ(hub_->Get("/api/ui/users?t=" + tc_).code(), 403);

  // The developer's role is bit 63: its value lies past the signed range and still filters.
  CreateAccount({"login", "dev@example.com", "name", "Dev", "passwd", "Secret12", "role", uint64_t(basilo::RoleDeveloper)});
  // The value is passed as unsigned decimal and must match exactly that one account.
  EXPECT_EQ(logins(list("&roles=" + std::to_string(uint64_t(basilo::RoleDeveloper)))),
            (std::set<std::string>{"dev@example.com"}));
}

TEST_F(Admin, UserCreateEditDisableAndTheirRefusals) {
  auto post = [&](base::http::Values form) {
    form.Add("t", ta_);
    return hub_->Post("/api/ui/users", form);
  };
  // Login and name come with surrounding spaces, which are trimmed before storing, as the checks
  // below show. Roles are given as the decimal bit value.
  auto r = post(Form({{"login", " new@example.com "}, {"name", " Neo "}, {"pass", "Secret12"}, {"roles", std::to_string(kCustomer)}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  usermgr::UserPtr u = usermgr::LoadByAccount("new@example.com");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Name, "Neo");
  EXPECT_EQ(uint64_t(u->Role), kCustomer);
  EXPECT_EQ(Login("new@example.com", "Secret12").code(), 200);
  const std::string id = std::to_string(u->ID);

  // Edit: the name changes, the roles stay when none are given; then disable.
  ASSERT_EQ(post(Form({{"id", id}, {"name", "Neo2"}})).code(), 200);
  // Status 1 disables the account, and its login then fails with 403.
  ASSERT_EQ(post(Form({{"id", id}, {"status", "1"}})).code(), 200);
  u = usermgr::LoadUser(u->ID);
  EXPECT_EQ(u->Name, "Neo2");
  EXPECT_EQ(uint64_t(u->Role), kCustomer);
  EXPECT_EQ(u->Status, 1);
  EXPECT_EQ(Login("new@example.com", "Secret12").code(), 403);

  // The caller may rename itself, not disable itself.
  EXPECT_EQ(post(Form({{"id", std::to_string(adm_)}, {"name", "Ann2"}})).code(), 200);
  EXPECT_EQ(usermgr::LoadUser(adm_)->Name, "Ann2");

  // The cases are: the caller disabling itself; a role value without a role bit; a list holding a
  // combined value; status 2; and a login already taken, which comes back as 500 with a message
  // beginning "HTTP/409 ".
  struct Case {
    base::http::Values form;
    int64_t code;
    std::string mesg_prefix;
  } cases[] = {
      {Form({{"id", std::to_string(adm_)}, {"status", "1"}}), 403, "禁止本人进行此操作"},
      {Form({{"id", id}, {"roles", "2"}}), 400, "无效的角色'2'"},
      {Form({{"id", id}, {"roles", std::to_string(kCustomer) + "," + std::to_string(kAdmin | kCustomer)}}), 400,
       "无效的角色'"},
      {Form({{"id", id}, {"status", "2"}}), 400, ""},
      {Form({{"login", "c@example.com"}, {"name", "Dup"}, {"pass", "Secret12"}, {"roles", std::to_string(kCustomer)}}), 500, "HTTP/409 "},
  };
  for (const auto& c : cases) {
    auto res = post(c.form);
    EXPECT_EQ(res.code(), c.code) << res.body;
    // rfind at 0 tests for a prefix. An empty prefix matches any message, so only the code is
    // checked for that case.
    EXPECT_EQ(res.mesg().rfind(c.mesg_prefix, 0), 0u) << res.mesg();
  }
  // After the refusals, the caller is still enabled and the edited account keeps its role.
  EXPECT_EQ(usermgr::LoadUser(adm_)->Status, 0);
  EXPECT_EQ(uint64_t(usermgr::LoadUser(u->ID)->Role), kCustomer);
  EXPECT_EQ(hub_->Post("/api/ui/users", Form({{"t", tc_}, {"name", "x"}})).code(), 403);
}

TEST_F(Admin, NamesLongerThanTheirColumnAreRefusedAndChangeNothing) {
  const std::string id = std::to_string(cust_);
  // Names of 129 and of 1,000,000 characters are tried, for an edit (which also asks for status 1)
  // and for a creation. Both are refused with 400 before anything is written.
  for (const std::string& name : {std::string(129, 'n'), std::string(1000000, 'n')}) {
    auto r = hub_->Post("/api/ui/users", Form({{"t", ta_}, {"id", id}, {"name", name}, {"status", "1"}}));
    EXPECT_EQ(r.code(), 400) << name.size();
    EXPECT_EQ(r.mesg(), "property 'name' is longer than 128 characters");
    r = hub_->Post("/api/ui/users", Form({{"t", ta_}, {"login", "n@example.com"}, {"name", name}, {"pass", "Secret12"},
                                          {"roles", std::to_string(kCustomer)}}));
    EXPECT_EQ(r.code(), 400) << name.size();
    EXPECT_EQ(r.mesg(), "property 'name' is longer than 128 characters");
  }
  usermgr::UserPtr u = usermgr::LoadUser(cust_);
  EXPECT_EQ(u->Name, "Cabc");
  EXPECT_EQ(u->Status, 0);
  EXPECT_EQ(usermgr::LoadByAccount("n@example.com"), nullptr);
}

TEST_F(Admin, UserDelete) {
  // Deleting an id that does not exist still answers 200.
  EXPECT_EQ(Delete("/api/ui/users?t=" + ta_ + "&id=99999").code(), 200);
  auto self = Delete("/api/ui/users?t=" + ta_ + "&id=" + std::to_string(adm_));
  EXPECT_EQ(self.code(), 403);
  EXPECT_EQ(self.mesg(), "禁止本人进行此操作");
  EXPECT_NE(usermgr::LoadUser(adm_), nullptr);
  EXPECT_EQ(Delete("/api/ui/users?t=" + tc_ + "&id=" + std::to_string(adm_)).code(), 403);

  EXPECT_EQ(Delete("/api/ui/users?t=" + ta_ + "&id=" + std::to_string(cust_)).code(), 200);
  EXPECT_EQ(usermgr::LoadUser(cust_), nullptr);
  // The deleted account no longer exists, so its login gives 404 rather than 403.
  EXPECT_EQ(Login("c@example.com", "Secret12").code(), 404);
}

// Pointing the operation log at a table that does not exist makes writing the deletion's record
// fail. The deletion itself still answers 200, and the failure is written to the service log with
// the record's data and the error.
TEST_F(Admin, AFailedHandOverIsARecordOfTheServiceLogAndTheDeletionStands) {
  basilo::detail::SetOpLogTable("no_such_oplog");
  auto r = Delete("/api/ui/users?t=" + ta_ + "&id=" + std::to_string(cust_));
  // Restored right after the one call, so that no other request of this or a later test writes to
  // the missing table.
  basilo::detail::SetOpLogTable("");
  EXPECT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(usermgr::LoadUser(cust_), nullptr);

  const std::string log = korvane::testing::ReadFile(hub_->Dir() + "/log");
  const size_t at = log.find(": 记录操作失败\n");
  ASSERT_NE(at, std::string::npos) << log;
  // The record runs from its message line to the next "\n- ", where the following log entry
  // begins.
  const std::string rec = log.substr(at, log.find("\n- ", at) - at);
  EXPECT_NE(rec.find("\n  data: "), std::string::npos) << rec;
  EXPECT_NE(rec.find("\n  error: "), std::string::npos) << rec;
  EXPECT_NE(rec.find("no_such_oplog"), std::string::npos) << rec;
}

}  // namespace
