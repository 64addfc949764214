// The user store, sessions and guards against a real database.
#include "usermgr/usermgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/testing/eventually.h"
#include "restiva/restiva.h"
#include "sqlino/testing.h"
#include "tallyx/tallyx.h"
#include "basilo/passwd.h"
#include "usermgr/internal.h"

namespace usermgr {
namespace {

using basilo::RoleAdmin;
using basilo::RoleCustomer;

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    tdb_ = std::make_unique<sqlino::testing::TempDatabase>(
        std::string("um_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Options o;
    o.UserRoles = "2";
    Init(tdb_->Open(), &o);
    ASSERT_TRUE(basilo::SetRole(2, "role_customer", "").first);
  }
  void TearDown() override { tdb_.reset(); }

  static uint64_t Create(Props props) {
    auto [m, err] = SetUser(0, props);
    EXPECT_EQ(err, nullptr) << (err ? err->Error() : "");
    return m.value("id", uint64_t(0));
  }

  std::unique_ptr<sqlino::testing::TempDatabase> tdb_;
};

Json Bytes(std::string b) { return Json::binary(std::vector<uint8_t>(b.begin(), b.end())); }

TEST_F(Store, RefusedProperties) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    Props props;
    std::string text;
  };
  const Case cases[] = {
      {{"login", "a@b.cn", "name"}, "unpaired props"},
      {{1, "x", "login", "a@b.cn"}, "prop key must be string"},
      {{"name", "x"}, "missing 'id' or 'login'"},
      {{"login", "1234567890"}, "'1234567890'不是合法的手机号"},
      {{"login", "123456789012"}, "'123456789012'不是合法的手机号"},
      {{"login", 123456789012LL}, "'123456789012'不是合法的手机号"},
      {{"login", "a@b.cn", "role", uint64_t(basilo::RoleOf(9))}, "invalid role"},
      {{"login", "a@b.cn", "avatar", Bytes("GIF89a....")}, "avatar must be JPEG or PNG"},
      {{"login", "a@b.cn", "avatar", "not bytes"}, "avatar must be JPEG or PNG"},
      // The column holds 65,535 bytes: one more would be cut, so it is refused.
      {{"login", "a@b.cn", "avatar", Bytes(png + std::string(65535 - 8 + 1, 'x'))}, "avatar size exceeded 64K"},
      {{"login", "a@b.cn", "phone", "2\n0"}, "malformed credential"},
      {{"login", "a@b.cn", "passwd", "short"}, "basilo:err_passwd_length"},
      // Texts longer than their columns, in characters, whatever they weigh in bytes.
      {{"login", "a@b.cn", "name", std::string(129, 'n')}, "property 'name' is longer than 128 characters"},
      {{"login", "a@b.cn", "name", std::string(1000000, 'n')}, "property 'name' is longer than 128 characters"},
      {{"login", std::string(124, 'a') + "@b.cn", "name", "x"}, "property 'login' is longer than 128 characters"},
      {{"login", std::string(2000000, '1')}, "property 'login' is longer than 128 characters"},
      {{"login", "a@b.cn", "name", "x", "email", std::string(252, 'e') + "@b.cn"}, "property 'email' is longer than 256 characters"},
      {{"login", "a@b.cn", "name", "x", "wechat", "0\n0\n" + std::string(257, 'w')}, "property 'wechat' is longer than 256 characters"},
  };
  for (const auto& c : cases) {
    auto [m, err] = SetUser(0, c.props);
    ASSERT_NE(err, nullptr) << c.text;
    EXPECT_TRUE(IsParseProp(err)) << c.text;
    EXPECT_EQ(err->Error(), c.text);
  }
  EXPECT_EQ(LoadByAccount("a@b.cn"), nullptr);
}

TEST_F(Store, TextsAsLongAsTheirColumnsAreStored) {
  std::string name;
  for (int i = 0; i < 128; ++i) name += "名";
  const std::string login = std::string(123, 'a') + "@b.cn", phone = std::string(256, '1');
  const uint64_t id = Create({"login", login, "name", name, "phone", phone});
  ASSERT_NE(id, 0u);
  UserPtr u = LoadByAccount(phone);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->ID, id);
  EXPECT_EQ(u->Login, login);
  EXPECT_EQ(u->Name, name);
}

