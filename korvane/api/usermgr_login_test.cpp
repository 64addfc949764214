// The logins, the login reply, tokens, the guards and the route table of user management on an
// in-process hub with its real database.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "base/http/http_test_util.h"
#include "base/testing/eventually.h"
#include "basilo/apilog/apilog.h"
#include "basilo/role.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/usermgr_testing.h"
#include "korvane/testing.h"
#include "restiva/restiva.h"
#include "restiva/trace.h"
#include "usermgr/hasher.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Form;
using korvane::testing::Json;
using korvane::testing::kAdmin;
using korvane::testing::kCustomer;

// A hub serving the user-management endpoints and one admin-only endpoint for the guards.
class Accounts : public korvane::testing::UserMgrTest {
 protected:
  std::string Yaml() const override { return yaml_; }
  std::vector<korvane::EndpointGroup> Groups() const override {
    return {korvane::registerUserManagement, [](base::http::ServeMux& mux) {
              auto h = restiva::handler::GET(restiva::param::New<std::string>("t")->IsRequired())
                           ->WithActions(usermgr::ValidateToken, usermgr::RoleIs({basilo::RoleAdmin}),
                                         [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request&) {
                                           return restiva::Result(restiva::Reply(200)->WithData(
                                               Json(usermgr::GetContextualUser(a)->Login)));
                                         });
              restiva::Register(restiva::api::New("/test/admin")->WithHandlers(h), {&mux});
            }};
  }

  std::string yaml_;
};

TEST_F(Accounts, PasswordLoginAndItsRefusals) {
  const uint64_t id = CreateAccount(
      {"login", "13800138000", "name", "Ann", "passwd", "Secret12", "role", kAdmin, "email", "ann@example.com"});
  CreateAccount({"login", "off@example.com", "name", "Off", "passwd", "Secret12", "status", 1});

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
  const uint64_t id = CreateAccount({"login", "13800138000", "name", "Ann", "passwd", "Secret12", "role", kAdmin});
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
  const uint64_t cust = CreateAccount({"login", "c@example.com", "name", "C", "passwd", "Secret12", "role", kCustomer});
  const std::string tc = Login("c@example.com", "Secret12").data()["token"];
  // The role names are translated once: a translated name is not itself a tag.
  sqlino::Exec(hub_->DB(), "INSERT INTO lang (lng,tag,txt,def) VALUES ('zh_CN','管理员','twice',1)");
  auto r = hub_->Get("/test/admin?t=" + tc);
  sqlino::Exec(hub_->DB(), "DELETE FROM lang WHERE tag='管理员'");
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "您的角色必须是：管理员");
  EXPECT_EQ(hub_->Get("/test/admin?t=").code(), 400);

  // An account disabled behind a live session: refused, and no refresh.
  const uint64_t adm = CreateAccount({"login", "a@example.com", "name", "A", "passwd", "Secret12", "role", kAdmin});
  const std::string ta = Login("a@example.com", "Secret12").data()["token"];
  sqlino::Exec(hub_->DB(), "UPDATE _um_users SET status=1 WHERE id=?", adm);
  usermgr::InvalidateUser(adm);
  EXPECT_EQ(hub_->Get("/test/admin?t=" + ta).mesg(), "用户'a@example.com'已被禁用");
  EXPECT_EQ(hub_->Post("/api/token", Form({{"t", ta}})).code(), 403);

  // A deleted account: its sessions end with it; a session issued for its id afterwards
  // still passes "auth", but not the guard.
  ASSERT_EQ(usermgr::DelUser(0, cust), nullptr);
  EXPECT_EQ(Auth(tc).code(), 401);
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

// Replies that hand out a token stay masked in the API-call log at the paths the route table
// moves them to; others are recorded as they are.
class MovedSecretRoutes : public Accounts {
 protected:
  MovedSecretRoutes() { yaml_ = "user_mgr: {routes: {login: /v2/login, token: /v2/token, auth: /v2/auth}}\n"; }
  void TearDown() override {
    restiva::WithTraceFlagFunc(nullptr);
    restiva::WithPostResponseTrace(nullptr);
  }
};

