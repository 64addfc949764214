// Sessions (one per login, ended by a refresh, an edit or a deletion) on an in-process hub, also
// while logins run at once: no failure from the database's lock handling, no session lost or
// kept too long.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "basilo/role.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/upload.h"
#include "korvane/start.h"
#include "korvane/tasks/store_cleaner.h"
#include "korvane/api/usermgr_testing.h"
#include "korvane/testing.h"
#include "sqlino/sqlino.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::AllAtOnce;
using korvane::testing::Form;
using korvane::testing::Json;
using korvane::testing::kAdmin;
using korvane::testing::kCustomer;
using korvane::testing::Response;

constexpr uint64_t kDeveloper = basilo::RoleDeveloper;

// A published bcrypt vector at cost 5: logins check it in a few milliseconds, where the cost of
// the hashes the hub makes (11) would spend a tenth of a second of a core on each.
constexpr const char* kCheapPass = "U*U";
constexpr const char* kCheapHash = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

class Sessions : public korvane::testing::UserMgrTest {
 protected:
  void SetUp() override {
    korvane::detail::SetTokenCheck(nullptr);
    UserMgrTest::SetUp();
  }
  std::string Yaml() const override { return "user_mgr: {dev_auth: devcode-1}\n"; }
  korvane::testing::Parts HubParts() const override { return {.users = true, .texts = true}; }
  std::vector<korvane::EndpointGroup> Groups() const override {
    return {korvane::registerUserManagement, korvane::installUploadHandler};
  }
  void TearDown() override {
    usermgr::detail::HoldIssues(nullptr);
    usermgr::detail::HoldIssuedReads(nullptr);
    korvane::stopStoreCleaner();
    hub_.reset();
  }

  // n accounts "u<i>@example.com" with the cheap password; their ids by i.
  std::vector<uint64_t> CheapAccounts(int n, uint64_t role = 0) {
    std::string sql = "INSERT INTO _um_users (login,name,passwd,role) VALUES ";
    sqlino::Args args;
    for (int i = 0; i < n; ++i) {
      sql += i ? ",(?,?,?,?)" : "(?,?,?,?)";
      args.insert(args.end(), {"u" + std::to_string(i) + "@example.com", "u" + std::to_string(i),
                               std::string(kCheapHash), role});
    }
    sqlino::Exec(hub_->DB(), sql, args);
    std::vector<uint64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(usermgr::LoadByAccount("u" + std::to_string(i) + "@example.com")->ID);
    return ids;
  }
  // The one account "u0@example.com" with the cheap password, on tables and caches emptied.
  uint64_t OnlyAccount(uint64_t role) {
    sqlino::Exec(hub_->DB(), "DELETE FROM _um_users");
    sqlino::Exec(hub_->DB(), "DELETE FROM _um_tokens");
    usermgr::detail::ResetCaches();
    return CheapAccounts(1, role).front();
  }
  // Runs change once, on the issuing thread, when the next issue of a session of the account
  // begins: after the login's own checks, before the issue's transaction.
  void ChangeBeforeIssue(uint64_t id, std::function<void()> change) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    usermgr::detail::HoldIssues([id, once, change = std::move(change)](uint64_t account) {
      if (account == id && !once->exchange(true)) change();
    });
  }
  // The role bits a token carries, as /api/auth reads them; 0 when it does not pass.
  uint64_t AuthRoles(const std::string& t) {
    auto r = Auth(t);
    return r.code() == 200 ? uint64_t(usermgr::RolesOf(std::stoull(r.data()["uid"].get<std::string>()))) : 0;
  }
  Response Upload(const std::string& t) {
    base::http::ClientRequest req("POST", "/api/upload?name=s.txt&t=" + t);
    req.header.Set("Content-Type", "application/octet-stream");
    req.body = "data";
    return hub_->Do(std::move(req));
  }
};

TEST_F(Sessions, ManyLoginsOfDifferentAccountsAtOnceAllSucceed) {
  constexpr int kLogins = 200;
  const std::vector<uint64_t> ids = CheapAccounts(kLogins);
  std::vector<Response> replies(kLogins);
  AllAtOnce(kLogins, [&](int i) { replies[i] = Login("u" + std::to_string(i) + "@example.com", kCheapPass); });
  std::map<int64_t, int> codes;
  for (const auto& r : replies) codes[r.code()]++;
  EXPECT_EQ(codes, (std::map<int64_t, int>{{200, kLogins}})) << "one of them: " << [&] {
    for (const auto& r : replies)
      if (r.code() != 200) return r.body;
    return std::string();
  }();
  for (int i = 0; i < kLogins; ++i) {
    EXPECT_EQ(hub_->LiveSessions(ids[i]), 1) << i;
  }
}

