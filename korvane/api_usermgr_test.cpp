// The user-management endpoints on an in-process hub with its real database.
#include <gtest/gtest.h>

#include "korvane/endpoints.h"
#include "korvane/start.h"
#include "korvane/testing.h"
#include "restiva/restiva.h"
#include "usermgr/basilo/role.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::Hub;
using korvane::testing::Json;

base::http::Values Form(std::initializer_list<std::pair<std::string, std::string>> kv) {
  base::http::Values v;
  for (const auto& [k, x] : kv) v.Add(k, x);
  return v;
}

constexpr uint64_t kAdmin = 1ULL << 40;

// A hub serving the user-management endpoints and one admin-only endpoint for the guards.
class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    hub_ = std::make_unique<Hub>(yaml_);
    korvane::startUserManagement();
    hub_->Serve({korvane::registerUserManagement, [](base::http::ServeMux& mux) {
                   auto h = restiva::handler::GET(restiva::param::New<std::string>("t")->IsRequired())
                                ->WithActions(usermgr::ValidateToken, usermgr::RoleIs({basilo::RoleAdmin}),
                                              [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request&) {
                                                return restiva::Result(restiva::Reply(200)->WithData(
                                                    Json(usermgr::GetContextualUser(a)->Login)));
                                              });
                   restiva::Register(restiva::api::New("/test/admin")->WithHandlers(h), {&mux});
                 }});
  }

  uint64_t Create(usermgr::Props props) {
    auto [m, err] = usermgr::SetUser(0, props);
    EXPECT_EQ(err, nullptr) << (err ? err->Error() : "");
    return m.value("id", uint64_t(0));
  }

  korvane::testing::Response Login(const std::string& user, const std::string& pass) {
    return hub_->Post("/api/login", Form({{"user", user}, {"pass", pass}}));
  }
  korvane::testing::Response Auth(const std::string& t) { return hub_->Get("/api/auth?t=" + t); }

  std::string yaml_;
  std::unique_ptr<Hub> hub_;
};

TEST_F(Accounts, PasswordLoginAndItsRefusals) {
  const uint64_t id = Create({"login", "13800138000", "name", "Ann", "passwd", "Secret12", "role", kAdmin, "email",
                              "ann@example.com"});
  Create({"login", "off@example.com", "name", "Off", "passwd", "Secret12", "status", 1});

  struct Case {
    std::string user, pass;
    int64_t code;
    std::string mesg;
  } cases[] = {
      {"nobody@example.com", "Secret12", 404, "用户'nobody@example.com'不存在"},
      {"13800138000", "Secret13", 403, "用户名/密码不匹配"},
      // Refused before the password is looked at.
      {"off@example.com", "wrong", 403, "用户'off@example.com'已被禁用"},
  };
  for (const auto& c : cases) {
    auto r = Login(c.user, c.pass);
    EXPECT_EQ(r.code(), c.code) << c.user;
    EXPECT_EQ(r.mesg(), c.mesg) << c.user;
    EXPECT_TRUE(r.data().is_null()) << r.body;
  }
  EXPECT_EQ(hub_->Post("/api/login", Form({{"user", "13800138000"}})).code(), 400);

  // A bound e-mail address finds the account; the reply names the stored login.
  auto r = Login("ann@example.com", "Secret12");
  ASSERT_EQ(r.code(), 200) << r.body;
  const Json& d = r.data();
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["login"], "13800138000");
  EXPECT_EQ(d["name"], "Ann");
  EXPECT_EQ(d["role"], kAdmin);
  ASSERT_EQ(d["roles"].size(), 1u);
  EXPECT_EQ(d["roles"][0]["idx"], 1);
  EXPECT_EQ(d["avatar"], usermgr::DefaultAvatarURL());
  EXPECT_GT(d["expire"].get<int64_t>(), 0);

  // The older GET form answers the same way.
  auto g = hub_->Get("/api/login?user=13800138000&pass=Secret12");
  EXPECT_EQ(g.code(), 200) << g.body;
}

