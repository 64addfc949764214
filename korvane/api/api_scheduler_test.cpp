// The scheduler-facing endpoints on an in-process hub, against fake scheduling services.
#include <gtest/gtest.h>

#include "base/http/recorder.h"
#include "base/http/request.h"
#include "base/testing/stack.h"
#include "basilo/role.h"
#include "korvane/api/endpoints.h"
#include "korvane/peers/schedulers.h"
#include "korvane/start.h"
#include "korvane/tasks/monitor.h"
#include "korvane/tasks/scheduler_tasks.h"
#include "korvane/testing.h"
#include "sqlino/sqlino.h"
#include "tests/fakes/b2s.h"
#include "tests/fakes/fakes.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Hub;
using korvane::testing::Json;
using korvane::testing::kAdmin;
using korvane::testing::TokenOf;

// A service holding `total` networks, of which `owned` belong to owner.
fakes::B2SData Networks(int first_id, int total, int owned = 0, int64_t owner = 0) {
  fakes::B2SData d = fakes::SampleB2SData(first_id, total, {999999});
  for (int i = 0; i < owned; ++i) d.networks[i].owner = owner;
  return d;
}

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_TEST_DB();
    hub_ = std::make_unique<Hub>(
        "domain_prefix: \"https://upd.example.com/\"\nsu_users: [bob@example.com]\nid_mgr: {2: \"k2\", 10: \"k10\"}",
        korvane::testing::Parts{.users = true, .texts = true});
    hub_->Serve({korvane::registerManifest, korvane::registerUserManagement, korvane::registerScheduler,
                 korvane::registerB2S,
                 korvane::registerUserLookup, korvane::registerPrivileged, korvane::registerMasterKey,
                 [this](base::http::ServeMux& m) {
                   korvane::registerAccess(m);
                   mux_ = &m;
                 }});
    ann_ = CreateAccount("ann@example.com", 0);
    bob_ = CreateAccount("bob@example.com", kAdmin);
    carol_ = CreateAccount("carol@example.com", kAdmin);
  }

  void TearDown() override { korvane::stopSchedulerTasks(); }

  void AddService(const fakes::FakeB2S& s, int status = 0) { hub_->AddScheduler(s.Ident(), s.Host(), s.Port(), status); }
  std::string Bound(uint64_t uid) {
    std::string ident;
    sqlino::Scan(hub_->DB().QueryRow("SELECT ident FROM user_sche WHERE user_id=?", {uid}), ident);
    return ident;
  }
  static fakes::FakeB2S::Options Opt(const std::string& ident, fakes::B2SData d) {
    fakes::FakeB2S::Options o;
    o.ident = ident;
    o.data = std::move(d);
    return o;
  }

  std::unique_ptr<Hub> hub_;
  base::http::ServeMux* mux_ = nullptr;
  uint64_t ann_ = 0, bob_ = 0, carol_ = 0;
};

TEST_F(Selection, SmallestLoadIsChosenBoundAndThenAnsweredWithoutAsking) {
  fakes::FakeB2S a(Opt("a", Networks(100, 5))), b(Opt("b", Networks(200, 3))), c(Opt("c", Networks(300, 3)));
  for (auto* s : {&a, &b, &c}) AddService(*s);

  auto r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), (Json{{"addr", b.Addr()}, {"upd", "https://upd.example.com"}}));
  EXPECT_EQ(Bound(ann_), "b") << "of equal totals the first one met stays";
  ASSERT_EQ(a.CallsTo("/api/net/query").size(), 1u);
  EXPECT_EQ(a.CallsTo("/api/net/query")[0].query.Get("owner"), std::to_string(ann_));
  EXPECT_EQ(korvane::monitoredAddrs(), std::vector<std::string>{b.Addr()});

  // The binding answers even while its service is disabled, and no service is asked.
  sqlino::Exec(hub_->DB(), "UPDATE scheduler SET status=1 WHERE ident='b'");
  for (auto* s : {&a, &b, &c}) s->Clear();
  r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.data()["addr"], b.Addr());
  EXPECT_EQ(a.Count() + b.Count() + c.Count(), 0u);
}

