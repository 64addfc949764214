// The console's device views on an in-process hub, against fake scheduling services.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/testing/eventually.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "guardo/guardo.h"
#include "korvane/api/console_testing.h"
#include "scribo/scribo.h"
#include "tests/fakes/b2s.h"
#include "tests/fakes/fakes.h"

namespace {

using korvane::testing::Json;
using korvane::testing::QueryMap;
using korvane::testing::TraceAttrs;
using namespace std::chrono_literals;

// Builds fake-service options that differ only in ident, so several fakes in one test are told
// apart when registered and in failure messages such as those streamed with s->Ident().
fakes::FakeB2S::Options Named(const std::string& ident) {
  fakes::FakeB2S::Options o;
  o.ident = ident;
  return o;
}

// Registers only the node endpoint group, built with Wait(), so a derived fixture changes how long
// the handler waits on services by overriding Wait() alone.
class NodeViews : public korvane::testing::ConsoleTest {
 protected:
  std::vector<korvane::EndpointGroup> Groups() const override { return {korvane::uiNodeEndpoints(Wait())}; }
  // Long enough for any answer of a fake that is not told to hang.
  virtual std::chrono::milliseconds Wait() const { return 20s; }
  // Traffic workers are waited for before the base teardown runs, so none is still calling a fake
  // when the hub goes; a worker left running fails the test that started it.
  void TearDown() override {
    EXPECT_TRUE(korvane::waitTraficWorkers(30s));
    ConsoleTest::TearDown();
  }
};

TEST_F(NodeViews, DetailIsRelabelledForTheConsole) {
  fakes::FakeB2S s;
  fakes::B2SData d = s.Data();
  fakes::B2SNode& n = d.nodes[0];
  n.online = "1";
  n.node_type = "0";
  n.ap_uptime = 7200;
  n.packet_loss = 3;
  n.mcu_uptime = 3600;
  // History times are milliseconds and the expected log shows them as local seconds: 1764547200123
  // becomes the second 1764547200, and the .123 is dropped rather than rounded.
  n.stats_hist = {Json{{"stat", "-1"}, {"created", 1764547200123}, {"updated", 1764547260999}}};
  s.SetData(d);
  AddService(s.Ident(), s.Port());

  // With "serial" it is the detail, whatever else is given.
  TraceAttrs trace;
  // Query, page and limit are given alongside serial, yet the forwarded query below holds only
  // serial and the hub's token.
  auto r = hub_->Get("/api/ui/node?serial=" + n.serial + "&query=x&page=2&limit=5&t=" + admin_);
  ASSERT_EQ(r.code(), 200) << r.body;
  ASSERT_EQ(s.CallsTo("/api/hub/node").size(), 1u);
  EXPECT_EQ(QueryMap(s.CallsTo("/api/hub/node")[0].query),
            (std::map<std::string, std::string>{{"serial", n.serial}, {"t", "hub-token"}}));

  // State "1" and node type "0" become fixed labels, the log keeps the raw state in v_stats, and
  // the inspect numbers stay numbers, in the order packet loss, MCU uptime, AP uptime; the
  // serialized text is compared, so key order counts.
  const Json want{
      {"base", Json::array({Json{{"label", "SN号"}, {"value", n.serial}}, Json{{"label", "状态"}, {"value", "运行中"}},
                            Json{{"label", "节点类型"}, {"value", "主节点"}},
                            Json{{"label", "所属项目"}, {"value", n.network}},
                            Json{{"label", "激活时间"}, {"value", n.created}}})},
      {"log", Json::array({Json{{"created", base::FormatLocal(1764547200, "%Y-%m-%d %H:%M:%S")},
                                {"stats", "已激活"},
                                {"updated", base::FormatLocal(1764547260, "%Y-%m-%d %H:%M:%S")},
                                {"v_stats", "-1"}}})},
      {"inspect", Json::array({Json{{"label", "网络包丢失个数"}, {"value", 3}},
                               Json{{"label", "MCU系统工作时长"}, {"value", 3600}},
                               Json{{"label", "AP运行时长"}, {"value", 7200}}})}};
  EXPECT_EQ(r.data().dump(), want.dump());
  // Nth(1) is read as the attributes recorded for the first request; the detail names its device
  // there.
  EXPECT_EQ(trace.Nth(1)["$device"], n.serial);

  // A device the service does not know: its refusal is the failure's text.
  r = hub_->Get("/api/ui/node?serial=nope&t=" + admin_);
  // The service's 404 does not become the hub's status: the hub answers 500, and the message
  // carries the service's status and text.
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.mesg(), "HTTP/404 unknown device");
}