TEST_F(Accounts, TokensAuthSingleSessionRefreshAndLogout) {
  const uint64_t id = Create({"login", "13800138000", "name", "Ann", "passwd", "Secret12", "role", kAdmin});
  const std::string t1 = Login("13800138000", "Secret12").data()["token"];

  auto a = Auth(t1);
  ASSERT_EQ(a.code(), 200) << a.body;
  EXPECT_EQ(a.data()["uid"], std::to_string(kAdmin | id));
  EXPECT_EQ(a.data()["name"], "Ann");
  ASSERT_EQ(a.data()["role"].size(), 1u);
  EXPECT_EQ(a.data()["role"][0]["role"], "1099511627776");
  EXPECT_FALSE(a.data().contains("data"));
  EXPECT_EQ(hub_->Get("/test/admin?t=" + t1).data(), "13800138000");

  // A second login ends the first token.
  const std::string t2 = Login("13800138000", "Secret12").data()["token"];
  EXPECT_EQ(Auth(t1).code(), 401);
  EXPECT_EQ(Auth(t1).mesg(), "token expired");
  EXPECT_EQ(hub_->Get("/test/admin?t=" + t1).mesg(), "token expired");

  // Refresh: the same login reply with a new token; the old one is over.
  auto f = hub_->Post("/api/token", Form({{"t", t2}}));
  ASSERT_EQ(f.code(), 200) << f.body;
  EXPECT_EQ(f.data()["login"], "13800138000");
  const std::string t3 = f.data()["token"];
  EXPECT_NE(t3, t2);
  EXPECT_EQ(Auth(t2).mesg(), "token expired");
  EXPECT_EQ(hub_->Post("/api/token", Form({{"t", t2}})).code(), 401);
  EXPECT_EQ(Auth(t3).code(), 200);

  // Logout ends the session at once.
  EXPECT_EQ(hub_->Get("/api/logout?t=" + t3).code(), 200);
  EXPECT_EQ(Auth(t3).mesg(), "token expired");
  EXPECT_EQ(hub_->Get("/api/logout?t=junk").code(), 200);
  EXPECT_EQ(Auth("junk").code(), 401);
}

TEST_F(Accounts, GuardsJudgeTheTokensRoleBitsAndTheAccount) {
  const uint64_t cust = Create({"login", "c@example.com", "name", "C", "passwd", "Secret12", "role", uint64_t(basilo::RoleCustomer)});
  const std::string tc = Login("c@example.com", "Secret12").data()["token"];
  auto r = hub_->Get("/test/admin?t=" + tc);
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "您的角色必须是：管理员");
  EXPECT_EQ(hub_->Get("/test/admin?t=").code(), 400);

  // An account disabled behind a live session: refused, and no refresh.
  const uint64_t adm = Create({"login", "a@example.com", "name", "A", "passwd", "Secret12", "role", kAdmin});
  const std::string ta = Login("a@example.com", "Secret12").data()["token"];
  sqlino::Exec(hub_->DB(), "UPDATE _um_users SET status=1 WHERE id=?", adm);
  usermgr::InvalidateUser(adm);
  EXPECT_EQ(hub_->Get("/test/admin?t=" + ta).mesg(), "用户'a@example.com'已被禁用");
  EXPECT_EQ(hub_->Post("/api/token", Form({{"t", ta}})).code(), 403);

  // A deleted account: "auth" still passes, the guard does not.
  ASSERT_EQ(usermgr::DelUser(0, cust), nullptr);
  EXPECT_EQ(Auth(tc).code(), 200);
  auto [t, exp] = usermgr::IssueToken(cust, basilo::RoleAdmin);
  auto g = hub_->Get("/test/admin?t=" + t);
  EXPECT_EQ(g.code(), 403);
  EXPECT_EQ(g.mesg(), "用户'" + std::to_string(cust) + "'不存在");

  // Changing the roles ends the live session: stale role bits open nothing.
  const std::string ta2 = [&] {
    sqlino::Exec(hub_->DB(), "UPDATE _um_users SET status=0 WHERE id=?", adm);
    usermgr::InvalidateUser(adm);
    return Login("a@example.com", "Secret12").data()["token"].get<std::string>();
  }();
  ASSERT_EQ(hub_->Get("/test/admin?t=" + ta2).code(), 200);
  ASSERT_EQ(usermgr::SetUser(1, {"id", adm, "role", uint64_t(basilo::RoleCustomer)}).second, nullptr);
  EXPECT_EQ(hub_->Get("/test/admin?t=" + ta2).mesg(), "token expired");
}

TEST_F(Accounts, RegistrationRolesIncludeTheCustomerFromTheFirstStart) {
  EXPECT_EQ(uint64_t(usermgr::Settings().roles), uint64_t(basilo::RoleCustomer));
}

class MovedRoutes : public Accounts {
 protected:
  MovedRoutes() { yaml_ = "user_mgr: {routes: {login: '', token: /v2/token}}\n"; }
};

TEST_F(MovedRoutes, EmptyPathsAreLeftOutAndMovedOnesServeOnlyThere) {
  EXPECT_EQ(Login("x@example.com", "Secret12").status, 404);
  EXPECT_EQ(hub_->Post("/api/token", Form({{"t", "x"}})).status, 404);
  EXPECT_EQ(hub_->Post("/v2/token", Form({{"t", "x"}})).code(), 401);
}

}  // namespace
