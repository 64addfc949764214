// A user's session minted on a scheduling service's word (/api/access), from the safe networks only.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/http/recorder.h"
#include "base/http/request.h"
#include "basilo/role.h"
#include "korvane/api/selection_testing.h"
#include "korvane/peers/hub_token.h"
#include "tests/fakes/b2s.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::AllAtOnce;
using korvane::testing::kAdmin;
using korvane::testing::kCustomer;
using korvane::testing::Networks;
using Access = korvane::testing::SelectionTest;

TEST_F(Access, AccessMintsTheVouchedRolesFromLoopbackOnly) {
  fakes::FakeB2S a(Opt("a", Networks(100, 1)));
  AddService(a, 1);  // a disabled service still vouches
  const uint64_t vouched = kAdmin | 777;  // no such account here
  auto old = usermgr::IssueToken(777, basilo::Role(0)).first;

  const std::string q = "/api/access?ident=a&token=" + a.IssueUserToken(vouched);
  auto r = hub_->Get(q);
  ASSERT_EQ(r.code(), 200) << r.body;
  auto ti = usermgr::CheckToken(r.data().get<std::string>());
  ASSERT_EQ(ti.err, nullptr);
  EXPECT_EQ(ti.uid, vouched);
  EXPECT_NE(usermgr::CheckToken(old).err, nullptr) << "the user id's other sessions end";

  struct Case {
    std::string query;
    int code;
    std::string mesg;
  } cases[] = {
      {"/api/access?ident=nope&token=x", 403, "未知标识：nope"},
      {"/api/access?ident=a&token=forged", 500, "HTTP/401 invalid token"},
      {"/api/access?ident=a", 400, ""},
  };
  for (const auto& c : cases) {
    auto rr = hub_->Get(c.query);
    EXPECT_EQ(rr.code(), c.code) << c.query << ": " << rr.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(rr.mesg(), c.mesg) << c.query;
    }
  }

  // The same valid request from an address outside the safe networks: a plain 404, also when
  // it names loopback as the client it forwards for.
  for (const std::string& path : {q, std::string("/api/masterkey")}) {
    base::http::Request req("GET", path);
    req.remote_addr = "192.0.2.7:40000";
    req.header.Set("X-Forwarded-For", "127.0.0.1");
    base::http::ResponseRecorder w;
    mux_->ServeHTTP(w, req);
    EXPECT_EQ(w.code, 404) << path;
    EXPECT_EQ(w.body.find("code"), std::string::npos) << path << ": " << w.body;
  }
}

// A proxy on the hub's own host makes every client loopback: a forwarded request is from
// outside, whatever the header claims.
TEST_F(Access, SafeNetworkEndpointsRefuseForwardedRequests) {
  fakes::FakeB2S a(Opt("a", Networks(100, 1)));
  AddService(a);
  const std::string access = "/api/access?ident=a&token=" + a.IssueUserToken(kAdmin | 777);
  struct Case {
    const char* header;
    const char* value;
    int status;
  } cases[] = {
      {nullptr, "", 200},
      {"X-Forwarded-For", "198.51.100.7", 404},
      {"X-Forwarded-For", "127.0.0.1", 404},
      {"Forwarded", "for=198.51.100.7;proto=https", 404},
      {"X-Real-IP", "198.51.100.7", 404},
  };
  for (const std::string& path : {std::string("/api/masterkey"), access}) {
    for (const Case& c : cases) {
      base::http::Request req("GET", path);
      req.remote_addr = "127.0.0.1:40000";
      if (c.header) req.header.Set(c.header, c.value);
      base::http::ResponseRecorder w;
      mux_->ServeHTTP(w, req);
      EXPECT_EQ(w.code, c.status) << path << " " << (c.header ? c.header : "direct");
      EXPECT_EQ(w.body.find("k10") != std::string::npos, path == "/api/masterkey" && c.status == 200) << w.body;
      if (c.status == 200) {
        EXPECT_NE(w.body.find("\"code\": 200"), std::string::npos) << path << ": " << w.body;
      }
    }
  }
}

TEST_F(Access, ManyAccessIssuesAtOnceAllSucceed) {
  constexpr int kThreads = 16, kEach = 300;
  fakes::FakeB2S::Options o;
  o.ident = "a";
  fakes::FakeB2S a(o);
  AddService(a);
  // Each thread speaks for a user of its own, again and again, as a service does.
  std::vector<std::string> vouchers;
  for (int t = 0; t < kThreads; ++t) vouchers.push_back(a.IssueUserToken(kCustomer | uint64_t(7000 + t)));
  std::atomic<int> failed{0};
  std::string first_failure;
  std::mutex mu;
  AllAtOnce(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      auto r = hub_->Get("/api/access?ident=a&token=" + vouchers[t]);
      if (r.code() == 200) continue;
      if (failed.fetch_add(1) == 0) {
        std::lock_guard lock(mu);
        first_failure = r.body;
      }
    }
  });
  EXPECT_EQ(failed.load(), 0) << first_failure;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(hub_->LiveSessions(7000 + t), 1) << t;
  }
}

TEST_F(Access, AccessIsRefusedForTheHubsOwnUserId) {
  fakes::FakeB2S::Options o;
  o.ident = "a";
  fakes::FakeB2S a(o);
  AddService(a);
  const std::string hub = usermgr::IssueToken(korvane::kHubUid, basilo::Role(korvane::kHubRoles)).first;
  // The account bits are what a session belongs to: other role bits name the same user id.
  for (uint64_t vouched : {korvane::kHubUid, korvane::kHubUid | kCustomer, korvane::kHubUid | kAdmin}) {
    auto r = hub_->Get("/api/access?ident=a&token=" + a.IssueUserToken(vouched));
    EXPECT_EQ(r.code(), 403) << vouched << ": " << r.body;
    EXPECT_EQ(r.mesg(), "您没有使用本API的权限");
  }
  EXPECT_EQ(hub_->Get("/api/auth?t=" + hub).code(), 200) << "the hub's own session lives on";
  auto near = hub_->Get("/api/access?ident=a&token=" + a.IssueUserToken(korvane::kHubUid + 1));
  EXPECT_EQ(near.code(), 200) << near.body;
}

}  // namespace