// The walk logs in to each service with the caller's own token, not the hub's: a service that
// takes only another token is left out however small its load.
TEST_F(Selection, TheWalkLogsInWithTheCallersToken) {
  fakes::FakeB2S a(Opt("a", Networks(100, 1))), b(Opt("b", Networks(200, 3)));
  for (auto* s : {&a, &b}) AddService(*s);
  korvane::testing::HoldHubToken("hub-token");
  const std::string ann = TokenOf(ann_);
  a.AcceptLoginOnly("hub-token");
  b.AcceptLoginOnly(ann);
  auto r = hub_->Get("/api/scheduler?t=" + ann);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["addr"], b.Addr());
  for (auto* s : {&a, &b}) {
    ASSERT_EQ(s->CallsTo("/api/login").size(), 1u);
    EXPECT_EQ(s->CallsTo("/api/login")[0].query.Get("t"), ann);
  }
  EXPECT_EQ(a.CallsTo("/api/net/query").size(), 0u);
}

TEST_F(Selection, AServiceHoldingTheUsersNetworksWinsWhateverItsLoad) {
  fakes::FakeB2S a(Opt("a", Networks(100, 2))), b(Opt("b", Networks(200, 1))), c(Opt("c", Networks(300, 9, 1, ann_)));
  a.SetFailure(500, "/api/login");  // skipped, not fatal
  for (auto* s : {&a, &b, &c}) AddService(*s);
  auto r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["addr"], c.Addr());
  EXPECT_EQ(Bound(ann_), "c");
}

TEST_F(Selection, Refusals) {
  // No active service.
  fakes::FakeB2S off(Opt("off", Networks(100, 1)));
  AddService(off, 1);
  auto r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.mesg(), "没有可用的调度服务");

  // Every service fails: nothing is bound.
  fakes::FakeB2S a(Opt("a", Networks(200, 1))), b(Opt("b", Networks(300, 1)));
  a.SetFailure(502, "/api/login");
  b.SetRefusal(401, "no", "/api/net/query");
  AddService(a);
  AddService(b);
  r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_));
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.mesg(), "获取scheduler信息失败");
  EXPECT_EQ(Bound(ann_), "");

  r = hub_->Get("/api/scheduler?t=bogus");
  EXPECT_EQ(r.code(), 401);
}

TEST_F(Selection, OnlyAnAdministratorPlacesAnotherUser) {
  fakes::FakeB2S a(Opt("a", Networks(100, 1)));
  AddService(a);
  auto r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_) + "&uid=" + std::to_string(bob_));
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "您没有使用本API的权限");
  EXPECT_EQ(Bound(bob_), "");
  EXPECT_EQ(a.Count(), 0u);

  r = hub_->Get("/api/scheduler?t=" + TokenOf(ann_) + "&uid=" + std::to_string(ann_));
  EXPECT_EQ(r.code(), 200) << "naming oneself is no other user";

  r = hub_->Get("/api/scheduler?t=" + TokenOf(bob_) + "&uid=4242");
  EXPECT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(Bound(4242), "a") << "the account need not exist";
  EXPECT_EQ(Bound(bob_), "");
}

TEST_F(Selection, AccessMintsTheVouchedRolesFromLoopbackOnly) {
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

TEST_F(Selection, MasterKeysInSlotTextOrder) {
  auto r = hub_->Get("/api/masterkey");
  ASSERT_EQ(r.code(), 200);
  EXPECT_EQ(r.data().dump(), R"({"10":"k10","2":"k2"})");
}

// A proxy on the hub's own host makes every client loopback: a forwarded request is from
// outside, whatever the header claims.
TEST_F(Selection, SafeNetworkEndpointsRefuseForwardedRequests) {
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

TEST_F(Selection, NetworkLookupAsksEveryActiveServiceForTheKey) {
  korvane::testing::HoldHubToken(korvane::issueHubToken);
  auto r = hub_->Get("/api/b2s?netid=12");
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.mesg(), "没有可用的调度服务");

  fakes::FakeB2S a(Opt("a", Networks(100, 2))), b(Opt("b", Networks(12, 1)));
  AddService(a);
  AddService(b);
  r = hub_->Get("/api/b2s?netid=12");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), b.Addr());
  ASSERT_EQ(a.CallsTo("/api/net/query").size(), 1u);
  EXPECT_EQ(a.CallsTo("/api/net/query")[0].query.Get("net"), "B:12");
  EXPECT_EQ(a.CallsTo("/api/login")[0].query.Get("t"), *korvane::bToken()) << "asked in the hub's name";

  r = hub_->Get("/api/b2s?netid=13");
  EXPECT_EQ(r.code(), 502);
  EXPECT_EQ(r.mesg(), "无效的网络ID：13");

  r = hub_->Get("/api?endpoint=/api/b2s");
  ASSERT_EQ(r.code(), 200) << r.body;
  ASSERT_EQ(r.data().size(), 1u) << r.body;
  EXPECT_EQ(r.data()[0]["params"][0]["name"], "netid");
  EXPECT_EQ(r.data()[0]["params"][0]["type"], "int");
}