TEST_F(Sessions, TwoLoginsOfOneAccountAtOnceLeaveOneSession) {
  const uint64_t id = CheapAccounts(1).front();
  // A few rounds: each is a new chance for the two to meet inside the database.
  for (int round = 0; round < 5; ++round) {
    Response r[2];
    AllAtOnce(2, [&](int i) { r[i] = Login("u0@example.com", kCheapPass); });
    ASSERT_EQ(r[0].code(), 200) << r[0].body;
    ASSERT_EQ(r[1].code(), 200) << r[1].body;
    EXPECT_EQ(hub_->LiveSessions(id), 1) << round;
    const int alive = (Auth(r[0].data()["token"]).code() == 200) + (Auth(r[1].data()["token"]).code() == 200);
    EXPECT_EQ(alive, 1) << round;
  }
}

TEST_F(Sessions, AFailedRefreshKeepsTheOldToken) {
  CheapAccounts(1);
  const std::string old = Login("u0@example.com", kCheapPass).data()["token"];
  sqlino::Exec(hub_->DB(),
               "CREATE TRIGGER refuse_sessions BEFORE INSERT ON _um_tokens FOR EACH ROW "
               "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='no new sessions'");
  auto failed = hub_->Post("/api/token", Form({{"t", old}}));
  EXPECT_EQ(failed.code(), 500) << failed.body;
  sqlino::Exec(hub_->DB(), "DROP TRIGGER refuse_sessions");
  EXPECT_EQ(Auth(old).code(), 200) << Auth(old).body;

  // A refresh that works ends the old token at once.
  auto renewed = hub_->Post("/api/token", Form({{"t", old}}));
  ASSERT_EQ(renewed.code(), 200) << renewed.body;
  EXPECT_EQ(Auth(renewed.data()["token"]).code(), 200);
  auto gone = Auth(old);
  EXPECT_EQ(gone.code(), 401);
  EXPECT_EQ(gone.mesg(), "token expired");
}

TEST_F(Sessions, AnEditEndsSessionsOnlyWhenRolesStatusOrPasswordChange) {
  const std::vector<uint64_t> ids = CheapAccounts(2, kCustomer);
  sqlino::Exec(hub_->DB(), "UPDATE _um_users SET role=? WHERE id=?", {kAdmin, ids[0]});
  usermgr::InvalidateUser(ids[0]);
  const std::string admin = Login("u0@example.com", kCheapPass).data()["token"];
  std::string cust = Login("u1@example.com", kCheapPass).data()["token"];
  auto edit = [&](base::http::Values form) {
    form.Add("t", admin);
    auto r = hub_->Post("/api/ui/users", form);
    EXPECT_EQ(r.code(), 200) << r.body;
  };

  // The editor sends the roles every time: unchanged, they end nothing, the editor's own
  // session included.
  edit(Form({{"id", std::to_string(ids[0])}, {"name", "Boss"}, {"roles", std::to_string(kAdmin)}}));
  EXPECT_EQ(Auth(admin).code(), 200);
  edit(Form({{"id", std::to_string(ids[1])}, {"name", "Cy"}, {"roles", std::to_string(kCustomer)}, {"status", "0"}}));
  EXPECT_EQ(Auth(cust).code(), 200);

  struct Case {
    const char* what;
    base::http::Values form;
  } cases[] = {
      {"role", Form({{"roles", std::to_string(kCustomer) + "," + std::to_string(kAdmin)}})},
      {"status", Form({{"status", "1"}})},
      {"password", Form({{"pass", "Another12"}})},
  };
  for (auto& c : cases) {
    sqlino::Exec(hub_->DB(), "UPDATE _um_users SET status=0 WHERE id=?", {ids[1]});
    usermgr::InvalidateUser(ids[1]);
    cust = usermgr::IssueToken(ids[1], basilo::Role(kCustomer)).first;
    ASSERT_EQ(Auth(cust).code(), 200) << c.what;
    c.form.Add("id", std::to_string(ids[1]));
    edit(c.form);
    auto r = Auth(cust);
    EXPECT_EQ(r.code(), 401) << c.what;
    EXPECT_EQ(r.mesg(), "token expired") << c.what;
  }
  EXPECT_EQ(Auth(admin).code(), 200);
}