TEST_F(MovedSecretRoutes, TheirRepliesAreMaskedInTheCallLog) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> replies;  // route -> recorded reply
  restiva::WithTraceFlagFunc([](const base::http::Request&) { return 1; });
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

  CreateAccount({"login", "m@example.com", "name", "Moe", "passwd", "Secret12", "role", kAdmin});
  auto r = hub_->Post("/v2/login", Form({{"user", "m@example.com"}, {"pass", "Secret12"}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  const std::string token = r.data()["token"];
  r = hub_->Post("/v2/token", Form({{"t", token}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  const std::string renewed = r.data()["token"];
  ASSERT_EQ(Json::parse(hub_->Get("/v2/auth?t=" + renewed).body)["code"], 200);

  for (const char* route : {"/v2/login", "/v2/token"}) {
    const std::string rec = recorded(route);
    ASSERT_TRUE(Json::accept(rec)) << route << ": " << rec;
    EXPECT_EQ(Json::parse(rec)["data"], basilo::apilog::kMask) << route << ": " << rec;
    EXPECT_EQ(rec.find(token), std::string::npos) << route;
    EXPECT_EQ(rec.find(renewed), std::string::npos) << route;
  }
  const std::string auth = recorded("/v2/auth");
  EXPECT_NE(auth.find("\"name\":\"Moe\""), std::string::npos) << "a reply without secrets is kept: " << auth;
  restiva::WithPostResponseTrace(nullptr);
}

// Password logins on one hashing thread with one place in its queue, whose runs wait until the
// test opens them and then refuse the password.
class GatedChecks : public korvane::testing::UserMgrTest {
 protected:
  void SetUp() override {
    UserMgrTest::SetUp();
    if (IsSkipped()) return;
    CreateAccount({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
    before_ = usermgr::detail::SetHashing(std::make_shared<usermgr::detail::Hasher>(usermgr::detail::Hasher::Options{
        .threads = 1, .queue = 1, .crypt = [open = open_](const std::string&, const std::string&) {
          open.wait();
          return std::optional<std::string>();
        }}));
  }
  void TearDown() override {
    Open();
    for (auto& f : logins_) f.wait();
    usermgr::detail::SetHashing(before_);
    UserMgrTest::TearDown();
  }
  void Open() {
    if (!opened_.exchange(true)) gate_.set_value();
  }
  // A login that waits on the gate, from a client that stays.
  std::shared_future<korvane::testing::Response> HeldLogin() {
    logins_.push_back(std::async(std::launch::async, [this] { return Login("13800138000", "wrong"); }).share());
    return logins_.back();
  }
  usermgr::detail::Hasher::Load Load() { return usermgr::detail::Hashing()->Now(); }

  std::promise<void> gate_;
  std::shared_future<void> open_ = gate_.get_future().share();
  std::atomic<bool> opened_{false};
  std::shared_ptr<usermgr::detail::Hasher> before_;
  std::vector<std::shared_future<korvane::testing::Response>> logins_;
};

TEST_F(GatedChecks, ALoginWhoseClientHasGoneRunsNoCheck) {
  auto held = HeldLogin();
  ASSERT_TRUE(base::testing::Eventually([&] { return Load().runs == 1; }));

  const std::string body = "user=13800138000&pass=wrong";
  {
    base::http::testing::Dialed c(hub_->Port());
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(c.Send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(base::testing::Eventually([&] { return Load().queued == 1; }));
  }
  // Its handler stops waiting with the hashing thread still held.
  EXPECT_TRUE(base::testing::Eventually([&] { return Load().queued == 0 && Load().waiting == 1; }));
  Open();
  EXPECT_EQ(held.get().code(), 403);
  EXPECT_EQ(Load().runs, 1u) << "a password check ran for a client that had gone";
}

TEST_F(GatedChecks, ALoginPastAFullQueueIsRefusedAtOnceWith503) {
  HeldLogin();
  ASSERT_TRUE(base::testing::Eventually([&] { return Load().runs == 1; }));
  auto queued = HeldLogin();
  ASSERT_TRUE(base::testing::Eventually([&] { return Load().queued == 1; }));

  auto r = Login("13800138000", "wrong");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header.Get("Retry-After"), "5");
  EXPECT_EQ(r.body, "503 Service Unavailable: too many password checks waiting\n");
  // The old password of an account holder's change waits in the same queue.
  auto own = hub_->Post("/api/user", Form({{"t", korvane::testing::TokenOf(usermgr::LoadByAccount("13800138000")->ID)},
                                           {"auth", "Secret12"}, {"pass", "Secret34"}}));
  EXPECT_EQ(own.status, 503);
  Open();
  EXPECT_EQ(queued.get().code(), 403);
  EXPECT_EQ(Load().runs, 2u);
}

}  // namespace
