// The user-management endpoints on an in-process hub with its real database.
#include <gtest/gtest.h>

#include "korvane/endpoints.h"
#include "korvane/start.h"
#include "korvane/testing.h"
#include "restiva/restiva.h"
#include "restiva/trace.h"
#include <cctype>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "usermgr/basilo/apilog/apilog.h"
#include "usermgr/basilo/oplog.h"
#include "usermgr/basilo/passwd.h"
#include "usermgr/basilo/role.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::Form;
using korvane::testing::Hub;
using korvane::testing::Json;


// The administrator's role bit is 2^40 = 1099511627776, the decimal string the auth reply shows as
// the role value.
constexpr uint64_t kAdmin = 1ULL << 40;

// A hub serving the user-management endpoints and one admin-only endpoint for the guards.
class Accounts : public ::testing::Test {
 protected:
  // SetUp reads yaml_, so derived fixtures set it in their constructors, which run before SetUp.
  void SetUp() override {
    // GTEST_SKIP only returns from this function. A derived SetUp must therefore check IsSkipped
    // before it touches hub_.
    if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    hub_ = std::make_unique<Hub>(yaml_);
    korvane::startUserManagement();
    // Besides the user-management endpoints, /test/admin is registered. Its actions run in order:
    // ValidateToken, then the admin role guard, then a reply carrying the login of the contextual
    // user. That reply shows which account a token resolved to.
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

  // Creates an account through SetUser with 0 as its first argument and returns the "id" from the
  // reply, or 0 if it is absent. A failure is only an EXPECT, so the test goes on with id 0.
  uint64_t Create(usermgr::Props props) {
    auto [m, err] = usermgr::SetUser(0, props);
    EXPECT_EQ(err, nullptr) << (err ? err->Error() : "");
    return m.value("id", uint64_t(0));
  }

  // Login posts a form, and Auth passes the token in the query string.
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
  // The expected message names status 1 as the disabled state.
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
  // Every refusal must also carry null data, so no token leaks in a failed login.
  for (const auto& c : cases) {
    auto r = Login(c.user, c.pass);
    EXPECT_EQ(r.code(), c.code) << c.user;
    EXPECT_EQ(r.mesg(), c.mesg) << c.user;
    EXPECT_TRUE(r.data().is_null()) << r.body;
  }
  // Without a pass field the request is refused with 400.
  EXPECT_EQ(hub_->Post("/api/login", Form({{"user", "13800138000"}})).code(), 400);

  // A bound e-mail address finds the account; the reply names the stored login.
  auto r = Login("ann@example.com", "Secret12");
  // Only the phone-number login was given, yet the bound e-mail found the account.
  ASSERT_EQ(r.code(), 200) << r.body;
  const Json& d = r.data();
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["login"], "13800138000");
  EXPECT_EQ(d["name"], "Ann");
  EXPECT_EQ(d["role"], kAdmin);
  ASSERT_EQ(d["roles"].size(), 1u);
  // Index 1 is the administrator's slot, the role the role list names "管理员".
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
  // uid is the role bits OR'd with the account id, as a decimal string. For id 1 it would be
  // 1099511627777.
  EXPECT_EQ(a.data()["uid"], std::to_string(kAdmin | id));
  EXPECT_EQ(a.data()["name"], "Ann");
  ASSERT_EQ(a.data()["role"].size(), 1u);
  EXPECT_EQ(a.data()["role"][0]["role"], "1099511627776");
  EXPECT_FALSE(a.data().contains("data"));
  EXPECT_EQ(hub_->Get("/test/admin?t=" + t1).data(), "13800138000");

  // A second login ends the first token.
  const std::string t2 = Login("13800138000", "Secret12").data()["token"];
  // The account allows one session, so the second login ends t1 with 401 "token expired".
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
  // A token that has been refreshed cannot be refreshed again.
  EXPECT_EQ(hub_->Post("/api/token", Form({{"t", t2}})).code(), 401);
  EXPECT_EQ(Auth(t3).code(), 200);

  // Logout ends the session at once.
  EXPECT_EQ(hub_->Get("/api/logout?t=" + t3).code(), 200);
  EXPECT_EQ(Auth(t3).mesg(), "token expired");
  // Logout answers 200 even for an unknown token, while auth refuses that token with 401.
  EXPECT_EQ(hub_->Get("/api/logout?t=junk").code(), 200);
  EXPECT_EQ(Auth("junk").code(), 401);
}