TEST_F(NodeViews, PageTranslatesEachDevicesState) {
  fakes::FakeB2S s;
  fakes::B2SData d = s.Data();
  d.nodes.resize(3);
  d.nodes[0].online = "1";
  d.nodes[1].online = "-1";
  d.nodes[2].online = "-";  // sent as null
  s.SetData(d);
  AddService(s.Ident(), s.Port());

  auto r = hub_->Get("/api/ui/node?t=" + admin_);
  ASSERT_EQ(r.code(), 200) << r.body;
  // Without page or limit the defaults page 1 and limit 10 are sent, and no query key is sent when
  // none was given.
  EXPECT_EQ(QueryMap(s.CallsTo("/api/hub/node")[0].query),
            (std::map<std::string, std::string>{{"limit", "10"}, {"page", "1"}, {"t", "hub-token"}}));
  const Json page = r.data();
  std::vector<std::string> keys;
  for (const auto& [k, v] : page.items()) keys.push_back(k);
  // The page's keys come in the order list, header, total.
  EXPECT_EQ(keys, (std::vector<std::string>{"list", "header", "total"}));
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["list"].size(), 3u);
  EXPECT_EQ(page["list"][0]["stats"], "运行中");
  EXPECT_EQ(page["list"][1]["stats"], "已激活");
  // A null state is not dropped but written as this placeholder text.
  EXPECT_EQ(page["list"][2]["stats"], "node_stats:<nil>");
  EXPECT_EQ(page["list"][0]["serial"], d.nodes[0].serial) << "the rest passes on";

  // Clearing the recorded calls makes CallsTo(...)[0] the second request's call.
  s.Clear();
  // Limit 100 is accepted here, while 101 is refused in WithoutServicesAndRefusals.
  r = hub_->Get("/api/ui/node?query=" + d.nodes[1].serial + "&page=1&limit=100&t=" + admin_);
  ASSERT_EQ(r.code(), 200);
  EXPECT_EQ(QueryMap(s.CallsTo("/api/hub/node")[0].query),
            (std::map<std::string, std::string>{
                {"limit", "100"}, {"page", "1"}, {"query", d.nodes[1].serial}, {"t", "hub-token"}}));
  EXPECT_EQ(r.data()["total"], 1);
}

TEST_F(NodeViews, PageDevicesAreWrittenInNameOrder) {
  fakes::FakePeer peer;
  AddService("peer", peer.Port());
  // A device without a state gets one, in its place among the names; a page empty by its
  // total passes its devices on untranslated.
  const Json device{{"type", "ap"}, {"serial", "S1"}, {"net", Json{{"z", 1}, {"a", 2}}}};
  // Total decides translation: with total 1 the stateless device gains the placeholder state, and
  // with total 0 it passes on without one; in both cases the expected keys are in name order at
  // every level, the nested "net" included.
  struct Case {
    int total;
    std::string want;
  } cases[] = {
      {1, R"([{"net":{"a":2,"z":1},"serial":"S1","stats":"node_stats:<nil>","type":"ap"}])"},
      {0, R"([{"net":{"a":2,"z":1},"serial":"S1","type":"ap"}])"},
  };
  for (const auto& c : cases) {
    fakes::Answer a;
    a.body = fakes::Envelope(200, Json{{"list", Json::array({device})}, {"total", c.total}});
    // The answer is replaced on each round, so each request gets only its own case's total.
    peer.SetFor("/api/hub/node", a);
    auto r = hub_->Get("/api/ui/node?t=" + admin_);
    ASSERT_EQ(r.code(), 200) << r.body;
    EXPECT_EQ(r.data()["list"].dump(), c.want) << c.total;
  }
}

