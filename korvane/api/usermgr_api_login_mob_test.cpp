// The phone-number login end to end: an in-process hub with its real database, the fake of the
// phone-number service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/testing/eventually.h"
#include "basilo/role.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/usermgr_testing.h"
#include "korvane/testing.h"
#include "restiva/restiva.h"
#include "tests/fakes/identity.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::Form;
using korvane::testing::kApology;
using korvane::testing::Json;

class PhoneNumberLogin : public korvane::testing::UserMgrTest {
 protected:
  void SetUp() override {
    mob_.AddPhone("tok-ann", "13800138000");
    UserMgrTest::SetUp();
    if (hub_) panics_ = std::make_unique<korvane::testing::PanicTexts>();
  }
  std::string Yaml() const override {
    return "user_mgr:\n  mob_appkey: app1\n  mob_secret: " + secret_ + "\n  mob_endpoint: \"" + mob_.Endpoint() +
           "/\"\n";
  }

  std::vector<std::string> Panics() { return panics_->All(); }
  korvane::testing::Response LoginMob(const std::string& token, const std::string& op = "CMCC") {
    return hub_->Post("/api/login/mob", Form({{"token", token}, {"opToken", "op-1"}, {"operator", op}}));
  }

  std::string secret_ = "mobsecret-1";
  fakes::FakeMob mob_{"app1", "mobsecret-1"};
  std::unique_ptr<korvane::testing::PanicTexts> panics_;
};

TEST_F(PhoneNumberLogin, PhoneNumberLogsInOrIsCreated) {
  auto r = LoginMob("tok-ann", "cmcc");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["login"], "13800138000");
  EXPECT_EQ(r.data()["name"], "用户8000");
  EXPECT_EQ(r.data()["role"], uint64_t(basilo::RoleOf(2)));
  const uint64_t id = r.data()["id"].get<uint64_t>();
  auto u = usermgr::LoadByAccount("13800138000");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, id);
  // The operator reached the service in upper case.
  EXPECT_NE(mob_.Requests().back().body.find(R"("operator":"CMCC")"), std::string::npos);

  auto again = LoginMob("tok-ann", "CTCC");
  ASSERT_EQ(again.code(), 200) << again.body;
  EXPECT_EQ(again.data()["id"], id);

  ASSERT_EQ(usermgr::SetUser(0, {"id", id, "status", 1}).second, nullptr);
  auto off = LoginMob("tok-ann");
  EXPECT_EQ(off.code(), 403);
  EXPECT_EQ(off.mesg(), "用户'13800138000'已被禁用");

  EXPECT_EQ(LoginMob("tok-ann", "XYZ").code(), 400);
  EXPECT_EQ(mob_.Count(), 3u);  // the refused operator never reached the service
}

// Two first logins of one new number at once: one account; the later creation is answered with
// the taken login's 409 reply, which names the account that won. A lock on the gap where the new
// login goes holds both creations until both have found no account.
TEST_F(PhoneNumberLogin, TwoFirstLoginsOfOneNewNumberMakeOneAccount) {
  auto gap = hub_->DB().BeginTx();
  sqlino::FetchRows(sqlino::Query(*gap, "SELECT id FROM _um_users WHERE login='13800138000' FOR UPDATE"));
  auto a = std::async(std::launch::async, [&] { return LoginMob("tok-ann"); });
  auto b = std::async(std::launch::async, [&] { return LoginMob("tok-ann"); });
  // Both creations wait on the lock: the server's process list shows them.
  int64_t waiting = 0;
  base::testing::Eventually([&] {
    sqlino::Scan(sqlino::Row(sqlino::Query(
                     hub_->DB(),
                     "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE() AND "
                     "INFO LIKE 'INSERT INTO _um_users%'")),
                 waiting);
    return waiting >= 2;
  }, std::chrono::seconds(10), std::chrono::milliseconds(10));
  EXPECT_EQ(waiting, 2);
  gap->Commit();
  auto ra = a.get(), rb = b.get();
  if (ra.code() != 200) std::swap(ra, rb);
  ASSERT_EQ(ra.code(), 200) << ra.body;
  EXPECT_EQ(rb.code(), 409) << rb.body;
  EXPECT_EQ(rb.mesg(), "用户'13800138000'已存在");
  EXPECT_EQ(rb.data(), ra.data()["id"]);
  int64_t n = 0;
  ASSERT_TRUE(sqlino::Scan(sqlino::Row(sqlino::Query(hub_->DB(), "SELECT COUNT(*) FROM _um_users WHERE login='13800138000'")), n));
  EXPECT_EQ(n, 1);
}

TEST_F(PhoneNumberLogin, PhoneNumberWithoutDefaultRolesIsUnknown) {
  ASSERT_TRUE(basilo::DelRole(2).first);
  ASSERT_EQ(uint64_t(usermgr::DefaultRoles()), 0u);
  auto r = LoginMob("tok-ann");
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.mesg(), "未知用户");
  EXPECT_FALSE(usermgr::LoadByAccount("13800138000"));
}

TEST_F(PhoneNumberLogin, PhoneNumberRefusalsAreFailures) {
  auto r = LoginMob("tok-unknown");
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.mesg(), kApology);
  mob_.SetRes("not base64!");
  EXPECT_EQ(LoginMob("tok-ann").code(), 500);
  mob_.SetRes(fakes::FakeMob::Seal("{\"phone\":", "mobsecre", "00000000"));
  EXPECT_EQ(LoginMob("tok-ann").code(), 500);
  EXPECT_EQ(Panics(), (std::vector<std::string>{"袤博：404/token invalid", "袤博：illegal base64 data at input byte 3",
                                                "袤博：unexpected end of JSON input"}));
  EXPECT_FALSE(usermgr::LoadByAccount("13800138000"));
}

// A hub whose secret differs from the service's: the service refuses the signature.
class PhoneNumberLoginWrongSecret : public PhoneNumberLogin {
 protected:
  void SetUp() override {
    secret_ = "mobsecret-2";
    PhoneNumberLogin::SetUp();
  }
};

TEST_F(PhoneNumberLoginWrongSecret, SignatureRefused) {
  auto r = LoginMob("tok-ann");
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(mob_.BadSigns(), 1);
  EXPECT_EQ(Panics(), std::vector<std::string>{"袤博：400/sign error"});
}

}  // namespace