TEST_F(Sessions, ADeletedAccountsTokenFailsAtOnce) {
  const std::vector<uint64_t> ids = CheapAccounts(2);
  sqlino::Exec(hub_->DB(), "UPDATE _um_users SET role=? WHERE id=?", {kAdmin, ids[0]});
  usermgr::InvalidateUser(ids[0]);
  const std::string admin = Login("u0@example.com", kCheapPass).data()["token"];
  const std::string doomed = Login("u1@example.com", kCheapPass).data()["token"];
  ASSERT_EQ(Auth(doomed).code(), 200);
  ASSERT_EQ(Upload(doomed).code(), 200);

  base::http::ClientRequest del("DELETE", "/api/ui/users?t=" + admin + "&id=" + std::to_string(ids[1]));
  ASSERT_EQ(hub_->Do(std::move(del)).code(), 200);
  auto r = Auth(doomed);
  EXPECT_EQ(r.code(), 401);
  EXPECT_EQ(r.mesg(), "token expired");
  EXPECT_EQ(Upload(doomed).body, "{\"mesg\":\"HTTP/401 无有效访问令牌\",\"code\":403}\n");
  EXPECT_EQ(hub_->LiveSessions(ids[1]), 0);
  EXPECT_EQ(Auth(admin).code(), 200);
}

// What commits between a login's checks and its issue counts: the login answers as it would
// now, and a session it issues carries the stored roles.
TEST_F(Sessions, ALoginInFlightIssuesForTheAccountAsItIsThen) {
  using usermgr::SetUser;
  struct Case {
    const char* what;
    const char* path;  // the password login, or the e-mail login with the developer code
    std::function<void(uint64_t)> change;
    int64_t code;
    std::string mesg;
  } cases[] = {
      {"deleted", "/api/login", [](uint64_t id) { ASSERT_EQ(usermgr::DelUser(0, id), nullptr); }, 404,
       "用户'u0@example.com'不存在"},
      {"disabled", "/api/login", [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "status", 1}).second, nullptr); },
       403, "用户'u0@example.com'已被禁用"},
      {"new password", "/api/login",
       [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "passwd", "Another12"}).second, nullptr); }, 403,
       "用户名/密码不匹配"},
      {"demoted", "/api/login",
       [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "role", kCustomer}).second, nullptr); }, 200, ""},
      {"deleted, code", "/api/login/email", [](uint64_t id) { ASSERT_EQ(usermgr::DelUser(0, id), nullptr); }, 404,
       "未知用户"},
      {"no longer developer, code", "/api/login/email",
       [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "role", kAdmin}).second, nullptr); }, 403, "验证码错误"},
      {"demoted, code", "/api/login/email",
       [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "role", kCustomer | kDeveloper}).second, nullptr); },
       200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t id = OnlyAccount(kAdmin | kDeveloper);
    ChangeBeforeIssue(id, [&] { c.change(id); });
    const bool by_code = std::string(c.path) != "/api/login";
    auto r = hub_->Post(c.path, by_code ? Form({{"email", "u0@example.com"}, {"otp", "devcode-1"}})
                                        : Form({{"user", "u0@example.com"}, {"pass", kCheapPass}}));
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.mesg(), c.mesg);
    if (c.code != 200) {
      EXPECT_EQ(hub_->LiveSessions(id), 0);
      continue;
    }
    const std::string t = r.data()["token"];
    EXPECT_EQ(r.data()["role"], kCustomer | (by_code ? kDeveloper : 0));
    EXPECT_EQ(AuthRoles(t), kCustomer | (by_code ? kDeveloper : 0));
    auto list = hub_->Get("/api/ui/users?t=" + t);
    EXPECT_EQ(list.code(), 403) << list.body;
  }
}

