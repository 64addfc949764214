/*
 * Exercises the role functions against a fresh database for each test. SetUp loads a translation
 * for role_developer, runs InitRoles on a table named role, and captures guardo reports. TearDown
 * sends reports back to stderr. The cases cover refused input, the add, refuse and delete cycle,
 * mask queries with their JSON, a rerun of InitRoles over hand-edited rows, and the ticket
 * ordering of overlapping reloads.
 */
#include "basilo/role.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "basilo/test_util.h"

namespace basilo {
namespace {

class Roles : public testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A skipped test has no database, so nothing further may run.
    if (IsSkipped()) return;
    detail::ResetL10NCache();
    ASSERT_EQ(InitI18N(db_, "lang", "zh_CN", {{"role_developer", "研发人员"}}), nullptr);
    ASSERT_EQ(InitRoles(db_, "role"), nullptr);
    reports_ = std::make_shared<testing::Reports>();
    // Captured so that a test can check what a failure reported (see the blank-name case).
    guardo::SetLogWriter(reports_);
  }
  void TearDown() override { guardo::SetLogWriter(guardo::Stderr()); }

  std::set<std::string> Names(const std::vector<roleInfo>& roles) {
    std::set<std::string> out;
    for (const auto& r : roles) out.insert(r.Name);
    return out;
  }
  std::string Row(int id) {
    sqlino::Records r = sqlino::FetchRows(sqlino::Query(*db_, "SELECT name,memo FROM role WHERE id=?", id));
    // "-" means no row; otherwise name and memo joined by "|".
    return r.empty() ? "-" : r[0].Str("name") + "|" + r[0].Str("memo");
  }

  std::shared_ptr<testing::Reports> reports_;
};

// Indexes 0, 1, 25 and 300 fall outside CheckIndex's 2 to 24. The blank name, which includes an
// ideographic space, is expected to trim to empty.
TEST_F(Roles, RefusedIndexesAndNames) {
  struct Case {
    const char* what;
    std::function<std::pair<bool, base::Error>()> call;
    std::string want;
  } cases[] = {
      {"set the administrator", [] { return SetRole(1, "x", ""); }, "invalid role index (1)"},
      {"set past the last slot", [] { return SetRole(25, "x", ""); }, "invalid role index (25)"},
      {"set slot 0", [] { return SetRole(0, "x", ""); }, "invalid role index (0)"},
      {"delete the administrator", [] { return DelRole(1); }, "invalid role index (1)"},
      {"delete past the last slot", [] { return DelRole(300); }, "invalid role index (300)"},
      {"blank name", [] { return SetRole(3, " \t\u3000 ", "m"); }, "role name cannot be empty"},
  };
  for (const auto& c : cases) {
    auto [ok, err] = c.call();
    EXPECT_FALSE(ok) << c.what;
    ASSERT_NE(err, nullptr) << c.what;
    EXPECT_EQ(err->Error(), c.want) << c.what;
  }
  // The checks run before any insert, so row 3 was never written.
  EXPECT_EQ(Row(3), "-");
  EXPECT_TRUE(reports_->Has("role name cannot be empty"));
}

TEST_F(Roles, TableLifecycleWithARoleStillHeld) {
  auto [stored, err] = SetRole(3, "  ops  ", "operators");
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(stored);
  EXPECT_EQ(Row(3), "ops|operators");
  ASSERT_TRUE(GetRole(3));
  EXPECT_EQ(GetRole(3)->Name, "ops");
  // Index 3 owns bit 39 + 3 = 42.
  EXPECT_EQ(uint64_t(GetRole(3)->Role), uint64_t(1) << 42);

  // A taken index or name changes nothing.
  EXPECT_EQ(SetRole(3, "other", ""), std::make_pair(false, base::Error()));
  EXPECT_EQ(SetRole(4, "ops", ""), std::make_pair(false, base::Error()));
  EXPECT_EQ(Row(3), "ops|operators");
  EXPECT_EQ(Row(4), "-");
  EXPECT_EQ(Names(AllRoles()), (std::set<std::string>{"basilo:role_admin", "ops"}));

  // Held by an account: stays.
  const Role held = RoleAdmin | RoleOf(3);
  // RoleOf(5) shares no bit with role 3, but held does, so DelRole returns false before deleting.
  EXPECT_EQ(DelRole(3, [&] { return std::vector<Role>{RoleOf(5), held}; }), std::make_pair(false, base::Error()));
  EXPECT_EQ(Row(3), "ops|operators");
  EXPECT_TRUE(GetRole(3));

  // Held by nobody (the low 40 bits are no roles): gone.
  EXPECT_EQ(DelRole(3, [] { return std::vector<Role>{RoleAdmin | 0xFFFFFFFFFF}; }), std::make_pair(true, base::Error()));
  EXPECT_EQ(Row(3), "-");
  EXPECT_FALSE(GetRole(3));
  EXPECT_EQ(DelRole(9), std::make_pair(true, base::Error()));  // no such row
  // The index is free again.
  EXPECT_EQ(SetRole(3, "ops2", ""), std::make_pair(true, base::Error()));
}