TEST_F(Accounts, GuardsJudgeTheTokensRoleBitsAndTheAccount) {
  const uint64_t cust = Create({"login", "c@example.com", "name", "C", "passwd", "Secret12", "role", uint64_t(basilo::RoleCustomer)});
  const std::string tc = Login("c@example.com", "Secret12").data()["token"];
  // The role names are translated once: a translated name is not itself a tag.
  sqlino::Exec(hub_->DB(), "INSERT INTO lang (lng,tag,txt,def) VALUES ('zh_CN','管理员','twice',1)");
  auto r = hub_->Get("/test/admin?t=" + tc);
  sqlino::Exec(hub_->DB(), "DELETE FROM lang WHERE tag='管理员'");
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "您的角色必须是：管理员");
  // An empty t is refused as a bad request (400), not as an invalid token.
  EXPECT_EQ(hub_->Get("/test/admin?t=").code(), 400);

  // An account disabled behind a live session: refused, and no refresh.
  const uint64_t adm = Create({"login", "a@example.com", "name", "A", "passwd", "Secret12", "role", kAdmin});
  const std::string ta = Login("a@example.com", "Secret12").data()["token"];
  // Each direct SQL change to _um_users is followed by InvalidateUser, so usermgr's view of the
  // account matches the row.
  sqlino::Exec(hub_->DB(), "UPDATE _um_users SET status=1 WHERE id=?", adm);
  usermgr::InvalidateUser(adm);
  EXPECT_EQ(hub_->Get("/test/admin?t=" + ta).mesg(), "用户'a@example.com'已被禁用");
  EXPECT_EQ(hub_->Post("/api/token", Form({{"t", ta}})).code(), 403);

  // A deleted account: its sessions end with it; a session issued for its id afterwards
  // still passes "auth", but not the guard.
  ASSERT_EQ(usermgr::DelUser(0, cust), nullptr);
  EXPECT_EQ(Auth(tc).code(), 401);
  // A token issued for the deleted id passes auth, which judges only the session. The guard then
  // loads the account and refuses with a message that names the bare id.
  auto [t, exp] = usermgr::IssueToken(cust, basilo::RoleAdmin);
  EXPECT_EQ(Auth(t).code(), 200);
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
  // Changing the roles through SetUser ends the live session, so the guard reports an expired
  // token rather than a role refusal.
  ASSERT_EQ(usermgr::SetUser(1, {"id", adm, "role", uint64_t(basilo::RoleCustomer)}).second, nullptr);
  EXPECT_EQ(hub_->Get("/test/admin?t=" + ta2).mesg(), "token expired");
}

TEST_F(Accounts, RegistrationRolesIncludeTheCustomerFromTheFirstStart) {
  // After the first start, the roles granted on registration are exactly the customer role.
  EXPECT_EQ(uint64_t(usermgr::Settings().roles), uint64_t(basilo::RoleCustomer));
}

class MovedRoutes : public Accounts {
 protected:
  // An empty route path leaves the endpoint out, and a path given here replaces the default one.
  MovedRoutes() { yaml_ = "user_mgr: {routes: {login: '', token: /v2/token}}\n"; }
};

TEST_F(MovedRoutes, EmptyPathsAreLeftOutAndMovedOnesServeOnlyThere) {
  // These are HTTP statuses, since no route answers at all. At the moved path a bogus token
  // reaches the handler and gets 401.
  EXPECT_EQ(Login("x@example.com", "Secret12").status, 404);
  EXPECT_EQ(hub_->Post("/api/token", Form({{"t", "x"}})).status, 404);
  EXPECT_EQ(hub_->Post("/v2/token", Form({{"t", "x"}})).code(), 401);
}

// Replies that hand out a token stay masked in the API-call log at the paths the route table
// moves them to; others are recorded as they are.
class MovedSecretRoutes : public Accounts {
 protected:
  // All three token-related routes are moved, so masking must follow the route table rather than
  // the default paths.
  MovedSecretRoutes() { yaml_ = "user_mgr: {routes: {login: /v2/login, token: /v2/token, auth: /v2/auth}}\n"; }
  // The trace hooks are process-wide, and the test installs lambdas that capture its locals by
  // reference. They are cleared so later tests neither trace nor call into a finished frame.
  void TearDown() override {
    restiva::WithTraceFlagFunc(nullptr);
    restiva::WithPostResponseTrace(nullptr);
  }
};

