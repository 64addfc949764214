// An account looked up by its caller or for a scheduling service (/api/user/lookup).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "korvane/api/selection_testing.h"
#include "tests/fakes/b2s.h"
#include "tests/fakes/fakes.h"

namespace {

using korvane::testing::Networks;
using korvane::testing::TokenOf;
using UserLookup = korvane::testing::SelectionTest;

// Ann's own lookup must carry exactly the seven fields of describe, in that order; the table then
// covers foreign ids, logins, service tokens and bad tokens.
TEST_F(UserLookup, LookupByCaller) {
  // A fake scheduling service "s", so that tokens it issues and "sched=s" are recognised by the
  // hub.
  fakes::FakeB2S s(Opt("s", Networks(100, 1)));
  AddService(s);
  const std::string ann = TokenOf(ann_), bob = TokenOf(bob_), carol = TokenOf(carol_);
  const std::string id = std::to_string(bob_);

  auto r = hub_->Get("/api/user/lookup?t=" + ann);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["login"], "ann@example.com");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.data().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "id", "login", "name", "role", "status", "updated"}));
  // 19 characters is the length of LocalTime's "YYYY-MM-DD HH:MM:SS" text.
  EXPECT_EQ(r.data()["created"].get<std::string>().size(), 19u);

  struct Case {
    std::string query;
    int code;
    // The expected login for code 200, otherwise the expected message; an empty message skips the
    // message check, as for the 401 case.
    std::string mesg_or_login;
  } cases[] = {
      {"/api/user/lookup?t=" + ann + "&uid=" + id, 403, "您没有使用本API的权限"},
      {"/api/user/lookup?t=" + ann + "&ident=bob@example.com", 403, "您没有使用本API的权限"},
      {"/api/user/lookup?t=" + carol + "&ident=bob@example.com", 403, "您没有使用本API的权限"},
      {"/api/user/lookup?t=" + bob + "&ident=ann@example.com", 200, "ann@example.com"},
      {"/api/user/lookup?t=" + bob + "&uid=4242", 404, "用户'4242'不存在"},
      {"/api/user/lookup?t=" + s.IssueUserToken(ann_) + "&sched=s&ident=carol@example.com", 200, "carol@example.com"},
      {"/api/user/lookup?t=" + s.IssueUserToken(4242) + "&sched=s", 500, "unknown user 4242"},
      {"/api/user/lookup?t=x&sched=zz", 403, "未知标识：zz"},
      {"/api/user/lookup?t=bogus", 401, ""},
  };
  for (const auto& c : cases) {
    r = hub_->Get(c.query);
    EXPECT_EQ(r.code(), c.code) << c.query << ": " << r.body;
    if (c.code == 200) {
      EXPECT_EQ(r.data()["login"], c.mesg_or_login) << c.query;
    } else if (!c.mesg_or_login.empty()) {
      EXPECT_EQ(r.mesg(), c.mesg_or_login) << c.query;
    }
  }
}

// The addresses of scheduling services, disabled ones too, stay in the log: the lookup's
// failure names neither host nor port.
TEST_F(UserLookup, ALookupFailureHoldsNoAddressOfTheService) {
  // The port of a peer that is closed when its block ends, so nothing listens there any more.
  uint16_t gone = 0;
  {
    fakes::FakePeer closed;
    gone = closed.Port();
  }
  fakes::FakePeer odd;
  // This service answers its "/api/auth" with 502 and a plain body.
  odd.SetFor("/api/auth", {.status = 502, .body = "bad gateway"});
  // Status 1 keeps the row disabled, and it must still not leak its address.
  hub_->AddScheduler("gone", "http://127.0.0.1", gone, 1);
  hub_->AddScheduler("odd", "http://127.0.0.1", odd.Port());
  // Both broken services, each through both endpoints: each answer must be 500 with a message, yet
  // contain neither the host nor the port.
  for (const auto& [ident, port] : {std::pair{"gone", gone}, std::pair{"odd", odd.Port()}}) {
    for (const std::string& path : {std::string("/api/user/lookup?sched="), std::string("/api/privileged?sched=")}) {
      auto r = hub_->Get(path + ident + "&t=x");
      EXPECT_EQ(r.code(), 500) << r.body;
      EXPECT_FALSE(r.mesg().empty());
      EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find(std::to_string(port)), std::string::npos) << r.body;
    }
  }
}

}  // namespace