TEST_F(NodeViews, StateHistory) {
  fakes::FakeB2S s;
  fakes::B2SData d = s.Data();
  // The second entry's created equals the first's updated; both 1764550800001 values are shown as
  // the second 1764550800.
  d.nodes[0].stats_hist = {Json{{"stat", "0"}, {"created", 1764547200999}, {"updated", 1764550800001}},
                           Json{{"stat", "1"}, {"created", 1764550800001}, {"updated", 1764554400000}}};
  s.SetData(d);
  AddService(s.Ident(), s.Port());

  TraceAttrs trace;
  // The serial arrives wrapped in encoded blanks, which are trimmed both in the trace attribute
  // and in the forwarded query.
  auto r = hub_->Get("/api/ui/node/stats/hist?serial=%20" + d.nodes[0].serial + "%20&t=" + admin_);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(trace.Nth(1)["$device"], d.nodes[0].serial);
  EXPECT_EQ(s.CallsTo("/api/hub/node/stats/hist")[0].query.Get("serial"), d.nodes[0].serial) << "blanks trimmed";
  ASSERT_EQ(r.data().size(), 2u);
  EXPECT_EQ(r.data()[0], (Json{{"created", base::FormatLocal(1764547200, "%Y-%m-%d %H:%M:%S")},
                               {"stats", "已离线"},
                               {"updated", base::FormatLocal(1764550800, "%Y-%m-%d %H:%M:%S")},
                               {"v_stats", "0"}}));
  EXPECT_EQ(r.data()[1]["stats"], "运行中");

  // An unknown serial gives 200 with an empty array here, unlike the detail's 500.
  r = hub_->Get("/api/ui/node/stats/hist?serial=unknown&t=" + admin_);
  ASSERT_EQ(r.code(), 200);
  EXPECT_EQ(r.data(), Json::array());

  // The times are signed 64-bit: one above that range is the service's fault, not a date.
  d.nodes[0].stats_hist = {Json{{"stat", "0"}, {"created", uint64_t(INT64_MAX) + 1}, {"updated", 0}}};
  s.SetData(d);
  r = hub_->Get("/api/ui/node/stats/hist?serial=" + d.nodes[0].serial + "&t=" + admin_);
  EXPECT_EQ(r.code(), 500) << r.body;
  EXPECT_EQ(r.mesg(), "member 'created' is not an integer: 9223372036854775808");
}

TEST_F(NodeViews, WithoutServicesAndRefusals) {
  fakes::FakeB2S off;
  // The service registered here is never called (Count() is 0 at the end).
  AddService(off.Ident(), off.Port(), 1);
  for (const std::string& path : {"/api/ui/node?t=" + admin_, "/api/ui/node?serial=S1&t=" + admin_,
                                 "/api/ui/node/stats/hist?serial=S1&t=" + admin_}) {
    auto r = hub_->Get(path);
    EXPECT_EQ(r.code(), 200) << path;
    // Even the detail and the history answer this empty page, not their own shapes.
    EXPECT_EQ(r.data().dump(), R"({"list":[],"total":0})") << path;
  }
  // Traffic alone fails instead, with a 500 and a fixed message.
  auto r = hub_->Get("/api/ui/node/trafic?serial=S1&t=" + admin_);
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.mesg(), "没有可用的调度服务");

  // Role refusals give 403, a bad token 401, and out-of-range or missing parameters 400: page 0,
  // limit 101, a missing serial, unit G, period 14.
  struct Case {
    std::string path;
    int code;
  } cases[] = {
      {"/api/ui/node?t=" + user_, 403},
      {"/api/ui/node/stats/hist?serial=S1&t=" + user_, 403},
      {"/api/ui/node/trafic?serial=S1&t=" + user_, 403},
      {"/api/ui/node?t=bogus", 401},
      {"/api/ui/node?page=0&t=" + admin_, 400},
      {"/api/ui/node?limit=101&t=" + admin_, 400},
      {"/api/ui/node/stats/hist?t=" + admin_, 400},
      {"/api/ui/node/trafic?t=" + admin_, 400},
      {"/api/ui/node/trafic?serial=S1&unit=G&t=" + admin_, 400},
      {"/api/ui/node/trafic?serial=S1&period=14&t=" + admin_, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_->Get(c.path).code(), c.code) << c.path;
  EXPECT_EQ(off.Count(), 0u);
}