// An edit or a deletion that comes while an issue is between its read of the account and its
// commit waits for the issue (the read's share lock), then ends the new session: the login
// answers as the account was when it was read, and its token opens nothing after the edit.
TEST_F(Sessions, AnEditDuringTheIssueEndsTheSessionItIssues) {
  using usermgr::SetUser;
  struct Case {
    const char* what;
    std::function<void(uint64_t)> change;
  } cases[] = {
      {"disabled", [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "status", 1}).second, nullptr); }},
      {"new password", [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "passwd", "Another12"}).second, nullptr); }},
      {"demoted", [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "role", kCustomer}).second, nullptr); }},
      {"deleted", [](uint64_t id) { ASSERT_EQ(usermgr::DelUser(0, id), nullptr); }},
  };
  // Whether a transaction on this test's database waits for a lock. The server's transaction list
  // does not always show a locking read that waits (seen missing for the whole 50 s wait while
  // other tests ran), so a statement still running after a second on this otherwise idle database
  // counts as waiting too.
  auto aLockWaits = [this] {
    int64_t n = 0;
    sqlino::Scan(sqlino::Row(sqlino::Query(
                     hub_->DB(),
                     "SELECT (SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p "
                     "ON p.ID=t.trx_mysql_thread_id WHERE t.trx_state='LOCK WAIT' AND p.DB=DATABASE()) + "
                     "(SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE() AND ID<>CONNECTION_ID() "
                     "AND COMMAND IN ('Query','Execute') AND INFO IS NOT NULL AND TIME>=1)")),
                 n);
    return n > 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t id = OnlyAccount(kAdmin);
    std::future<void> edit;
    // Inside the issue's transaction: the edit starts, and the issue goes on once the edit has
    // committed or waits for a lock.
    usermgr::detail::HoldIssuedReads([&](uint64_t account) {
      if (account != id || edit.valid()) return;
      edit = std::async(std::launch::async, [&] { c.change(id); });
      while (edit.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && !aLockWaits()) {
      }
    });
    auto r = Login("u0@example.com", kCheapPass);
    ASSERT_TRUE(edit.valid());
    edit.get();
    usermgr::detail::HoldIssuedReads(nullptr);
    ASSERT_EQ(r.code(), 200) << r.body;
    auto after = Auth(r.data()["token"]);
    EXPECT_EQ(after.code(), 401) << after.body;
    EXPECT_EQ(after.mesg(), "token expired");
    EXPECT_EQ(hub_->LiveSessions(id), 0);
  }
}

// A refresh whose account or old session ends between the guard and the issue issues nothing.
TEST_F(Sessions, ARefreshInFlightIssuesForTheAccountAsItIsThen) {
  using usermgr::SetUser;
  struct Case {
    const char* what;
    std::function<void(uint64_t)> change;
    int64_t code;
    std::string mesg;  // "%d": the account id
  } cases[] = {
      {"deleted", [](uint64_t id) { ASSERT_EQ(usermgr::DelUser(0, id), nullptr); }, 403, "用户'%d'不存在"},
      {"disabled", [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "status", 1}).second, nullptr); }, 403,
       "用户'u0@example.com'已被禁用"},
      {"new password", [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "passwd", "Another12"}).second, nullptr); },
       401, "token expired"},
      {"demoted", [](uint64_t id) { ASSERT_EQ(SetUser(0, {"id", id, "role", kCustomer}).second, nullptr); }, 401,
       "token expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t id = OnlyAccount(kAdmin);
    const std::string old = Login("u0@example.com", kCheapPass).data()["token"];
    ASSERT_EQ(AuthRoles(old), kAdmin);
    ChangeBeforeIssue(id, [&] { c.change(id); });
    auto r = hub_->Post("/api/token", Form({{"t", old}}));
    EXPECT_EQ(r.code(), c.code) << r.body;
    std::string mesg = c.mesg;
    if (auto at = mesg.find("%d"); at != std::string::npos) mesg.replace(at, 2, std::to_string(id));
    EXPECT_EQ(r.mesg(), mesg);
    EXPECT_EQ(hub_->LiveSessions(id), 0);
    EXPECT_EQ(Auth(old).code(), 401);
  }
}

TEST_F(Sessions, APasswordHoldingNulIsAMismatch) {
  CheapAccounts(1);
  const std::string pass(kCheapPass);
  for (const std::string& p : {pass + std::string(1, '\0') + "anything", pass + std::string(1, '\0')}) {
    auto r = Login("u0@example.com", p);
    EXPECT_EQ(r.code(), 403) << r.body;
    EXPECT_EQ(r.mesg(), "用户名/密码不匹配");
  }
  EXPECT_EQ(Login("u0@example.com", pass).code(), 200);
}

}  // namespace