TEST_F(Store, CreateChangeDeleteAndTheCaches) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  auto [m, err] = SetUser(0, {"login", "13800138000", "name", "Ann", "passwd", "Secret12", "role",
                              uint64_t(RoleCustomer), "status", 7, "phone", "2\n0\n13900139000", "avatar", Bytes(png)});
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_FALSE(m.contains("passwd"));
  EXPECT_EQ(m["action"], "user_mgr");
  EXPECT_EQ(m["result"], "success");
  const uint64_t id = m["id"].get<uint64_t>();
  EXPECT_EQ(m["memo"], nullptr);

  UserPtr u = LoadUser(id);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Login, "13800138000");
  EXPECT_EQ(u->Name, "Ann");
  EXPECT_EQ(u->Status, 1);  // any status other than 0 is stored as 1
  EXPECT_EQ(uint64_t(u->Role), uint64_t(RoleCustomer));
  EXPECT_EQ(u->Avatar, png);
  EXPECT_GT(u->Created, 1700000000000LL);
  EXPECT_TRUE(VerifyPassword("Secret12", u->Password));
  EXPECT_FALSE(VerifyPassword("Secret13", u->Password));
  EXPECT_EQ(u->ToJson().dump(), base::Sprintf(R"({"login":"13800138000","name":"Ann","id":%d,"role":%d,"created":%d,"updated":%d,"status":1})",
                                              {id, uint64_t(RoleCustomer), u->Created, u->Updated}));

  // The identity finds the account; its dual and status lines are stored.
  ASSERT_NE(LoadByAccount("13900139000"), nullptr);
  EXPECT_EQ(LoadByAccount("13900139000")->ID, id);
  auto rows = sqlino::FetchRows(sqlino::Query(DB(), "SELECT `dual`,status,type FROM _um_auth WHERE ident=?", "13900139000"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Int("dual"), 2);
  EXPECT_EQ(rows[0].Int("status"), 0);
  EXPECT_EQ(rows[0].Str("type"), "phone");

  // A change drops the cached copies under the id and under every account text.
  ASSERT_EQ(LoadByAccount("13800138000")->Name, "Ann");
  auto [m2, err2] = SetUser(1, {"id", id, "name", "Bea"});
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(m2["memo"], nullptr);
  EXPECT_EQ(LoadUser(id)->Name, "Bea");
  EXPECT_EQ(LoadByAccount("13800138000")->Name, "Bea");
  EXPECT_EQ(LoadByAccount("13900139000")->Name, "Bea");
  EXPECT_EQ(u->Name, "Ann");  // records handed out are never changed in place

  // An update naming no column is a no-op, not a broken statement.
  auto [m3, err3] = SetUser(1, {"id", id, "unknown", "x"});
  EXPECT_EQ(err3, nullptr);

  // The same login again: 409 with the first account's id.
  auto [m4, err4] = SetUser(0, {"login", "13800138000", "name", "Cy"});
  auto reply = restiva::AsReply(err4);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Code, 409);
  EXPECT_EQ(std::get<Json>(reply->Data), Json(id));
  EXPECT_EQ(reply->Mesg(), "用户'13800138000'已存在");
  EXPECT_EQ(m4["result"], "failure");
  EXPECT_EQ(m4["memo"].get<std::string>().rfind("创建用户：LOGIN=13800138000；ERROR：HTTP/409 ", 0), 0u);

  // Deleting removes the identities too: the number can register again.
  ASSERT_EQ(DelUser(1, id), nullptr);
  EXPECT_EQ(LoadUser(id), nullptr);
  EXPECT_EQ(LoadByAccount("13900139000"), nullptr);
  EXPECT_EQ(LoadByAccount("13800138000"), nullptr);
  const uint64_t again = Create({"login", "13900139000", "name", "Dee"});
  EXPECT_NE(again, 0u);
  EXPECT_EQ(LoadByAccount("13900139000")->ID, again);
}

TEST_F(Store, ConcurrentCreationOfOneLoginGivesOne409) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto one = [&] {
    start.wait();
    return SetUser(0, {"login", "race@example.com", "name", "r"}).second;
  };
  auto a = std::async(std::launch::async, one);
  auto b = std::async(std::launch::async, one);
  go.set_value();
  base::Error ea = a.get(), eb = b.get();
  ASSERT_TRUE((ea == nullptr) != (eb == nullptr)) << (ea ? ea->Error() : "") << " / " << (eb ? eb->Error() : "");
  auto reply = restiva::AsReply(ea ? ea : eb);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Code, 409);
}