TEST_F(NodeViews, TrafficFirstSuccessWinsOverFailures) {
  fakes::FakeB2S a(Named("a")), b(Named("b")), c(Named("c"));
  // a fails, b refuses and c answers only after 300 ms, so the single success comes last, and the
  // earlier failures must not end the wait.
  a.SetFailure(502, "/api/hub/node/trafic");
  b.SetRefusal(500, "broken", "/api/hub/node/trafic");
  c.SetDelay(300ms, "/api/hub/node/trafic");
  for (auto* s : {&a, &b, &c}) AddService(s->Ident(), s->Port());
  const std::string serial = c.Data().nodes[0].serial;

  TraceAttrs trace;
  // Unit "k" is sent on as "K", as the expected query below shows.
  auto r = hub_->Get("/api/ui/node/trafic?serial=" + serial + "&unit=k&period=7&t=" + admin_);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(trace.Nth(1)["$device"], serial);
  const Json got = r.data();
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "rate_up", "rate_down", "marks"}));
  // Period 7 gives 7 × 24 = 168 time points.
  EXPECT_EQ(got["time"].size(), 7u * 24);
  // Only the first mark of the first series carries a colour; the second has no itemStyle at all.
  EXPECT_EQ(got["marks"][0][0]["itemStyle"]["color"], "#f5222d");
  EXPECT_FALSE(got["marks"][0][1].contains("itemStyle"));
  // Every service is asked exactly once, each with the same query, the failing ones included.
  for (auto* s : {&a, &b, &c}) {
    ASSERT_EQ(s->CallsTo("/api/hub/node/trafic").size(), 1u) << s->Ident();
    EXPECT_EQ(QueryMap(s->CallsTo("/api/hub/node/trafic")[0].query),
              (std::map<std::string, std::string>{{"period", "7"}, {"serial", serial}, {"t", "hub-token"}, {"unit", "K"}}))
        << s->Ident();
  }
  // The answer is relayed as the service sent it.
  EXPECT_EQ(got["rate_up"][0], std::to_string((7 * 24 % 7 + 1) * 1024));
}

TEST_F(NodeViews, TrafficOfADeviceNoServiceKnows) {
  fakes::FakeB2S a(Named("a")), b(Named("b")), c(Named("c"));
  // a fails while b and c answer that they do not know S9; the result is 404 with the device
  // named, not the failure.
  a.SetFailure(503, "/api/hub/node/trafic");
  for (auto* s : {&a, &b, &c}) AddService(s->Ident(), s->Port());
  auto r = hub_->Get("/api/ui/node/trafic?serial=S9&t=" + admin_);
  EXPECT_EQ(r.code(), 404);
  EXPECT_EQ(r.mesg(), "设备'S9'不存在");
  // Without unit and period, the defaults M and 30 are forwarded.
  EXPECT_EQ(c.CallsTo("/api/hub/node/trafic")[0].query.Get("unit"), "M");
  EXPECT_EQ(c.CallsTo("/api/hub/node/trafic")[0].query.Get("period"), "30");
}