TEST_F(Selection, AnOddCountReplyIsThatServicesFailureOnly) {
  // "a" answers the count query as told; "b" holds 3 networks, none of the user's.
  fakes::FakePeer a;
  fakes::Answer login;
  login.body = fakes::Envelope(200, Json{{"token", "a-token"}});
  a.SetFor("/api/login", login);
  hub_->AddScheduler("a", "http://127.0.0.1", a.Port());
  fakes::FakeB2S b(Opt("b", Networks(200, 3)));
  AddService(b);

  struct Case {
    Json data;  // null: no data at all
    std::string chosen;
  } cases[] = {
      {nullptr, "a"},  // nothing counted: the least loaded
      {Json{{"total", 1}}, "a"},
      {Json{{"total", "1"}, {"count", 0}}, "b"},
      {Json{{"total", 1}, {"count", 1.5}}, "b"},
      {Json::array({1, 2}), "b"},
      {Json("1"), "b"},
  };
  const std::string token = TokenOf(ann_);
  for (const auto& c : cases) {
    sqlino::Exec(hub_->DB(), "DELETE FROM user_sche");
    fakes::Answer counts;
    counts.body = fakes::Envelope(200, c.data);
    a.SetFor("/api/net/query", counts);
    auto r = hub_->Get("/api/scheduler?t=" + token);
    EXPECT_EQ(r.code(), 200) << c.data.dump() << ": " << r.body;
    EXPECT_EQ(Bound(ann_), c.chosen) << c.data.dump();
  }
}

TEST_F(Selection, LookupAndLevelByCaller) {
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
  EXPECT_EQ(r.data()["created"].get<std::string>().size(), 19u);

  struct Case {
    std::string query;
    int code;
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

  for (const auto& [t, level] : {std::pair{bob, 0}, {carol, 1}, {ann, 2}}) {
    r = hub_->Get("/api/privileged?t=" + t);
    ASSERT_EQ(r.code(), 200) << r.body;
    EXPECT_EQ(r.data()["level"], level);
  }
  r = hub_->Get("/api/privileged?t=" + s.IssueUserToken(carol_) + "&sched=s");
  EXPECT_EQ(r.data(), (Json{{"id", carol_}, {"level", 1}}));
}

// A service's answer nested as deep as the reader takes it fails that call, answered as such;
// the hub goes on serving.
TEST_F(Selection, AnAnswerNestedToTheReadersBoundFailsTheCallNotTheHub) {
  korvane::testing::HoldHubToken(korvane::issueHubToken);
  const std::string deep = "{\"code\":200,\"data\":" + base::testing::NestedJson(9999) + "}";
  fakes::FakePeer a;
  a.SetFor("/api/login", {.body = fakes::Envelope(200, Json{{"token", "a-token"}})});
  hub_->AddScheduler("a", "http://127.0.0.1", a.Port());
  struct Case {
    const char* path;  // the call answered deep
    std::string request;
    int code;
  } cases[] = {
      {"/api/net/query", "/api/b2s?netid=12", 502},
      {"/api/login", "/api/b2s?netid=12", 500},
      {"/api/auth", "/api/user/lookup?sched=a&t=x", 500},
      {"/api/auth", "/api/access?ident=a&token=x", 500},
  };
  for (const Case& c : cases) {
    a.SetFor(c.path, {.body = deep});
    auto r = hub_->Get(c.request);
    EXPECT_EQ(r.code(), c.code) << c.path << ": " << r.body.substr(0, 300);
    a.SetFor(c.path, {.body = fakes::Envelope(200, Json{{"token", "a-token"}})});
  }
  EXPECT_EQ(hub_->Get("/api/masterkey").code(), 200) << "the hub still serves";
}

// The addresses of scheduling services, disabled ones too, stay in the log: the lookup's
// failure names neither host nor port.
TEST_F(Selection, ALookupFailureHoldsNoAddressOfTheService) {
  uint16_t gone = 0;
  {
    fakes::FakePeer closed;
    gone = closed.Port();
  }
  fakes::FakePeer odd;
  odd.SetFor("/api/auth", {.status = 502, .body = "bad gateway"});
  hub_->AddScheduler("gone", "http://127.0.0.1", gone, 1);
  hub_->AddScheduler("odd", "http://127.0.0.1", odd.Port());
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
