/*
 * Tests the API-call log end to end: SampleRequest's decision against fixed draws, and Start's
 * effect on the process-wide restiva hooks. The fixture clears every hook after each test. The
 * end-to-end test registers a login API on a real local server and points the log at a fake
 * collector. It checks that the single record carries the service details, route and indexed
 * attribute, while the password and the token are masked.
 */
#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/json.h"
#include "restiva/restiva.h"
#include "tests/fakes/fakes.h"
#include "basilo/apilog/apilog.h"
#include "basilo/basilo.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Builds a configuration with a non-empty Logger and compiled filters. An Init failure is
// reported, but the configuration is still returned.
basilo::ApiLog Compiled(std::vector<basilo::ApiLogFilter> filters) {
  basilo::ApiLog cfg{"collector", std::move(filters)};
  EXPECT_EQ(cfg.Init(), nullptr);
  return cfg;
}

TEST(SampleRequest, RateFiltersAndDebug) {
  // console gives UI paths rate 0. by_agent first samples curl agents case-insensitively, then
  // gives every other request rate 0. none leaves the default rate in force.
  const basilo::ApiLog console = Compiled({{nullptr, "path", "/api/ui/*", 0, false}});
  const basilo::ApiLog by_agent = Compiled({{nullptr, "UA", "curl/*", 1, true}, {nullptr, "", "*", 0, false}});
  const basilo::ApiLog none = Compiled({});
  struct Case {
    const char* name;
    const basilo::ApiLog& cfg;
    bool debug;
    double rate;
    std::string path, agent;
    double draw;
    int want;
  } cases[] = {
      {"default rate, draw below", none, false, 0.01, "/api/x", "", 0.005, 1},
      {"default rate, draw above", none, false, 0.01, "/api/x", "", 0.5, 0},
      {"debug samples all", none, true, 0.01, "/api/x", "", 0.999, 1},
      {"filter silences console", console, false, 1, "/api/ui/network", "", 0, 0},
      {"filter silences in debug too", console, true, 0.01, "/api/ui/network", "", 0, 0},
      {"other paths keep the rate", console, false, 0.01, "/api/login", "", 0.005, 1},
      {"first matching filter wins", by_agent, false, 0, "/api/x", "CURL/8.1", 0.999, 1},
      {"next filter when the first misses", by_agent, true, 1, "/api/x", "app/1", 0, 0},
  };
  for (const Case& c : cases) {
    // A case with an empty agent leaves the User-Agent header unset.
    base::http::Request r("GET", c.path);
    if (!c.agent.empty()) r.header.Set("User-Agent", c.agent);
    EXPECT_EQ(basilo::detail::SampleRequest(c.cfg, c.debug, c.rate, r, c.draw), c.want) << c.name;
  }
}

// Start installs process-wide hooks: each test removes what it or Start installed, so a later
// test of the same process never runs a hook that refers to a finished test.
class ApiLogStart : public ::testing::Test {
 protected:
  // Clears all three hooks that Start can install, including any a test set directly.
  void TearDown() override {
    restiva::WithTraceFlagFunc(nullptr);
    restiva::WithPostResponseTrace(nullptr);
    restiva::WithServiceInfo(std::nullopt);
  }
};