TEST(Passwords, ExistingHashesVerify) {
  // Published bcrypt vectors of the "$2a$" form.
  EXPECT_TRUE(VerifyPassword("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_TRUE(VerifyPassword("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"));
  EXPECT_FALSE(VerifyPassword("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"));
  EXPECT_FALSE(VerifyPassword("", ""));
  EXPECT_FALSE(VerifyPassword("x", "plain"));
  // crypt would stop at the NUL and match the text before it.
  EXPECT_FALSE(VerifyPassword(std::string("U*U\0tail", 8), "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_FALSE(VerifyPassword(std::string("U*U\0", 4), "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  const std::string h = HashPassword("Qwerty2024#");
  EXPECT_EQ(h.substr(0, 7), "$2a$11$");  // the form existing hashes have
  EXPECT_TRUE(VerifyPassword("Qwerty2024#", h));
}

TEST(Avatars, DataURLs) {
  EXPECT_EQ(encodeAvatar(std::string("\xff\xd8\xff\xe0", 4)), "data:image/jpeg;base64,/9j/4A");
  EXPECT_EQ(encodeAvatar("GIF89a"), "");
  EXPECT_EQ(DefaultAvatarURL().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  EXPECT_EQ(DefaultAvatarURL().back() == '=', false);
}

TEST(UserFilter, CompilesToPlaceholders) {
  struct Case {
    Query q;
    std::vector<std::string> conds;
    size_t nvals;
  };
  Query all{"12", "a%", "Bob", "%x%", RoleAdmin, 1};
  const Case cases[] = {
      {Query{}, {}, 0},
      {Query{"", "", "", "%ab%", Role(), 2}, {"(login LIKE ? OR name LIKE ?)"}, 2},
      {Query{"", "", "", "", Role(), 0}, {"status=0"}, 0},
      {all, {"id=?", "(login LIKE ? OR name LIKE ?)", "login LIKE ?", "name=?", "status=1", "role&?<>0"}, 6},
      // Quotes and the like stay in the values.
      {Query{"1' OR '1'='1", "", "", "", Role(), 7}, {"id=?"}, 1},
  };
  for (const auto& c : cases) {
    auto [conds, vals] = c.q.Compile();
    EXPECT_EQ(conds, c.conds);
    EXPECT_EQ(vals.size(), c.nvals);
  }
}

TEST_F(Store, SessionsOneLivePerAccount) {
  const uint64_t id = Create({"login", "s@example.com", "name", "Sam", "role", uint64_t(RoleAdmin)});
  UserPtr u = LoadUser(id);
  auto [t1, exp1] = genToken(*u);
  TokenInfo c1 = CheckToken(t1);
  ASSERT_EQ(c1.err, nullptr);
  EXPECT_EQ(c1.uid, uint64_t(RoleAdmin) | id);
  EXPECT_EQ(c1.name, "Sam");
  EXPECT_EQ(c1.expire, exp1);

  // A second session ends the first at once, cached or not.
  auto [t2, exp2] = genToken(*u);
  EXPECT_EQ(CheckToken(t2).err, nullptr);
  ASSERT_NE(CheckToken(t1).err, nullptr);
  EXPECT_EQ(CheckToken(t1).err->Error(), "token expired");

  // Ending a session (logout) ends its row and cached copy.
  EndSession(t2);
  ASSERT_NE(CheckToken(t2).err, nullptr);
  EXPECT_EQ(CheckToken(t2).err->Error(), "token expired");
  detail::ResetCaches();
  EXPECT_EQ(CheckToken(t2).err->Error(), "token expired");

  // A role change ends the live session, so stale role bits stop working.
  auto [t3, exp3] = genToken(*LoadUser(id));
  ASSERT_EQ(CheckToken(t3).err, nullptr);
  ASSERT_EQ(SetUser(1, {"id", id, "role", uint64_t(RoleCustomer)}).second, nullptr);
  EXPECT_EQ(CheckToken(t3).err->Error(), "token expired");
  // A name change does not.
  auto [t4, exp4] = genToken(*LoadUser(id));
  ASSERT_EQ(SetUser(1, {"id", id, "name", "Sue"}).second, nullptr);
  EXPECT_EQ(CheckToken(t4).err, nullptr);
  EndSessions(id);
  EXPECT_EQ(CheckToken(t4).err->Error(), "token expired");

  EXPECT_EQ(CheckToken("").err->Error(), "token empty or too short");
}

TEST_F(Store, SessionRowsAndTheirData) {
  auto [tok, exp] = IssueToken(3333333333ULL & 0xFFFFFFFFFFULL, RoleAdmin);
  const uint64_t sid = tallyx::Verify(tok).number & 0xFFFFFFFFFFULL;
  struct Case {
    const char* data;  // nullptr: NULL
    bool has;
  };
  for (const Case& c : {Case{R"({"k":"v"})", true}, Case{"[1,2]", false}, Case{nullptr, false}}) {
    if (c.data) {
      sqlino::Exec(DB(), "UPDATE _um_tokens SET data=? WHERE id=?", std::string(c.data), sid);
    } else {
      sqlino::Exec(DB(), "UPDATE _um_tokens SET data=NULL WHERE id=?", sid);
    }
    detail::ResetCaches();
    TokenInfo ti = CheckToken(tok);
    ASSERT_EQ(ti.err, nullptr);
    EXPECT_EQ(ti.data.has_value(), c.has) << (c.data ? c.data : "NULL");
    if (c.has) {
      EXPECT_EQ((*ti.data)["k"], "v");
    }
  }
  sqlino::Exec(DB(), "DELETE FROM _um_tokens WHERE id=?", sid);
  detail::ResetCaches();
  EXPECT_EQ(CheckToken(tok).err->Error(), "session not found");
  // Remembered for a while: the row's return does not count at once.
  sqlino::Exec(DB(), "INSERT INTO _um_tokens (id,userid,name,valid) VALUES (?,?,?,?)", sid, 5, "", exp);
  EXPECT_EQ(CheckToken(tok).err->Error(), "session not found");
}

TEST_F(Store, ConcurrentIssuesForOneAccountAllSucceedAndLeaveOneSession) {
  const uint64_t id = Create({"login", "s@example.com", "name", "Sam"});
  UserPtr u = LoadUser(id);
  // Issues of one account lock the same rows and deadlock now and then: the loser is run again.
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> failed{0};
  std::string failure;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<std::string> last(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          last[t] = genToken(*u).first;
        } catch (const guardo::Panic& p) {
          std::lock_guard lock(mu);
          if (failed++ == 0) failure = p.error()->Error();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << failure;
  int64_t live = 0;
  sqlino::Scan(sqlino::Row(sqlino::Query(DB(), "SELECT COUNT(*) FROM _um_tokens WHERE userid=? AND valid>?", id,
                                         detail::NowMillis())),
               live);
  EXPECT_EQ(live, 1);
  int passing = 0;
  for (const auto& t : last) passing += CheckToken(t).err == nullptr;
  EXPECT_EQ(passing, 1) << "the cache agrees with the table";
}

TEST_F(Store, AnIssueThatLosesADeadlockIsRunAgain) {
  using namespace std::chrono_literals;
  const uint64_t id = Create({"login", "s@example.com", "name", "Sam"});
  UserPtr u = LoadUser(id);
  // Another writer (another hub, with a pool of its own) holds rows of the account; the larger it
  // is, the surer the server picks the issue as the deadlock's loser. Its lock waits end in a
  // failure well before the server's default of 50 s.
  sqlino::DSN d = tdb_->dsn();
  d.Args = {{"innodb_lock_wait_timeout", "10"}};
  auto [hub, dberr] = d.Connect("mysql");
  ASSERT_EQ(dberr, nullptr) << dberr->Error();
  // Sees the issue's row before it commits, and takes no lock: the server's lock views are no
  // probe on a shared server, since their snapshot is renewed only once nobody has read it for
  // 100 ms.
  d.Args = {{"tx_isolation", "READ-UNCOMMITTED"}};
  auto [peek, peekerr] = d.Connect("mysql");
  ASSERT_EQ(peekerr, nullptr) << peekerr->Error();
  auto other = hub->BeginTx();
  const int64_t far = detail::NowMillis() + 3600000;
  for (int i = 0; i < 100; ++i)
    other->Exec("INSERT INTO _um_tokens (id,userid,name,valid) VALUES (?,?,'',?)", {int64_t(1000000 + i), id, far});

  base::Error err;
  std::string token;
  std::promise<void> issued;
  std::future<void> done = issued.get_future();
  std::thread issue([&] {
    try {
      token = genToken(*u).first;
    } catch (const guardo::Panic& p) {
      err = p.error();
    }
    issued.set_value();
  });
  // Until the issue holds its new row: from there on it cannot end without the other writer's.
  bool stored = false;
  base::Error closing;
  try {
    stored = base::testing::Eventually([&] {
      return sqlino::Scan(sqlino::Row(sqlino::Query(
          *peek, "SELECT 1 FROM _um_tokens WHERE userid=? AND id NOT BETWEEN 1000000 AND 1000099 LIMIT 1", id)));
    }, 20s);
    if (stored) {
      other->Exec("UPDATE _um_tokens SET name='x' WHERE userid=? AND id>=1000000", {id});  // closes the cycle
      other->Commit();
    }
  } catch (const guardo::Panic& p) {
    closing = p.error();
  }
  other.reset();  // rolls back whatever is still open: nothing is left for the issue to wait on
  if (done.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "the issue still runs a minute after the other writer ended\n");
    std::abort();  // the thread holds this frame's variables: returning is no option
  }
  issue.join();
  ASSERT_EQ(closing, nullptr) << closing->Error();
  ASSERT_TRUE(stored) << "the issue never stored its row";
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(CheckToken(token).err, nullptr);
  int64_t live = 0;
  sqlino::Scan(sqlino::Row(sqlino::Query(DB(), "SELECT COUNT(*) FROM _um_tokens WHERE userid=? AND valid>?", id,
                                         detail::NowMillis())),
               live);
  EXPECT_EQ(live, 1) << "the run that won ended the other writer's rows";
}

TEST_F(Store, AnIdentityThatMovesIsNoLongerFoundAsItsFormerOwner) {
  const uint64_t ann = Create({"login", "ann@example.com", "name", "Ann", "phone", "13900139000"});
  ASSERT_EQ(LoadByAccount("13900139000")->ID, ann);  // cached under the number
  const uint64_t bea = Create({"login", "bea@example.com", "name", "Bea", "phone", "13900139000"});
  ASSERT_NE(LoadByAccount("13900139000"), nullptr);
  EXPECT_EQ(LoadByAccount("13900139000")->ID, bea);
  // And back by a change of the first account.
  ASSERT_EQ(SetUser(0, {"id", ann, "phone", "13900139000"}).second, nullptr);
  EXPECT_EQ(LoadByAccount("13900139000")->ID, ann);
}

// Collects what guardo reports while it lives.
class Reports : public guardo::Writer {
 public:
  Reports() { guardo::SetLogWriter(std::shared_ptr<guardo::Writer>(this, [](guardo::Writer*) {})); }
  ~Reports() override { guardo::SetLogWriter(guardo::Stderr()); }
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return nullptr;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(Store, SessionIdsNeverReachTheLog) {
  const uint64_t id = Create({"login", "s@example.com", "name", "Sam"});
  auto [tok, exp] = genToken(*LoadUser(id));
  const std::string sid = std::to_string(tallyx::Verify(tok).number & 0xFFFFFFFFFFULL);
  sqlino::Exec(DB(), "RENAME TABLE _um_tokens TO _um_tokens_away");
  detail::ResetCaches();
  std::string log;
  {
    Reports reports;
    EXPECT_EQ(CheckToken(tok).err->Error(), "failed to get session");  // the loader's statement fails
    EndSession(tok);                                                   // and the logout's
    log = reports.Text();
  }
  sqlino::Exec(DB(), "RENAME TABLE _um_tokens_away TO _um_tokens");
  EXPECT_NE(log.find("[sqlino] SQL: SELECT userid,name,valid,data FROM _um_tokens WHERE id=?"), std::string::npos) << log;
  EXPECT_NE(log.find("[sqlino] SQL: UPDATE _um_tokens SET valid=? WHERE id=? AND valid>?"), std::string::npos) << log;
  EXPECT_NE(log.find("ARG0 (uint64): ******"), std::string::npos) << log;
  EXPECT_EQ(log.find(sid), std::string::npos) << log;
}

TEST_F(Store, AnOlderSessionTableGetsItsIndexAtStart) {
  auto indexes = [&] {
    std::vector<std::string> names;
    for (const auto& rec : sqlino::FetchRows(sqlino::Query(
             DB(),
             "SELECT index_name AS n FROM information_schema.statistics WHERE table_schema=DATABASE() "
             "AND table_name='_um_tokens' AND column_name='userid'")))
      names.push_back(rec.Str("n"));
    return names;
  };
  EXPECT_EQ(indexes(), std::vector<std::string>{"userid"}) << "a new table has it";

  // The table as databases made before the index hold it.
  sqlino::Exec(DB(), "DROP TABLE _um_tokens");
  sqlino::Exec(DB(),
               "CREATE TABLE _um_tokens (id bigint NOT NULL, userid bigint NOT NULL, name varchar(255) NOT NULL, "
               "valid bigint NOT NULL, data json DEFAULT NULL, PRIMARY KEY (id)) ENGINE=InnoDB");
  sqlino::Exec(DB(), "INSERT INTO _um_tokens (id,userid,name,valid) VALUES (5,7,'kept',9)");
  ASSERT_TRUE(indexes().empty());
  Options o;
  Init(tdb_->Open(), &o);
  EXPECT_EQ(indexes(), std::vector<std::string>{"userid"});
  Init(tdb_->Open(), &o);  // and only once
  EXPECT_EQ(indexes(), std::vector<std::string>{"userid"});
  std::string name;
  ASSERT_TRUE(sqlino::Scan(sqlino::Row(sqlino::Query(DB(), "SELECT name FROM _um_tokens WHERE id=5 AND userid=7")), name));
  EXPECT_EQ(name, "kept");
}

TEST_F(Store, DefaultRolesAndRoutes) {
  // Role 2 exists now: deriving again counts it.
  EXPECT_EQ(uint64_t(DefaultRoles()), uint64_t(RoleCustomer));
  for (const char* bad : {"0", "25", "x", "2,,q"}) {
    Options o;
    o.UserRoles = bad;
    try {
      Init(tdb_->Open(), &o);
      ADD_FAILURE() << bad;
    } catch (const guardo::Panic& p) {
      EXPECT_EQ(p.error()->Error(), base::Sprintf("invalid role id '%v'", {std::string(bad) == "2,,q" ? "q" : bad}));
    }
  }
  Options o;
  o.UserRoles = " 2 , ,24 ";
  o.Routes = {{"login", ""}, {"token", "/x/token"}, {"nosuch", "/y"}};
  Init(tdb_->Open(), &o);
  ASSERT_TRUE(basilo::SetRole(24, "role_developer", "").first);
  EXPECT_EQ(uint64_t(DefaultRoles()), uint64_t(RoleCustomer) | uint64_t(basilo::RoleDeveloper));
  EXPECT_EQ(Settings().Routes.at("login"), "");
  EXPECT_EQ(Settings().Routes.at("auth"), "/api/auth");
  EXPECT_TRUE(Settings().WxOAuth.empty());
  // The identity services: their own secure addresses unless the options name others.
  EXPECT_EQ(Settings().WxEndpoint, "https://api.weixin.qq.com");
  EXPECT_EQ(Settings().MobEndpoint, "https://identify.verify.mob.com");
  EXPECT_EQ(Settings().MobDesIV, "00000000");
  o.WxEndpoint = "http://127.0.0.1:1/";
  o.MobDesIV = "12345678";
  Init(tdb_->Open(), &o);
  EXPECT_EQ(Settings().WxEndpoint, "http://127.0.0.1:1");
  EXPECT_EQ(Settings().MobDesIV, "12345678");

  Options s;
  s.SmsCfg = {{"sig", {{{"provider", "nope"}}}}};
  try {
    Init(tdb_->Open(), &s);
    ADD_FAILURE();
  } catch (const guardo::Panic& p) {
    EXPECT_EQ(p.error()->Error(), "unsupported SMS provider (or missing 'provider' name)");
  }
  s.SmsCfg = {{"sig", {}}};
  Init(tdb_->Open(), &s);
  EXPECT_TRUE(Settings().sms.at("sig").empty());
}

}  // namespace
}  // namespace usermgr
