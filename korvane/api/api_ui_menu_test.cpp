// The console's main menu on an in-process hub.
#include <gtest/gtest.h>

#include "basilo/role.h"
#include "korvane/api/console_testing.h"
#include "korvane/api/endpoints.h"
#include "korvane/start.h"
#include "korvane/testing.h"
#include "sqlino/sqlino.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Json;
using korvane::testing::kAdmin;
using korvane::testing::TokenOf;

// The developer role bit, used as an entry mask in these tests.
constexpr uint64_t kDeveloper = basilo::RoleDeveloper;

// One menu row. auth is the role mask, where 0 means visible to everyone.
struct Entry {
  std::string url, parent, title;
  int64_t seq = 0;
  uint64_t auth = 0;
};

class Menu : public korvane::testing::ConsoleTest {
 protected:
  std::vector<korvane::EndpointGroup> Groups() const override { return {korvane::registerUiMenu}; }

  // Deletes all rows first, so each case sees only its own entries. The icon is "i" plus the title
  // so that Node can predict it.
  void SetMenu(const std::vector<Entry>& entries) {
    sqlino::Exec(hub_->DB(), "DELETE FROM menu");
    for (const Entry& e : entries)
      sqlino::Exec(hub_->DB(), "INSERT INTO menu (url, parent, title, icon, seq, auth) VALUES (?,?,?,?,?,?)", e.url,
                   e.parent, e.title, "i" + e.title, e.seq, int64_t(e.auth));  // a signed column
  }

  korvane::testing::Response MenuOf(const std::string& token) { return hub_->Get("/api/ui/menu?t=" + token); }
};

// children is left out when null, matching a leaf in the reply.
Json Node(const std::string& title, const std::string& url, Json children = nullptr) {
  Json j{{"title", title}, {"url", url}, {"icon", "i" + title}};
  if (!children.is_null()) j["children"] = std::move(children);
  return j;
}

// The seeded rows show four top entries to the admin. An ordinary user sees none and gets "data":
// null. A bogus token is 401 and no token is 400.
TEST_F(Menu, TheDefaultModulesAreForAdministratorsOnly) {
  auto r = MenuOf(admin_);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), Json::parse(R"([
      {"title": "用户", "url": "/user", "icon": "user-outlined"},
      {"title": "项目", "url": "/project", "icon": "BarsOutlined"},
      {"title": "设备", "url": "/equipment", "icon": "AppstoreOutlined"},
      {"title": "组网数据汇总", "url": "/dataview", "icon": "PieChartOutlined"}])"));

  r = MenuOf(user_);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_NE(r.body.find("\"data\": null"), std::string::npos) << "nothing visible is written as null: " << r.body;

  EXPECT_EQ(MenuOf("bogus").code(), 401);
  EXPECT_EQ(hub_->Get("/api/ui/menu").code(), 400);
}

// Expected order: C (seq 3) before A (seq 9). Under A come B (seq 1) then a1 (seq 5), and under B
// come b1 then b2. B needs kAdmin, which the admin has; b0 needs kDeveloper, which the admin
// lacks.
TEST_F(Menu, ATreeOfThreeLevelsInAnyRowOrderComesOutSortedAtEveryLevel) {
  // Rows are read in primary-key order, so the urls put grandchildren before their parents.
  SetMenu({
      {"/a/x/2", "/z/b", "b2", 2, 0},
      {"/a/x/1", "/z/b", "b1", 1, 0},
      {"/b/dev", "/z/b", "b0", 0, kDeveloper},
      {"/c", "/z/a", "a1", 5, 0},
      {"/z/a", "", "A", 9, 0},
      {"/z/b", "/z/a", "B", 1, kAdmin},
      {"/z/c", "", "C", 3, 0},
  });
  const Json tree = Json::array({
      Node("C", "/z/c"),
      Node("A", "/z/a", Json::array({Node("B", "/z/b", Json::array({Node("b1", "/a/x/1"), Node("b2", "/a/x/2")})),
                                     Node("a1", "/c")})),
  });
  auto r = MenuOf(admin_);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), tree) << "the developer's entry stays hidden; parent and seq are never written";

  Json with_dev = tree;
  // b0 has seq 0, so for a developer it sorts to the front of B's children.
  with_dev[1]["children"][0]["children"].insert(with_dev[1]["children"][0]["children"].begin(), Node("b0", "/b/dev"));
  // A new account holding both the admin and developer roles.
  r = MenuOf(TokenOf(CreateAccount("dev@example.com", kAdmin | kDeveloper)));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), with_dev);
}

// In each case some group never finds its parent in the visible tree, so a pass places nothing and
// the whole reply is a 500 without data.
TEST_F(Menu, AnEntryWithoutAVisibleParentFailsTheWholeMenu) {
  struct Case {
    const char* what;
    std::vector<Entry> menu;
  } cases[] = {
      {"parent needs a role the caller lacks", {{"/p", "", "P", 1, kAdmin}, {"/p/c", "/p", "C", 1, 0}}},
      {"parent missing", {{"/top", "", "T", 1, 0}, {"/p/c", "/p", "C", 1, 0}}},
      {"its own parent", {{"/top", "", "T", 1, 0}, {"/self", "/self", "S", 1, 0}}},
      {"a cycle of two", {{"/top", "", "T", 1, 0}, {"/a", "/b", "A", 1, 0}, {"/b", "/a", "B", 1, 0}}},
  };
  for (const Case& c : cases) {
    SetMenu(c.menu);
    // The ordinary user is used, so in the first case the kAdmin parent is filtered out by the
    // query.
    auto r = MenuOf(user_);
    EXPECT_EQ(r.code(), 500) << c.what;
    EXPECT_EQ(r.mesg(), "malformed menu tree") << c.what;
    EXPECT_FALSE(r.json.contains("data")) << c.what;
  }
}

TEST_F(Menu, ADatabaseFailureAnswersWithItsText) {
  sqlino::Exec(hub_->DB(), "DROP TABLE menu");
  auto r = MenuOf(admin_);
  EXPECT_EQ(r.code(), 500) << r.body;
  // The driver's own message passes through as the reply's text.
  EXPECT_NE(r.mesg().find("menu' doesn't exist"), std::string::npos) << r.mesg();
  EXPECT_FALSE(r.json.contains("data")) << r.body;
}

// The query masks with the roles of the uid, not the uid itself. An account with no roles
// therefore sees only auth-0 entries, whatever its id's bits.
TEST_F(Menu, OnlyTheRoleBitsOfTheTokenOpenAnEntry) {
  const uint64_t id = CreateAccount("cy@example.com", 0);
  ASSERT_NE(id, 0u);
  const std::string token = TokenOf(id);
  // An entry whose mask shares bits with the account id, not with any role.
  SetMenu({{"/ids", "", "I", 1, id}, {"/all", "", "A", 2, 0}});
  auto r = MenuOf(token);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), Json::array({Node("A", "/all")}));
}

}  // namespace