// The hub's road of a sampled request: the framework traces it, the hook records it after the
// reply, and the collector receives one record without the request's secrets.
TEST_F(ApiLogStart, SampledRequestReachesTheCollectorMasked) {
  fakes::FakeCollector collector;
  base::http::ServeMux mux;
  namespace param = restiva::param;
  // The handler takes the form parameters login and pass, tags the trace with a $user_login
  // attribute and replies with a token. Both a secret argument and secret reply data therefore
  // pass through the log.
  restiva::Register(restiva::api::New("/api/login")
                        ->WithHandlers(restiva::handler::POST(param::New<std::string>("login"),
                                                              param::New<std::string>("pass"))
                                           ->WithActions([](restiva::arg::Args&, base::http::ResponseWriter&,
                                                            base::http::Request& r) -> restiva::Result {
                                             // Tagged only when a trace context exists. The
                                             // record's indexes expect this attribute with the $
                                             // dropped.
                                             if (auto* t = restiva::GetTraceContext(r)) t->Attr("$user_login", "bob");
                                             return restiva::Reply(200)->WithData(Json{{"token", "sealed-token-9"}});
                                           })),
                    {&mux});
  // The no-op deleter keeps the server from deleting the mux, which lives on this test's stack.
  base::http::Server server(std::shared_ptr<base::http::Handler>(&mux, [](auto*) {}));
  ASSERT_EQ(server.Listen("127.0.0.1:0"), nullptr);
  ASSERT_EQ(server.Start(), nullptr);

  // The filter gives /api/login rate 1, while the default rate passed to Start is 0, so only the
  // filter makes this request sampled.
  basilo::ApiLog cfg = Compiled({{nullptr, "path", "/api/login", 1, false}});
  cfg.Logger = collector.Addr();
  scribo::LogConfig logging;
  // The name and the last field reappear as svcname and environ in the record.
  restiva::ServiceInfo service{"korvane", "127.0.0.1:2482", "V1", "test"};
  cfg.Start(&logging, &service, 0);

  // %23 is an encoded '#', so the password as sent contains "Qwerty2024", the part the search
  // below looks for.
  base::http::ClientRequest req("POST", "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/login",
                                "login=bob&pass=Qwerty2024%23");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  base::http::ClientResponse resp;
  ASSERT_EQ(base::http::DefaultClient().Do(req, resp), nullptr);
  ASSERT_EQ(resp.status, 200);
  // Nothing closes the log before this: the record came with a tick. (How soon depends on how
  // busy the machine is, so it is not measured here.)
  ASSERT_TRUE(collector.WaitRecords(1, 10s));

  // Exactly one record: the request was sampled once and nothing else was logged.
  std::vector<Json> got = collector.Records();
  ASSERT_EQ(got.size(), 1u);
  const Json& rec = got[0];
  // Searching the whole dumped record catches the secrets in any field, not only args and reply.
  const std::string text = rec.dump();
  EXPECT_EQ(text.find("Qwerty2024"), std::string::npos) << text;
  EXPECT_EQ(text.find("sealed-token-9"), std::string::npos) << text;
  EXPECT_EQ(rec["svcname"], "korvane");
  EXPECT_EQ(rec["environ"], "test");
  EXPECT_EQ(rec["http_route"], "/api/login");
  EXPECT_EQ(rec["indexes"], (Json{{"user_login", "bob"}}));
  // args and reply hold JSON as text, hence the second parse; pass and data are replaced by kMask.
  EXPECT_EQ(Json::parse(rec["args"].get<std::string>())["pass"], basilo::apilog::kMask);
  EXPECT_EQ(Json::parse(rec["reply"].get<std::string>())["data"], basilo::apilog::kMask);
  // A traceparent ending in -01 carries the sampled flag.
  EXPECT_TRUE(rec["traceparent"].get<std::string>().ends_with("-01"));
  server.Shutdown();
}

// An ApiLog with an empty Logger must leave an earlier post-response hook in place.
TEST_F(ApiLogStart, WithoutCollectorNothingIsInstalled) {
  bool hooked = false;
  restiva::WithPostResponseTrace([&](const restiva::TraceContext&) { hooked = true; });
  basilo::ApiLog off;
  off.Start(nullptr, nullptr, 1);
  base::http::Request r("GET", "/api/x");
  // Driving a request through the enter and exit hooks shows which post-response hook is in force.
  ASSERT_NE(restiva::ApiOnEnter(r, "/api/x"), nullptr);
  restiva::ApiOnExit(r, nullptr);
  EXPECT_TRUE(hooked);  // the hook set before is still the one
}

}  // namespace