TEST_F(Roles, MaskQueriesAndTheJSONForm) {
  ASSERT_EQ(SetRole(24, "role_developer", "dev"), std::make_pair(true, base::Error()));
  ASSERT_EQ(SetRole(2, "role_customer", ""), std::make_pair(true, base::Error()));
  // 1<<40 = 1099511627776 and 1<<63 = 9223372036854775808.
  EXPECT_EQ(uint64_t(RoleAdmin), 1099511627776u);
  EXPECT_EQ(uint64_t(RoleDeveloper), 9223372036854775808u);
  EXPECT_FALSE(RoleAdmin.Is(Role(0xFFFFFFFFFF)));
  EXPECT_TRUE(RoleAdmin.Is(RoleAdmin | 7));

  // The 42 only sets low bits and adds no role.
  const Role mask = RoleAdmin | RoleDeveloper | 42;
  std::vector<roleInfo> vals = mask.Values(L10N("zh-Hans"));
  EXPECT_EQ(Names(vals), (std::set<std::string>{"管理员", "研发人员"}));
  const std::string caption = mask.Caption();
  // Either order is accepted.
  EXPECT_TRUE(caption == "basilo:role_admin,role_developer" || caption == "role_developer,basilo:role_admin") << caption;
  EXPECT_EQ(Role(0).Caption(), "");
  EXPECT_TRUE(RoleCustomer.Valid());
  // Index 7 was never added, so no cached role matches its bit.
  EXPECT_FALSE(RoleOf(7).Valid());
  EXPECT_FALSE(Role(0xFFFFFFFFFF).Valid());

  auto admin = GetRole(1);
  ASSERT_TRUE(admin);
  admin->ll = L10N("zh-Hans");
  // Only the copy with ll set shows the translated name; a fresh GetRole copy has none.
  EXPECT_EQ(admin->MarshalJSON(), R"({"idx":1,"mask":"000001","memo":"","name":"管理员","role":"1099511627776"})");
  EXPECT_EQ(GetRole(1)->MarshalJSON(), R"({"idx":1,"mask":"000001","memo":"","name":"basilo:role_admin","role":"1099511627776"})");
  for (const roleInfo& r : AllRoles(L10N("zh-Hans"))) {
    if (r.Idx == 24) {
      // (1<<63)>>40 = 1<<23, printed as 800000.
      EXPECT_EQ(r.MarshalJSON(), R"({"idx":24,"mask":"800000","memo":"dev","name":"研发人员","role":"9223372036854775808"})");
    }
  }
  // Values' copies carry the translated name, not a localizer.
  for (const roleInfo& r : vals) EXPECT_FALSE(r.ll);
}

TEST_F(Roles, RestartRestoresTheAdministratorAndSkipsBlankRows) {
  sqlino::Exec(*db_, "UPDATE role SET memo='edited', name='boss' WHERE id=1");
  // Row 5's name trims to empty, row 6 has a NULL memo, and id 30 lies past the last role bit.
  sqlino::Exec(*db_, "INSERT INTO role (id,name,memo) VALUES (5,'   ','blank'),(6,' spaced ',NULL),(30,'far','')");
  ASSERT_EQ(InitRoles(db_, "role"), nullptr);
  // The REPLACE in InitRoles undid the edit to row 1.
  EXPECT_EQ(Row(1), "basilo:role_admin|");
  EXPECT_FALSE(GetRole(5));
  EXPECT_FALSE(RoleOf(5).Valid());
  ASSERT_TRUE(GetRole(6));
  EXPECT_EQ(GetRole(6)->Name, "spaced");
  EXPECT_EQ(GetRole(6)->Memo, "");
  // An index outside 1 to 24 is cached without a role bit and matches no mask.
  ASSERT_TRUE(GetRole(30));
  EXPECT_EQ(uint64_t(GetRole(30)->Role), 0u);
  EXPECT_EQ(GetRole(30)->MarshalJSON(), R"({"idx":30,"mask":"000000","memo":"","name":"far","role":"0"})");
  // An all-ones mask matches only cached roles with a bit: the administrator and index 6, not 30
  // or the skipped 5.
  EXPECT_EQ(Names(Role(~uint64_t(0)).Values()), (std::set<std::string>{"basilo:role_admin", "spaced"}));
}

TEST_F(Roles, AnOlderReloadNeverReplacesANewerOne) {
  bool first = true;
  // The first reload is held after its query while a second change reloads and publishes.
  detail::SetRoleLoadHook([&] {
    // std::exchange makes only the outer reload run the nested SetRole; the nested reload also
    // calls the hook and sees false.
    if (std::exchange(first, false)) {
      // This reload takes a later ticket and publishes a map with both rows. The outer map,
      // queried before this insert and lacking "later", is then dropped by Publish.
      EXPECT_EQ(SetRole(4, "later", ""), std::make_pair(true, base::Error()));
    }
  });
  EXPECT_EQ(SetRole(3, "early", ""), std::make_pair(true, base::Error()));
  // Cleared so that later reloads run without it.
  detail::SetRoleLoadHook({});
  EXPECT_EQ(Names(AllRoles()), (std::set<std::string>{"basilo:role_admin", "early", "later"}));
}

TEST_F(Roles, ConcurrentChangesLeaveTheNewestTable) {
  std::vector<std::thread> threads;
  // 23 threads add indexes 2 to 24. The 8 multiples of 3 are then deleted, leaving 15 r-names plus
  // the administrator.
  for (unsigned idx = 2; idx <= 24; ++idx) {
    threads.emplace_back([idx] {
      EXPECT_EQ(SetRole(idx, "r" + std::to_string(idx), ""), std::make_pair(true, base::Error()));
      if (idx % 3 == 0) {
        EXPECT_EQ(DelRole(idx), std::make_pair(true, base::Error()));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> want = {"basilo:role_admin"};
  for (unsigned idx = 2; idx <= 24; ++idx) {
    if (idx % 3) want.insert("r" + std::to_string(idx));
  }
  EXPECT_EQ(Names(AllRoles()), want);
}

}  // namespace
}  // namespace basilo