// A service whose worker the system will not start counts as one that failed: the other still
// answers; with no worker started the device is unknown. Each refusal is in the log.
TEST_F(NodeViews, TrafficServiceWhoseWorkerCannotStartCountsAsFailed) {
  fakes::FakeB2S a(Named("a")), b(Named("b"));
  // b holds the same devices as a, so either one could answer.
  b.SetData(a.Data());
  for (auto* s : {&a, &b}) AddService(s->Ident(), s->Port());
  const std::string path = "/api/ui/node/trafic?serial=" + a.Data().nodes[0].serial + "&t=" + admin_;
  std::atomic<int> starts{0};
  // Only the first thread start is refused (starts++ == 0 is true once), so exactly one of the two
  // services is called.
  base::SetThreadRefusal([&] { return starts++ == 0; });
  auto r = hub_->Get(path);
  EXPECT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(a.CallsTo("/api/hub/node/trafic").size() + b.CallsTo("/api/hub/node/trafic").size(), 1u);
  // Every start is refused, so no service is asked and the device counts as unknown.
  base::SetThreadRefusal([] { return true; });
  r = hub_->Get(path);
  // Restored before the checks, so the rest of the test and its teardown can start threads again.
  base::SetThreadRefusal(nullptr);
  EXPECT_EQ(r.code(), 404) << r.body;
  // The log holds one refusal line for each service, naming its address.
  const std::string log = korvane::testing::ReadFile(hub_->Dir() + "/log");
  for (auto* s : {&a, &b}) {
    const std::string line = "/api/ui/node/trafic: http://127.0.0.1:" + std::to_string(s->Port()) +
                             ": cannot start a thread: resource temporarily unavailable";
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

class NodeTrafficHang : public NodeViews {
 protected:
  // A short wait, so the silent service runs the handler out of time quickly.
  std::chrono::milliseconds Wait() const override { return 200ms; }
};

// The reply does not wait for the silent service (held 10 min), and its worker's call, made for
// a request that has been answered, ends with it: nobody is left to read its report.
TEST_F(NodeTrafficHang, ASilentServiceAfterTheLastReportGives504AndItsCallEndsWithTheRequest) {
  fakes::SilentPeer c;
  fakes::FakeB2S a(Named("a")), b(Named("b"));
  a.SetFailure(500, "/api/hub/node/trafic");
  b.SetFailure(500, "/api/hub/node/trafic");
  for (auto* s : {&a, &b}) AddService(s->Ident(), s->Port());
  AddService("c", c.Port());
  auto r = hub_->Get("/api/ui/node/trafic?serial=S1&t=" + admin_);
  // Both failures are reported, c says nothing, and the wait ends in 504.
  EXPECT_EQ(r.code(), 504);
  EXPECT_EQ(r.mesg(), "无调度服务响应请求");
  // The worker blocked on c must end within 5 s, well before c's hold ends.
  EXPECT_TRUE(korvane::waitTraficWorkers(5s));
  EXPECT_TRUE(base::testing::Eventually([&] { return c.Open() == 0; }, 5s));
  // c takes exactly one connection, and its open count reaches 0 once the worker's call ends.
  EXPECT_EQ(c.Accepted(), 1u);
}

// A log that takes no write until it is opened: whoever writes to it waits.
class StalledLog : public guardo::Writer {
 public:
  // Blocks up to 60 s until Open(), then reports no error whether or not it was opened.
  base::Error Write(std::string_view) override {
    std::unique_lock lock(mu_);
    opened_.wait_for(lock, 60s, [&] { return open_; });
    return nullptr;
  }
  // The flag is set under the mutex, so a Write that is checking its predicate cannot miss it;
  // waiters are woken after the lock is released.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  // Guarded by mu_; once set, every later Write passes at once.
  bool open_ = false;
};

class NodeTrafficSlowLog : public NodeViews {
 protected:
  // Long enough that a handler still waiting only because of the log would stand out.
  std::chrono::milliseconds Wait() const override { return 5s; }
};

// Workers wrote what went wrong before queueing their refusals: with a slow log the handler's
// wait ran out and refusals were answered as silence (504).
TEST_F(NodeTrafficSlowLog, ParallelRequestsWithEveryServiceRefusingAreUnknownDevices) {
  fakes::FakeB2S a(Named("a")), b(Named("b")), c(Named("c"));
  a.SetFailure(503, "/api/hub/node/trafic");
  b.SetRefusal(500, "broken", "/api/hub/node/trafic");  // c does not know the device
  for (auto* s : {&a, &b, &c}) AddService(s->Ident(), s->Port());

  // From here every log write blocks until Open(), which comes only after all responses, so
  // refusals must reach the handler without waiting on the log.
  auto log = std::make_shared<StalledLog>();
  guardo::SetLogWriter(log);
  constexpr int kRequests = 20;
  std::vector<korvane::testing::Response> got(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    // Each client writes only its own slot of got, and the joins come before any slot is read.
    clients.emplace_back([&, i] { got[i] = hub_->Get("/api/ui/node/trafic?serial=S9&t=" + admin_); });
  }
  for (std::thread& t : clients) t.join();
  log->Open();
  // Installs a fresh writer so later logging does not go through the stalled one.
  guardo::SetLogWriter(scribo::NewWriter());

  for (const auto& r : got) {
    EXPECT_EQ(r.code(), 404) << r.body;
    EXPECT_EQ(r.mesg(), "设备'S9'不存在");
  }
  // a is asked once for each of the 20 requests.
  EXPECT_EQ(a.CallsTo("/api/hub/node/trafic").size(), static_cast<size_t>(kRequests));
}

}  // namespace