TEST_F(MovedSecretRoutes, TheirRepliesAreMaskedInTheCallLog) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> replies;  // route -> recorded reply
  // A flag of 1 for every request makes every call traced.
  restiva::WithTraceFlagFunc([](const base::http::Request&) { return 1; });
  // The hook can fire after the response has reached the client, hence the mutex and condition
  // variable. It records the reply exactly as the call log would build it, keyed by route, so a
  // later call on the same route overwrites the earlier one.
  restiva::WithPostResponseTrace([&](const restiva::TraceContext& t) {
    const std::string reply = basilo::apilog::MakeRecord(t, 0).Reply;
    std::lock_guard lock(mu);
    replies[t.Route] = reply;
    cv.notify_all();
  });
  auto recorded = [&](const std::string& route) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.count(route) > 0; });
    return replies.count(route) ? replies[route] : "<none>";
  };

  Create({"login", "m@example.com", "name", "Moe", "passwd", "Secret12", "role", kAdmin});
  auto r = hub_->Post("/v2/login", Form({{"user", "m@example.com"}, {"pass", "Secret12"}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  const std::string token = r.data()["token"];
  r = hub_->Post("/v2/token", Form({{"t", token}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  const std::string renewed = r.data()["token"];
  ASSERT_EQ(Json::parse(hub_->Get("/v2/auth?t=" + renewed).body)["code"], 200);

  // For login and refresh the recorded data is the mask, and neither token string appears anywhere
  // in the record.
  for (const char* route : {"/v2/login", "/v2/token"}) {
    const std::string rec = recorded(route);
    ASSERT_TRUE(Json::accept(rec)) << route << ": " << rec;
    EXPECT_EQ(Json::parse(rec)["data"], basilo::apilog::kMask) << route << ": " << rec;
    EXPECT_EQ(rec.find(token), std::string::npos) << route;
    EXPECT_EQ(rec.find(renewed), std::string::npos) << route;
  }
  // The auth reply holds no token, so it is logged unmasked, and the user's name is visible in it.
  const std::string auth = recorded("/v2/auth");
  EXPECT_NE(auth.find("\"name\":\"Moe\""), std::string::npos) << "a reply without secrets is kept: " << auth;
  // The hook is cleared before mu, cv and replies go out of scope; TearDown clears it again.
  restiva::WithPostResponseTrace(nullptr);
}

// The administration endpoints: an administrator, a customer and their tokens.
class Admin : public Accounts {
 protected:
  // The administrator gets the phone-number login and the customer gets the name "Cabc", which the
  // list-query test relies on.
  void SetUp() override {
    Accounts::SetUp();
    if (IsSkipped()) return;
    adm_ = Create({"login", "13800138000", "name", "Ann", "passwd", "Secret12", "role", kAdmin});
    cust_ = Create({"login", "c@example.com", "name", "Cabc", "passwd", "Secret12", "role", kCustomer});
    ta_ = Login("13800138000", "Secret12").data()["token"];
    tc_ = Login("c@example.com", "Secret12").data()["token"];
  }
  // Sends a DELETE through hub_->Do; its parameters travel in the URL's query string.
  korvane::testing::Response Delete(const std::string& path) {
    base::http::ClientRequest req;
    req.method = "DELETE";
    req.url = path;
    return hub_->Do(req);
  }
  static constexpr uint64_t kCustomer = uint64_t(basilo::RoleCustomer);
  uint64_t adm_ = 0, cust_ = 0;
  std::string ta_, tc_;
};

TEST_F(Admin, ResetPassRefusalsAndANewPasswordThatLogsIn) {
  const std::string id = std::to_string(adm_);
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
  // The cases cover self-reset, an unknown id, a missing id (read as 0) and a customer caller
  // stopped by the role guard.
  for (const auto& c : cases) {
    auto r = hub_->Post("/api/resetpass", c.form);
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.mesg(), c.mesg);
  }

  // The new password is 8 alphanumeric characters and passes the password rules. The old password
  // now fails with 403 and the new one logs in.
  auto r = hub_->Post("/api/resetpass", Form({{"t", ta_}, {"id", std::to_string(cust_)}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  const std::string pass = r.data();
  EXPECT_EQ(pass.size(), 8u);
  for (char c : pass) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << pass;
  EXPECT_EQ(basilo::CheckPassword(pass), nullptr);
  EXPECT_EQ(Login("c@example.com", "Secret12").code(), 403);
  EXPECT_EQ(Login("c@example.com", pass).code(), 200);
  // The reset ended the customer's session.
  EXPECT_EQ(Auth(tc_).mesg(), "token expired");
}

TEST_F(Admin, RolesSetRenameDeleteAndTheirRefusals) {
  auto roleNames = [&] {
    // Reading roles needs only a valid token, so the customer's token is used.
    auto g = hub_->Get("/api/role?t=" + tc_);  // any valid token may read
    EXPECT_EQ(g.code(), 200) << g.body;
    std::map<int64_t, std::string> out;
    for (const auto& ri : g.data()) out[ri["idx"].get<int64_t>()] = ri["name"];
    return out;
  };
  EXPECT_EQ(roleNames()[1], "管理员");

  auto post = [&](const std::string& t, const std::string& id, const std::string& name) {
    return hub_->Post("/api/role", Form({{"t", t}, {"id", id}, {"name", name}, {"memo", "m"}}));
  };
  // Writing roles is refused to a customer with a permission message, not with the guard's role
  // message.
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
  // Each case is posted with the administrator's token, so only the role data decides the code.
  for (const auto& c : cases) {
    auto r = post(ta_, c.id, c.name);
    EXPECT_EQ(r.code(), c.code) << c.id << " " << r.body;
  }
  // A name conflict leaves nothing created at the requested index.
  EXPECT_EQ(post(ta_, "4", "Ops").mesg(), "角色名称已被使用");
  auto names = roleNames();
  EXPECT_EQ(names[3], "Ops");
  EXPECT_FALSE(names.count(4));

  // In use: kept; unused: gone.
  Create({"login", "ops@example.com", "name", "O", "passwd", "Secret12", "role", uint64_t(basilo::RoleOf(3))});
  // Role 3 is held by an account, so deletion is refused with 423. An unused role is removed with
  // 200.
  auto held = Delete("/api/role?t=" + ta_ + "&id=3");
  EXPECT_EQ(held.code(), 423);
  EXPECT_EQ(held.mesg(), "角色已被使用（不能删除）");
  EXPECT_EQ(Delete("/api/role?t=" + tc_ + "&id=3").code(), 403);
  ASSERT_EQ(post(ta_, "5", "Spare").code(), 200);
  EXPECT_EQ(Delete("/api/role?t=" + ta_ + "&id=5").code(), 200);
  names = roleNames();
  EXPECT_TRUE(names.count(3));
  EXPECT_FALSE(names.count(5));
}

// The account loses the admin bit while its token keeps it. /api/role checks the account and
// refuses, while the user list's guard checks the token and admits.
TEST_F(Admin, RoleEndpointJudgesTheAccountWhileTheGuardJudgesTheToken) {
  // The record loses the bit behind the live session.
  sqlino::Exec(hub_->DB(), "UPDATE _um_users SET role=? WHERE id=?", kCustomer, adm_);
  usermgr::InvalidateUser(adm_);
  EXPECT_EQ(hub_->Post("/api/role", Form({{"t", ta_}, {"id", "6"}, {"name", "N"}})).code(), 403);
  EXPECT_EQ(hub_->Get("/api/ui/users?t=" + ta_).code(), 200);
}

TEST_F(Admin, UserListFiltersPagesAndMarksTheCaller) {
  Create({"login", "xabcx@example.com", "name", "X", "passwd", "Secret12", "role", kCustomer});
  Create({"login", "b@example.com", "name", "Bob", "passwd", "Secret12", "role", kAdmin | kCustomer});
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
  // There are four accounts: the administrator, the customer, xabcx and Bob.
  const Json all = list("");
  EXPECT_EQ(all["total"], 4);
  for (const auto& u : all["list"]) {
    // self is 1 only on the caller's own row. Ids and status come back as strings.
    EXPECT_EQ(u["self"], u["id"] == std::to_string(adm_) ? 1 : 0) << u;
    EXPECT_EQ(u["status"], "0");
  }
  // Filtering by the admin bit finds both holders, including Bob, who also holds the customer bit.
  EXPECT_EQ(logins(list("&roles=" + std::to_string(kAdmin))),
            (std::set<std::string>{"13800138000", "b@example.com"}));
  // An item that is no number counts as nothing; the low bits are no role.
  EXPECT_EQ(logins(list("&roles=junk,1," + std::to_string(kAdmin))),
            (std::set<std::string>{"13800138000", "b@example.com"}));
  EXPECT_EQ(logins(list("&query=abc")), (std::set<std::string>{"c@example.com", "xabcx@example.com"}));
  EXPECT_EQ(logins(list("&id=" + std::to_string(cust_))), (std::set<std::string>{"c@example.com"}));

  // total counts every match, while the list holds only the requested page.
  const Json page = list("&limit=1&page=2");
  EXPECT_EQ(page["total"], 4);
  ASSERT_EQ(page["list"].size(), 1u);
  EXPECT_EQ(list("&query=nothing-like-it")["list"].size(), 0u);

  // Bob's combined role value is listed as two role entries.
  const Json b = list("&query=Bob")["list"].at(0);
  EXPECT_EQ(b["role"].size(), 2u);
  EXPECT_EQ(hub_->Get("/api/ui/users?t=" + tc_).code(), 403);

  // The developer's role is bit 63: its value lies past the signed range and still filters.
  Create({"login", "dev@example.com", "name", "Dev", "passwd", "Secret12", "role", uint64_t(basilo::RoleDeveloper)});
  // Bit 63 is 9223372036854775808, beyond INT64_MAX, yet the unsigned decimal still filters.
  EXPECT_EQ(logins(list("&roles=" + std::to_string(uint64_t(basilo::RoleDeveloper)))),
            (std::set<std::string>{"dev@example.com"}));
}

TEST_F(Admin, UserCreateEditDisableAndTheirRefusals) {
  auto post = [&](base::http::Values form) {
    form.Add("t", ta_);
    return hub_->Post("/api/ui/users", form);
  };
  // The login and the name are stored with their surrounding spaces trimmed.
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
  ASSERT_EQ(post(Form({{"id", id}, {"status", "1"}})).code(), 200);
  // The reload shows the name changed, the roles kept without a roles field, and status 1. Logging
  // in is then refused with 403.
  u = usermgr::LoadUser(u->ID);
  EXPECT_EQ(u->Name, "Neo2");
  EXPECT_EQ(uint64_t(u->Role), kCustomer);
  EXPECT_EQ(u->Status, 1);
  EXPECT_EQ(Login("new@example.com", "Secret12").code(), 403);

  // The caller may rename itself, not disable itself.
  EXPECT_EQ(post(Form({{"id", std::to_string(adm_)}, {"name", "Ann2"}})).code(), 200);
  EXPECT_EQ(usermgr::LoadUser(adm_)->Name, "Ann2");

  // The cases cover self-disable, a low-bit value that is no role, a combined value inside a list,
  // an out-of-range status, and a duplicate login that surfaces as 500 with the inner 409 in its
  // message.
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
    // rfind at position 0 tests for a prefix, and an empty prefix matches any message.
    EXPECT_EQ(res.mesg().rfind(c.mesg_prefix, 0), 0u) << res.mesg();
  }
  // None of the refused requests changed the administrator's status or the edited account's roles.
  EXPECT_EQ(usermgr::LoadUser(adm_)->Status, 0);
  EXPECT_EQ(uint64_t(usermgr::LoadUser(u->ID)->Role), kCustomer);
  EXPECT_EQ(hub_->Post("/api/ui/users", Form({{"t", tc_}, {"name", "x"}})).code(), 403);
}

TEST_F(Admin, UserDelete) {
  // Deleting an id that does not exist still answers 200.
  EXPECT_EQ(Delete("/api/ui/users?t=" + ta_ + "&id=99999").code(), 200);
  auto self = Delete("/api/ui/users?t=" + ta_ + "&id=" + std::to_string(adm_));
  EXPECT_EQ(self.code(), 403);
  EXPECT_EQ(self.mesg(), "禁止本人进行此操作");
  EXPECT_NE(usermgr::LoadUser(adm_), nullptr);
  EXPECT_EQ(Delete("/api/ui/users?t=" + tc_ + "&id=" + std::to_string(adm_)).code(), 403);

  // Once deleted, the account is gone and its login answers 404.
  EXPECT_EQ(Delete("/api/ui/users?t=" + ta_ + "&id=" + std::to_string(cust_)).code(), 200);
  EXPECT_EQ(usermgr::LoadUser(cust_), nullptr);
  EXPECT_EQ(Login("c@example.com", "Secret12").code(), 404);
}

TEST_F(Admin, AFailedHandOverIsARecordOfTheServiceLogAndTheDeletionStands) {
  // Pointing the operation log at a missing table makes recording fail. The table is reset right
  // after the one request, before any assertion can end the test.
  basilo::detail::SetOpLogTable("no_such_oplog");
  auto r = Delete("/api/ui/users?t=" + ta_ + "&id=" + std::to_string(cust_));
  basilo::detail::SetOpLogTable("");
  EXPECT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(usermgr::LoadUser(cust_), nullptr);

  std::ifstream in(hub_->Dir() + "/log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = log.find(": 记录操作失败\n");
  ASSERT_NE(at, std::string::npos) << log;
  // A record runs up to the next "\n- ". If none follows, the length overshoots and substr takes
  // the rest of the log.
  const std::string rec = log.substr(at, log.find("\n- ", at) - at);
  EXPECT_NE(rec.find("\n  data: "), std::string::npos) << rec;
  EXPECT_NE(rec.find("\n  error: "), std::string::npos) << rec;
  EXPECT_NE(rec.find("no_such_oplog"), std::string::npos) << rec;
}

}  // namespace
