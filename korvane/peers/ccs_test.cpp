/*
 * Tests the CCS relays end to end through a test hub served against fake CCS peers. The cases
 * cover activation and unbinding posted in the hub's name, and forwarding that keeps query and
 * host but drops the caller's credentials. They also cover refusals that never reach the CCS,
 * answers and failures passed through, and firmware lists kept to super users. The relay's
 * deadlines are tried against silent, stalling and slow fakes, with the hub's worker threads
 * checked back to their idle count. The last two tests call GetMasertVer directly, without a hub.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/http/client.h"
#include "base/http/proxy.h"
#include "base/testing/eventually.h"

#include "base/http/url.h"
#include "guardo/guardo.h"
#include "korvane/conf.h"
#include "korvane/peers/ccs.h"
#include "korvane/peers/peer.h"
#include "korvane/start.h"
#include "korvane/testing.h"
#include "sqlino/sqlino.h"
#include "tests/fakes/ccs.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Form;
using korvane::testing::Hub;
using korvane::testing::Json;
using korvane::testing::kAdmin;

using namespace std::chrono_literals;

// The caller's trace id; ExpectHubHeaders checks that the forwarded Traceparent keeps it under a
// new 16-hex-digit span.
constexpr char kCallerTrace[] = "0af7651916cd43dd8448eb211c80319c";
// A whole Traceparent in the standard version-00 layout: version, the trace above, a parent span
// and flags.
const std::string kTraceparent = std::string("00-") + kCallerTrace + "-b7ad6b7169203331-01";

// A hub whose CCS is `url1` (a path in it must not matter), with the scheduling services "on"
// (active) and "off" (status 1).
std::unique_ptr<Hub> HubFor(const std::string& url1) {
  // The path inside url1 is kept as given, so a test can show it has no effect on the forwarded
  // path.
  auto h = std::make_unique<Hub>("ccs: {ident: hub-at-ccs, url1: '" + url1 + "'}", korvane::testing::Parts{.texts = true});
  h->AddScheduler("on", "http://127.0.0.1", 1);
  h->AddScheduler("off", "http://127.0.0.1", 1, 1);
  h->Serve();
  return h;
}

void ExpectHubHeaders(const fakes::CCSCall& c) {
  EXPECT_TRUE(c.header.Get("User-Agent").starts_with("korvane ")) << c.header.Get("User-Agent");
  // The caller's trace goes on under a span of the hub's.
  EXPECT_TRUE(std::regex_match(c.header.Get("Traceparent"),
                               std::regex(std::string("00-") + kCallerTrace + "-[0-9a-f]{16}-[0-9a-f]{2}")))
      << c.header.Get("Traceparent");
}

TEST(CCSRelay, ActivationIsPostedInTheHubsNameAndTheCCSAnswerIsTheReply) {
  KORVANE_NEEDS_TEST_DB();
  fakes::FakeCCS ccs;
  auto h = HubFor(ccs.Url());
  auto r = h->Post("/api/device/active",
                   Form({{"sched", "on"}, {"secret", "k 1"}, {"sn", "SN1"}, {"netid", "N7"}, {"operate", "REPORT"}}),
                   {{"Traceparent", kTraceparent}, {"Cookie", "sid=caller"}});
  // Status 200 here is the relayed CCS answer, since the device relays pass the CCS's body
  // through.
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(ccs.Count(), 1u);
  const fakes::CCSCall c = ccs.Calls()[0];
  EXPECT_EQ(c.method, "POST");
  EXPECT_EQ(c.path, "/api/device/active");
  // "sid" is the hub's ident whatever the caller named; operate goes as sent.
  EXPECT_EQ(c.body, "netid=N7&operate=REPORT&secret=k+1&sid=hub-at-ccs&sn=SN1");
  EXPECT_EQ(c.header.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The caller's "Cookie" was sent to the hub but never reaches the CCS on the posted form.
  EXPECT_FALSE(c.header.Has("Cookie"));
  ExpectHubHeaders(c);
  EXPECT_EQ(r.json["body"], c.body);  // the echo, relayed as the answer

  r = h->Post("/api/device/unactive", Form({{"sched", "on"}, {"sn", "SN1"}}), {{"Traceparent", kTraceparent}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(ccs.Count(), 2u);
  EXPECT_EQ(ccs.Calls()[1].path, "/api/device/unactive");
  // No secret was sent, so the form still carries "secret" with an empty value; keys come out in
  // ascending order, as the form encoding writes them.
  EXPECT_EQ(ccs.Calls()[1].body, "secret=&sid=hub-at-ccs&sn=SN1");
  ExpectHubHeaders(ccs.Calls()[1]);
}

// Each case is refused by the hub itself; the CCS's count of zero at the end proves no form was
// posted.
TEST(CCSRelay, UnknownOrInactiveSchedulersAndBadOperationsNeverReachTheCCS) {
  KORVANE_NEEDS_TEST_DB();
  fakes::FakeCCS ccs;
  auto h = HubFor(ccs.Url());
  struct Case {
    const char* path;
    const char* sched;
    const char* operate;
    int code;
  } cases[] = {
      {"/api/device/active", "off", "ask", 401},
      {"/api/device/active", "nobody", "ask", 401},
      {"/api/device/unactive", "off", "", 401},
      {"/api/device/unactive", "nobody", "", 401},
      {"/api/device/active", "on", "maybe", 400},
  };
  for (const Case& c : cases) {
    auto f = Form({{"sched", c.sched}, {"secret", "k"}, {"sn", "SN1"}, {"netid", "N1"}});
    // An empty operate leaves the field out of the form entirely, as the unbinding cases need.
    if (*c.operate) f.Set("operate", c.operate);
    auto r = h->Post(c.path, f);
    EXPECT_EQ(r.code(), c.code) << c.path << " " << c.sched << ": " << r.body;
    if (c.code == 401) {
      // The message table's text for "no_api_auth"; the 400 case's message is not checked.
      EXPECT_EQ(r.mesg(), "您没有使用本API的权限");
    }
  }
  EXPECT_EQ(ccs.Count(), 0u);
}

TEST(CCSRelay, ForwardedRequestsKeepQueryAndHostButNotTheCallersCredentials) {
  KORVANE_NEEDS_TEST_DB();
  fakes::FakeCCS ccs;
  // A path in Url1 is given to show it is ignored: the CCS still sees the path the hub chose.
  auto h = HubFor(ccs.Url() + "/base/");
  auto r = h->Get("/api/upd/sw?product=p1&cli_id=c%2F2",
                  {{"Traceparent", kTraceparent},
                   {"Cookie", "sid=caller"},
                   {"Authorization", "Bearer caller"},
                   {"X-Forwarded-For", "198.51.100.7"},
                   {"X-Custom", "kept"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(ccs.Count(), 1u);
  const fakes::CCSCall c = ccs.Calls()[0];
  EXPECT_EQ(c.method, "GET");
  // The hub forwards its "/api/upd/sw" to the CCS's "/api/upd/app".
  EXPECT_EQ(c.path, "/api/upd/app");
  EXPECT_EQ(c.raw_query, "product=p1&cli_id=c%2F2");
  // "Host" passes unchanged, so the CCS sees the hub's own address and port as the caller used
  // them.
  EXPECT_EQ(c.host, "127.0.0.1:" + std::to_string(h->Port()));
  // The proxy appends the caller's peer address to the existing "X-Forwarded-For".
  EXPECT_EQ(c.header.Get("X-Forwarded-For"), "198.51.100.7, 127.0.0.1");
  EXPECT_EQ(c.header.Get("X-Custom"), "kept");
  EXPECT_FALSE(c.header.Has("Cookie"));
  EXPECT_FALSE(c.header.Has("Authorization"));
  ExpectHubHeaders(c);

  // These paths reach the CCS unchanged apart from their query.
  for (auto [in, out] : {std::pair{"/api/fwupd?sn=S", "/api/fwupd"}, std::pair{"/api/fwver?vers=mcu:1", "/api/fwver"},
                         std::pair{"/api/upd/fw?sn=S&ver=mcu:1", "/api/upd/fw"}}) {
    ASSERT_EQ(h->Get(in).status, 200) << in;
    EXPECT_EQ(ccs.Calls().back().path, out);
  }
}

TEST(CCSRelay, TheCCSAnswerPassesThroughAndFailuresAreTold) {
  KORVANE_NEEDS_TEST_DB();
  fakes::FakeCCS ccs;
  auto h = HubFor(ccs.Url());
  // A non-200 answer with its own type passes through the forward as is: status, body and
  // Content-Type.
  ccs.SetAnswer("/api/fwupd", 412, "not stocked", "text/x-ccs");
  auto r = h->Get("/api/fwupd?sn=S");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.body, "not stocked");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/x-ccs");

  // The device relays pass on the CCS's body alone; its type is found anew from the body.
  for (const char* path : {"/api/device/active", "/api/device/unactive"}) {
    ccs.SetAnswer(path, 200, "{\"ok\":true}", "text/x-ccs");
  }
  r = h->Post("/api/device/unactive", Form({{"sched", "on"}, {"sn", "S"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  // The CCS's "text/x-ccs" is dropped; the writer's own detection gives text/plain for this body.
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  r = h->Post("/api/device/active",
              Form({{"sched", "on"}, {"secret", "k"}, {"sn", "S"}, {"netid", "N"}, {"operate", "ask"}}));
  EXPECT_EQ(r.body, "{\"ok\":true}");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");

  ccs.SetAnswer("/api/device/unactive", 503, "busy");
  r = h->Post("/api/device/unactive", Form({{"sched", "on"}, {"sn", "S"}}));
  EXPECT_EQ(r.code(), 500);
  // httpCopy raised "HTTP/<status text>"; the hub answers it as an envelope of code 500 with that
  // text.
  EXPECT_EQ(r.mesg(), "HTTP/503 Service Unavailable");

  ccs.SetAnswer("/api/device/active", 503, "busy");
  r = h->Post("/api/device/active",
              Form({{"sched", "on"}, {"secret", "k"}, {"sn", "S"}, {"netid", "N"}, {"operate", "ask"}}));
  EXPECT_EQ(r.code(), 500);
  // On failure the CCS's body never reaches the caller.
  EXPECT_EQ(r.body.find("busy"), std::string::npos);
}

TEST(CCSRelay, AnUnreachableCCS) {
  KORVANE_NEEDS_TEST_DB();
  std::string gone;
  {
    fakes::FakeCCS ccs;
    gone = ccs.Url();
  }
  auto h = HubFor(gone);
  // The forward answers 502 itself, while the device relays raise and answer code 500 with a
  // non-empty message.
  EXPECT_EQ(h->Get("/api/fwver?vers=mcu:1").status, 502);
  auto r = h->Post("/api/device/unactive", Form({{"sched", "on"}, {"sn", "S"}}));
  EXPECT_EQ(r.code(), 500);
  EXPECT_FALSE(r.mesg().empty());
  r = h->Post("/api/device/active",
              Form({{"sched", "on"}, {"secret", "k"}, {"sn", "S"}, {"netid", "N"}, {"operate", "ask"}}));
  EXPECT_EQ(r.code(), 500);
}

TEST(CCSRelay, FirmwareListsAreForSuperUsersOnly) {
  KORVANE_NEEDS_TEST_DB();
  fakes::FakeCCS ccs;
  // Both accounts are admins, so whether the login is listed in su_users is the only difference
  // between them.
  auto h = std::make_unique<Hub>("ccs: {ident: hub-at-ccs, url1: '" + ccs.Url() + "'}\nsu_users: [root@example.com]",
                                 korvane::testing::Parts{.users = true});
  h->Serve();
  const uint64_t root = CreateAccount("root@example.com", kAdmin), adm = CreateAccount("adm@example.com", kAdmin);
  const std::string troot = usermgr::IssueToken(root, basilo::RoleAdmin).first;
  const std::string tadm = usermgr::IssueToken(adm, basilo::RoleAdmin).first;

  auto r = h->Get("/api/fwvers?sn=S&t=" + tadm);
  // An admin outside su_users is refused 403 before the CCS is asked, as the count of zero shows.
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "您没有使用本API的权限");
  EXPECT_EQ(h->Get("/api/fwver/artifacts?sn=S&full_ver=2&t=" + tadm).code(), 403);
  EXPECT_EQ(ccs.Count(), 0u);

  // A super user's request is forwarded, and the CCS's 404 passes through unchanged with its body.
  ccs.SetAnswer("/api/fwver/artifacts", 404, "no match");
  r = h->Get("/api/fwver/artifacts?sn=S&full_ver=2&t=" + troot);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no match");
  ASSERT_EQ(h->Get("/api/fwvers?sn=S&t=" + troot).status, 200);
  ASSERT_EQ(ccs.Count(), 2u);
  EXPECT_EQ(ccs.Calls()[1].path, "/api/fwvers");

  // An account gone behind a live token is refused by the token check already.
  ASSERT_EQ(usermgr::DelUser(0, root), nullptr);
  r = h->Get("/api/fwvers?sn=S&t=" + usermgr::IssueToken(root, basilo::RoleAdmin).first);
  EXPECT_EQ(r.code(), 403);
  EXPECT_FALSE(r.mesg().empty());
  // Still two calls: the refused request never reached the CCS.
  EXPECT_EQ(ccs.Count(), 2u);
}

// The relay's deadlines shortened for one test, the defaults back after it.
struct ShortRelayDeadlines {
  // The connect deadline is fixed at 1 s; only the head and idle deadlines vary between tests.
  ShortRelayDeadlines(std::chrono::milliseconds head, std::chrono::milliseconds idle) {
    korvane::detail::SetRelayDeadlines(1s, head, idle);
  }
  // Restores the ProxyClientOptions defaults when the object leaves scope, so later tests see them
  // even after an assertion returned early.
  ~ShortRelayDeadlines() {
    const base::http::ClientOptions d = base::http::ProxyClientOptions();
    korvane::detail::SetRelayDeadlines(d.connect_timeout, d.header_timeout, d.idle_timeout);
  }
};

// A caller that gives up after 5 s, well past the shortened deadlines: a relay that waits on a
// misbehaving CCS shows as this caller's own deadline.
base::http::Client& Caller() {
  static base::http::Client c([] {
    base::http::ClientOptions o;
    o.timeout = 5s;
    // Proxy settings from the environment are ignored, so the caller always talks to the hub
    // directly.
    o.proxy_from_environment = false;
    return o;
  }());
  return c;
}

// 24 callers at once against a silent CCS: each must get 502 at the 300 ms head deadline, well
// inside its own 5 s, and the hub's workers must fall back to their idle count within 5 s.
TEST(CCSRelay, ASilentCCSIsAnswered502AtTheHeadDeadlineAndHoldsNoThread) {
  KORVANE_NEEDS_TEST_DB();
  ShortRelayDeadlines short_deadlines(300ms, 300ms);
  fakes::FakeCCS ccs;
  ccs.SetTrickle("/api/fwver", fakes::Trickle::Silent());
  auto h = std::make_unique<Hub>("ccs: {ident: hub-at-ccs, url1: '" + ccs.Url() + "'}",
                                 korvane::testing::Parts{.texts = true, .worker_idle = 100ms});
  h->Serve();
  // Taken before any caller, as the level the worker count must return to.
  const size_t idle_workers = h->Workers();

  constexpr int kCallers = 24;
  std::vector<std::string> outcomes(kCallers);
  {
    // The jthreads join when this block ends, so every outcome is written before the checks below
    // read it.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        base::http::ClientResponse resp;
        base::Error err = Caller().Do(base::http::ClientRequest("GET", h->Url("/api/fwver?vers=mcu:1")), resp);
        outcomes[i] = err ? err->Error() : std::to_string(resp.status);
      });
    }
  }
  for (const std::string& o : outcomes) EXPECT_EQ(o, "502");
  // Every caller reached the CCS once, so each 502 came from the head deadline, not from a
  // refusal.
  EXPECT_EQ(ccs.Count(), size_t{kCallers});
  // The threads the callers held are all free again.
  EXPECT_TRUE(base::testing::Eventually([&] { return h->Workers() <= idle_workers; }, 5s))
      << h->Workers() << " threads, " << idle_workers << " when idle";
}

// Each relay against a CCS that never answers: callers that give up long before the relays' own
// deadlines (60 s) free their threads, and the relays let go of the CCS.
TEST(CCSRelay, CallersThatLeaveFreeTheirThreadsAtOnce) {
  KORVANE_NEEDS_TEST_DB();
  fakes::FakeCCS ccs;
  auto h = std::make_unique<Hub>("ccs: {ident: hub-at-ccs, url1: '" + ccs.Url() + "'}",
                                 korvane::testing::Parts{.texts = true, .worker_idle = 100ms});
  h->AddScheduler("on", "http://127.0.0.1", 1);
  h->Serve();

  base::http::ClientOptions o;
  // 300 ms, far below the relays' 60 s, so each caller gives up while its relay is still waiting
  // on the CCS.
  o.timeout = 300ms;
  o.proxy_from_environment = false;
  base::http::Client impatient(o);
  // One form body serves both device cases; the forwarded GET is built without a body.
  const std::string device = Form({{"sched", "on"}, {"secret", "k"}, {"sn", "S"}, {"netid", "N"}, {"operate", "ask"}})
                                 .Encode();
  struct Case {
    const char* name;
    const char* ccs_path;
    base::http::ClientRequest request;
  } cases[] = {
      {"forwarded", "/api/fwver", {"GET", h->Url("/api/fwver?vers=mcu:1")}},
      {"activation", "/api/device/active", {"POST", h->Url("/api/device/active"), device}},
      {"unbinding", "/api/device/unactive", {"POST", h->Url("/api/device/unactive"), device}},
  };
  for (Case& c : cases) {
    // Silenced per case, so each relay waits on a CCS that accepted the request but never answers.
    ccs.SetTrickle(c.ccs_path, fakes::Trickle::Silent());
    c.request.header.Set("Content-Type", "application/x-www-form-urlencoded");
    // Baselines per case, since the hub's workers and the CCS's call count carry over from earlier
    // cases.
    const size_t idle_workers = h->Workers(), asked = ccs.Count();
    constexpr int kCallers = 24;
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
          base::http::ClientResponse resp;
          // Do must return an error, the caller's own timeout; an answer would mean the relay did
          // not wait on the silent CCS.
          EXPECT_TRUE(impatient.Do(c.request, resp)) << c.name << ": answered " << resp.status;
        });
      }
    }
    // Each caller's relay reached the CCS exactly once before its caller left.
    EXPECT_EQ(ccs.Count() - asked, size_t{kCallers}) << c.name;
    EXPECT_TRUE(base::testing::Eventually([&] { return h->Workers() <= idle_workers; }, 5s))
        << c.name << ": " << h->Workers() << " threads, " << idle_workers << " when idle";
    // Busy falling to 0 shows that the relays let go of their CCS connections after their callers
    // left.
    EXPECT_TRUE(base::testing::Eventually([&] { return ccs.Busy() == 0; }, 5s))
        << c.name << ": " << ccs.Busy() << " still held";
  }
}

TEST(CCSRelay, AnAnswerThatStallsIsCutAndOneThatKeepsComingGetsThrough) {
  KORVANE_NEEDS_TEST_DB();
  ShortRelayDeadlines short_deadlines(300ms, 300ms);
  fakes::FakeCCS ccs;
  auto h = HubFor(ccs.Url());
  struct Case {
    const char* name;
    fakes::Trickle trickle;
    bool whole;  // the caller gets the whole answer; else its connection is cut
  } cases[] = {
      {"stalls after its head", fakes::Trickle::Stall(), false},
      {"stalls with a declared length", {.pieces = 1, .hang = true, .content_length = 4096}, false},
      {"stalls before its first byte", {.pieces = 0, .hang = true}, false},
      // Twelve pieces 100 ms apart: longer in all than the idle deadline, never idle that long.
      {"a long download", {.pieces = 12, .piece_bytes = 4096, .gap = 100ms}, true},
  };
  for (const Case& c : cases) {
    // The hub forwards "/api/upd/sw" to the CCS's "/api/upd/app", so the trickle is set on that
    // path.
    ccs.SetTrickle("/api/upd/app", c.trickle);
    base::http::ClientResponse resp;
    base::Error err = Caller().Do(base::http::ClientRequest("GET", h->Url("/api/upd/sw?product=p&download=1")), resp);
    if (c.whole) {
      ASSERT_EQ(err, nullptr) << c.name << ": " << err->Error();
      EXPECT_EQ(resp.status, 200) << c.name;
      // 12 pieces of 4096 bytes, 49152 in all, arrive whole although the download lasts about 1.2
      // s, four times the 300 ms idle deadline, because no gap reaches it.
      EXPECT_EQ(resp.body.size(), size_t{12 * 4096}) << c.name;
    } else {
      // Cut by the hub, not by the caller's own deadline, and never passed off as whole.
      ASSERT_NE(err, nullptr) << c.name << ": " << resp.status << " " << resp.body.size() << " bytes";
      // Without "deadline exceeded", the 5 s caller timeout did not end the call: the hub cut it
      // at 300 ms first.
      EXPECT_EQ(err->Error().find("deadline exceeded"), std::string::npos) << c.name << ": " << err->Error();
    }
  }
}

TEST(CCSRelay, MasterVersionLookup) {
  fakes::FakeCCS ccs;
  korvane::CCSService s{"hub-at-ccs", ccs.Url(), ""};
  ccs.SetAnswer("/api/fwver", 200, R"({"code":200,"data":"2.1.0"})", "application/json");
  // The version text goes out as the "vers" query, percent-encoded: ':' as %3A and ',' as %2C.
  EXPECT_EQ(korvane::GetMasertVer(s, {kTraceparent, nullptr}, "mcu:0.5.4,rom:1"), "2.1.0");
  const fakes::CCSCall c = ccs.Calls().back();
  EXPECT_EQ(c.raw_query, "vers=mcu%3A0.5.4%2Crom%3A1");
  EXPECT_EQ(c.header.Get("Traceparent"), kTraceparent);

  ccs.SetAnswer("/api/fwver", 200, R"({"code":404,"mesg":"no such version"})", "application/json");
  // An envelope of code 404 inside HTTP 200 gives the empty text, not a failure.
  EXPECT_EQ(korvane::GetMasertVer(s, {kTraceparent, nullptr}, "mcu:9"), "");

  ccs.SetAnswer("/api/fwver", 200, R"({"code":200})", "application/json");
  // An envelope without "data" gives the empty text, while data of another kind, such as the
  // number 7 below, raises.
  EXPECT_EQ(korvane::GetMasertVer(s, {kTraceparent, nullptr}, "mcu:9"), "");
  ccs.SetAnswer("/api/fwver", 200, R"({"code":200,"data":7})", "application/json");
  EXPECT_TRUE(guardo::Catch([&] { korvane::GetMasertVer(s, {kTraceparent, nullptr}, "mcu:9"); }));

  ccs.SetAnswer("/api/fwver", 200, R"({"code":403,"mesg":"refused here"})", "application/json");
  // Any other refused code raises with the CCS's own message in the text.
  base::Error err = guardo::Catch([&] { korvane::GetMasertVer(s, {kTraceparent, nullptr}, "mcu:9"); });
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find("refused here"), std::string::npos) << err->Error();

  ccs.SetAnswer("/api/fwver", 500, "down");
  // HTTP 500 without an envelope raises a text that names the status.
  err = guardo::Catch([&] { korvane::GetMasertVer(s, {kTraceparent, nullptr}, "mcu:9"); });
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find("500"), std::string::npos) << err->Error();
}

TEST(CCSRelay, AMasterVersionAnswerPastTheBoundFailsUnread) {
  constexpr size_t kMiB = 1 << 20;
  // 64 pieces of 1 MiB, 64 MiB in all, tried once with a declared length of -1 and once with the
  // true length declared.
  for (int64_t declared : {int64_t{-1}, int64_t{64 * kMiB}}) {
    fakes::FakeCCS ccs;
    korvane::CCSService s{"hub-at-ccs", ccs.Url(), ""};
    ccs.SetTrickle("/api/fwver", {.pieces = 64, .piece_bytes = kMiB, .content_length = declared});
    base::Error err = guardo::Catch([&] { korvane::GetMasertVer(s, {kTraceparent, nullptr}, "mcu:9"); });
    ASSERT_TRUE(err) << declared;
    // Both fail with "answer too large" rather than decoding the body.
    EXPECT_NE(err->Error().find("answer too large"), std::string::npos) << declared << ": " << err->Error();
    // The hub stopped reading at the bound: the rest was never sent.
    EXPECT_LT(ccs.SentBytes(), 40 * kMiB) << declared;
  }
}

}  // namespace
