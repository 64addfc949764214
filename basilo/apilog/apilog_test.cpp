#include "basilo/apilog/apilog.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/thread.h"
#include "restiva/restiva.h"
#include "tests/fakes/fakes.h"

namespace {

namespace apilog = basilo::apilog;
using apilog::Json;
using namespace std::chrono_literals;

// Collects what is written to it.
class Sink : public guardo::Writer {
 public:
  base::Error Write(std::string_view d) override {
    std::lock_guard lock(mu_);
    text_.append(d);
    cv_.notify_all();
    return nullptr;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool WaitFor(std::string_view part, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A finished trace record as the dispatcher hands it to the hook.
struct Call {
  base::http::Request req{"POST", "/api/login?x=1"};
  restiva::arg::ArgsPtr args = restiva::arg::Acquire();
  restiva::TraceContext t;

  explicit Call(std::string route = "/api/login", uint8_t flags = 1) {
    req.remote_addr = "127.0.0.1:5000";
    req.header.Set("User-Agent", "app/1.0");
    t.Request = &req;
    t.Route = std::move(route);
    t.TraceId = "0123456789abcdef0123456789abcdef";
    t.SpanId = "0011223344556677";
    t.Flags = flags;
    t.StartTime = 1'000;
    t.EndTime = 4'500;
    t.Args = args.get();
  }
};

TEST(Record, MembersInOrderAttributesFiled) {
  Call c("/api/ui/network");
  c.t.ParentSpanId = "8899aabbccddeeff";
  c.t.Service = restiva::ServiceInfo{"korvane", "10.0.0.1:2482", "V1", "test"};
  c.t.Attr("$network", "1001");
  c.t.Attr("$user_login", "alice");
  c.t.Attr("user_role", "admin");
  c.args->Set("page", {restiva::arg::Int(2)});
  c.t.Reply = restiva::Reply(200)->WithData(Json{{"n", 1}});

  const Json j = apilog::MakeRecord(c.t, 7'000).ToJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"traceparent", "prev_span", "environ", "svcname", "svcaddr", "http_method",
                                             "http_route", "api_path", "cli_addr", "user_agent", "indexes", "props",
                                             "args", "reply", "start_nano", "spent_nano", "logged_nano"}));
  EXPECT_EQ(j["traceparent"], "00-0123456789abcdef0123456789abcdef-0011223344556677-01");
  EXPECT_EQ(j["prev_span"], "8899aabbccddeeff");
  EXPECT_EQ(j["environ"], "test");
  EXPECT_EQ(j["svcname"], "korvane");
  EXPECT_EQ(j["svcaddr"], "10.0.0.1:2482");
  EXPECT_EQ(j["http_method"], "POST");
  EXPECT_EQ(j["http_route"], "/api/ui/network");
  EXPECT_EQ(j["api_path"], "/api/login");
  EXPECT_EQ(j["cli_addr"], "127.0.0.1:5000");
  EXPECT_EQ(j["user_agent"], "app/1.0");
  EXPECT_EQ(j["indexes"], (Json{{"network", "1001"}, {"user_login", "alice"}}));
  EXPECT_EQ(j["props"], (Json{{"user_role", "admin"}}));
  EXPECT_EQ(j["args"], R"({"page":[2]})");
  EXPECT_EQ(j["reply"], R"({"code":200,"data":{"n":1}})");
  EXPECT_EQ(j["start_nano"], 1000);
  EXPECT_EQ(j["spent_nano"], 3500);
  EXPECT_EQ(j["logged_nano"], 7000);
}

TEST(Record, WithoutRequestServiceArgsOrReply) {
  restiva::TraceContext t;
  t.Route = "/api/x";
  const Json j = apilog::MakeRecord(t, 1).ToJson();
  for (const char* k : {"prev_span", "environ", "svcname", "svcaddr", "http_method", "api_path", "cli_addr",
                        "user_agent", "args", "reply"}) {
    EXPECT_EQ(j[k], "") << k;
  }
  EXPECT_EQ(j["indexes"], Json::object());
  EXPECT_EQ(j["props"], Json::object());
  EXPECT_EQ(j["traceparent"], "00---00");
}

TEST(Record, SecretArgumentsAreMasked) {
  Call c("/api/ui/users");
  c.args->Set("t", {std::string("tok-123")});
  c.args->Set("pass", {std::string("Qwerty2024#")});
  c.args->Set("otp", {std::string("424242")});
  c.args->Set("name", {std::string("bob")});
  c.args->SetExtras({{"opToken", {"mob-op-token"}}, {" Secret ", {"dev-secret"}}, {"code", {"wx-code"}},
                     {"auth", {"a"}}, {"token", {"t2"}}, {"openid", {"wx-hand-off"}}, {"memo", {"keep"}}});
  const std::string args = apilog::MakeRecord(c.t, 0).Args;
  for (const char* secret : {"tok-123", "Qwerty2024#", "424242", "mob-op-token", "dev-secret", "wx-code", "t2", "wx-hand-off"}) {
    EXPECT_EQ(args.find(secret), std::string::npos) << secret << " in " << args;
  }
  Json a = Json::parse(args);
  EXPECT_EQ(a["t"], apilog::kMask);
  EXPECT_EQ(a["opToken"], apilog::kMask);
  EXPECT_EQ(a[" Secret "], apilog::kMask);
  EXPECT_EQ(a["name"], Json::array({"bob"}));
  EXPECT_EQ(a["memo"], Json::array({"keep"}));
}

TEST(Record, RepliesThatHandOutSecretsAreMasked) {
  struct Case {
    std::string route;
    restiva::ReplyPtr reply;
    std::string want;
  } cases[] = {
      {"/api/login", restiva::Reply(200)->WithData(Json{{"token", "sealed"}, {"id", 1}}),
       R"({"code":200,"data":"******"})"},
      {"/api/access", restiva::Reply(200)->WithData("sealed"), R"({"code":200,"data":"******"})"},
      {"/api/masterkey", restiva::Reply(200)->WithData(Json{{"1", "key"}}), R"({"code":200,"data":"******"})"},
      // The WeChat hand-off code binds a registration to the WeChat account.
      {"/api/login/wx", restiva::Reply(424)->WithData(Json{{"name", "n"}, {"oauth", "0a1b2c3d"}})->WithHelp("um"),
       R"({"code":424,"data":"******","mesg":"um"})"},
      {"/api/moved/login", restiva::Reply(200)->WithData(Json{{"token", "sealed"}}), R"({"code":200,"data":"******"})"},
      // A failure is recorded like any other reply.
      {"/api/ui/network", restiva::Reply(500)->WithHelp("%s", {base::Value("boom")}),
       R"({"code":500,"mesg":"boom"})"},
      {"/api/login", restiva::Reply(403)->WithHelp("denied"), R"({"code":403,"mesg":"denied"})"},
  };
  apilog::MaskReplyOf("/api/moved/login");
  for (const Case& c : cases) {
    Call call(c.route);
    call.t.Reply = c.reply;
    EXPECT_EQ(apilog::MakeRecord(call.t, 0).Reply, c.want) << c.route;
  }
}

TEST(Record, BatchEncodingEscapesHtml) {
  apilog::Record r;
  r.ApiPath = "/a<b>&c";
  std::vector<std::string> records{apilog::EncodeRecord(r), apilog::EncodeRecord(r)};
  const std::string text = apilog::EncodeBatch(records);
  EXPECT_NE(text.find(R"("api_path":"/a\u003cb\u003e\u0026c")"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(Json::parse(text).size(), 2u);
  EXPECT_EQ(records, std::vector<std::string>(2)) << "the texts are given up once in the body";
  std::vector<std::string> none;
  EXPECT_EQ(apilog::EncodeBatch(none), "[]\n");
}

// The record's own writer against the JSON value's: the same text, escapes included.
TEST(Record, EncodedAsItsJsonValueIsWritten) {
  Call c("/api/ui/network");
  c.t.ParentSpanId = "8899aabbccddeeff";
  c.t.Service = restiva::ServiceInfo{"korvane", "10.0.0.1:2482", "V1", "t\"e<s>t"};
  c.t.Attr("$network", "1001");
  c.t.Attr("$user_login", "a\u2028l\x01i\xff" "ce");
  c.t.Attr("user_role", "admin");
  c.t.Attr("zone", "");
  c.req.header.Set("User-Agent", "app/1.0 \"quoted\" \\ & tab\t");
  c.args->Set("user", {std::string("\"<&>\"\n")});
  c.t.Reply = restiva::Reply(500)->WithHelp("%s", {base::Value("boom \xe2\x80\xa9")});
  apilog::Record with = apilog::MakeRecord(c.t, -7);
  with.StartNano = INT64_MIN;
  for (const apilog::Record& r : {with, apilog::Record{}}) {
    EXPECT_EQ(apilog::EncodeRecord(r), base::json::Marshal(r.ToJson()));
  }
}

// A clock the test moves.
struct Clock {
  std::atomic<int64_t> now{1'000'000'000'000};
  std::function<int64_t()> Fn() {
    return [this] { return now.load(); };
  }
};

apilog::Options Manual(const std::string& collector, Clock& clock) {
  apilog::Options o;
  o.collector = collector;
  o.tick = 1h;  // ticks come from the test
  o.now = clock.Fn();
  return o;
}

TEST(CallLog, PostsOf128ThenTheRestAtTheTick) {
  fakes::FakeCollector collector;
  Clock clock;
  apilog::CallLog log(Manual(collector.Addr(), clock));
  Call c("/api/x");
  for (int i = 0; i < 300; ++i) log.Log(c.t);
  ASSERT_TRUE(collector.WaitPosts(2));
  EXPECT_EQ(collector.PostSizes().size(), 2u);
  log.Tick();
  ASSERT_TRUE(collector.WaitPosts(3));
  std::vector<size_t> sizes = collector.PostSizes();
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{44, 128, 128}));
  const fakes::Received post = collector.Requests()[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/api/submit");
  EXPECT_EQ(post.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(collector.Records()[0]["http_route"], "/api/x");
}

TEST(CallLog, ARecordOlderThanASecondFlushesItsBatch) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> posts;
  Clock clock;
  apilog::Options o = Manual("", clock);
  o.post = [&](const std::vector<std::string>& b) -> base::Error {
    std::lock_guard lock(mu);
    posts.push_back(b.size());
    cv.notify_all();
    return nullptr;
  };
  apilog::CallLog log(o);
  Call c("/api/x");
  log.Log(c.t);
  log.Log(c.t);
  clock.now += 1'500'000'000;
  log.Log(c.t);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !posts.empty(); }));
  EXPECT_EQ(posts, std::vector<size_t>{3});
}

TEST(CallLog, UnsampledCallsGoToTheDebugLogOnlyInDebugMode) {
  Clock clock;
  auto sink = std::make_shared<Sink>();
  std::atomic<int> posted{0};
  apilog::Options o = Manual("", clock);
  o.debug_out = sink;
  o.post = [&](const std::vector<std::string>& b) -> base::Error {
    posted += static_cast<int>(b.size());
    return nullptr;
  };
  {
    apilog::CallLog quiet(o);
    Call c("/api/login", 0);
    quiet.Log(c.t);
  }
  EXPECT_EQ(sink->Text(), "");

  o.debug = true;
  {
    apilog::CallLog debug(o);
    Call c("/api/login", 0);
    c.args->Set("pass", {std::string("Qwerty2024#")});
    c.t.Reply = restiva::Reply(200)->WithData(Json{{"token", "sealed-token"}});
    c.t.Attr("$user_login", "a<b");
    debug.Log(c.t);
  }
  const std::string text = sink->Text();
  EXPECT_EQ(posted.load(), 0);
  EXPECT_NE(text.find("{\n    \"traceparent\": \"00-0123456789abcdef0123456789abcdef-0011223344556677-00\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"user_login\": \"a<b\""), std::string::npos) << text;  // no HTML escapes here
  EXPECT_EQ(text.find("Qwerty2024#"), std::string::npos) << text;
  EXPECT_EQ(text.find("sealed-token"), std::string::npos) << text;
}

TEST(CallLog, CollectorFailuresAreReportedAndTheBatchDropped) {
  auto sink = std::make_shared<Sink>();
  guardo::SetLogWriter(sink);
  fakes::FakeCollector collector;
  Clock clock;
  struct Case {
    fakes::Answer answer;
    std::string report;
  } cases[] = {
      {{.status = 502, .body = "down"}, "502 Bad Gateway"},
      {{.body = fakes::Envelope(503, nullptr, "collector full")}, "collector full"},
      {{.body = "not json"}, "invalid character 'o' in literal null (expecting 'u')"},
      {{.body = "", .hang = true}, "Post \"" + collector.Url("/api/submit") + "\": context deadline exceeded"},
  };
  apilog::Options o = Manual(collector.Addr(), clock);
  o.post_timeout = 300ms;
  apilog::CallLog log(o);
  Call c("/api/x");
  for (const Case& k : cases) {
    collector.SetFor("/api/submit", k.answer);
    log.Log(c.t);
    log.Tick();
    EXPECT_TRUE(sink->WaitFor(k.report)) << k.report << " not in " << sink->Text();
  }
  // A later batch is posted as usual; nothing is retried.
  collector.SetFor("/api/submit", {.body = fakes::Envelope(200)});
  const size_t before = collector.Count();
  log.Log(c.t);
  log.Tick();
  ASSERT_TRUE(collector.WaitFor(before + 1));
  EXPECT_EQ(collector.PostSizes().back(), 1u);
  guardo::SetLogWriter(guardo::Stderr());
}

// Far more batches than may wait: every hook returns while the posts hang, the posts and the
// posting threads stay within their bounds, and what finds no room is dropped.
TEST(CallLog, ASilentCollectorDoesNotHoldRequests) {
  fakes::SilentPeer silent;
  Clock clock;
  apilog::Options o = Manual(silent.Addr(), clock);
  o.post_timeout = 500ms;  // the destructor waits for the posts
  apilog::CallLog log(o);
  Call c("/api/x");
  for (int i = 0; i < 20000; ++i) log.Log(c.t);  // 157 batches
  log.Tick();
  EXPECT_GE(log.Posting(), 1u);
  EXPECT_LE(log.Posters(), 32u);
  EXPECT_LE(log.Posting(), 32u + 64u);
  EXPECT_GT(log.Dropped(), 0u);
}

TEST(CallLog, ClosePostsWhatIsBatchedAndWaitsForThePostsUntilTheDeadline) {
  fakes::FakeCollector collector;
  Clock clock;
  {
    apilog::CallLog log(Manual(collector.Addr(), clock));  // no tick comes
    Call c("/api/x");
    for (int i = 0; i < 130; ++i) log.Log(c.t);
    EXPECT_TRUE(log.Close(std::chrono::steady_clock::now() + 60s));
    // Every post has ended when Close returns: no wait here.
    EXPECT_EQ(collector.RecordCount(), 130u);
    log.Log(c.t);  // after the stop: dropped
    EXPECT_TRUE(log.Close(std::chrono::steady_clock::now() + 60s));
    EXPECT_EQ(collector.RecordCount(), 130u);
  }
  // A collector that does not answer: Close gives up at the deadline.
  fakes::SilentPeer silent;
  apilog::Options o = Manual(silent.Addr(), clock);
  o.post_timeout = 500ms;  // the destructor waits for the post
  apilog::CallLog log(o);
  Call c("/api/x");
  log.Log(c.t);
  EXPECT_FALSE(log.Close(std::chrono::steady_clock::now() + 20ms));
}

// A post that waits at a gate the test opens, counting the posts begun and the records posted.
struct GatedPost {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  size_t begun = 0, records = 0;
  size_t taken = 0, bytes = 0, largest = 0;  // records and bytes of the posts begun

  std::function<base::Error(const std::vector<std::string>&)> Fn() {
    return [this](const std::vector<std::string>& b) -> base::Error {
      std::unique_lock lock(mu);
      ++begun;
      size_t n = 0;
      for (const std::string& r : b) n += r.size();
      taken += b.size();
      bytes += n;
      largest = std::max(largest, n);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      records += b.size();
      cv.notify_all();
      return nullptr;
    };
  }
  bool WaitBegun(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return begun >= n; });
  }
  bool WaitRecords(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return records >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  size_t Begun() {
    std::lock_guard lock(mu);
    return begun;
  }
  size_t Bytes() {
    std::lock_guard lock(mu);
    return bytes;
  }
  size_t Largest() {
    std::lock_guard lock(mu);
    return largest;
  }
  size_t Taken() {
    std::lock_guard lock(mu);
    return taken;
  }
};

size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Records as large as their requests (a login with a 900 KB name): what is held for posting
// stays within its bytes, a batch is handed on at its bytes, and the rest is dropped.
TEST(CallLog, WhatIsHeldForPostingStaysWithinItsBytes) {
  auto sink = std::make_shared<Sink>();
  guardo::SetLogWriter(sink);
  Clock clock;
  GatedPost gate;
  apilog::Options o = Manual("", clock);
  o.post = gate.Fn();
  const size_t bound = o.max_bytes;
  ASSERT_EQ(bound, size_t{64} << 20);  // as the README says
  {
    apilog::CallLog log(o);
    Call c("/api/login");
    c.args->Set("user", {std::string(900'000, 'u')});
    for (int i = 0; i < 300; ++i) log.Log(c.t);
    log.Tick();
    // Every batch is being posted: nothing is held but what the posts have.
    ASSERT_TRUE(gate.WaitBegun(log.Posting()));
    EXPECT_EQ(gate.Begun(), log.Posting());
    EXPECT_LE(gate.Bytes(), bound);
    EXPECT_LE(log.Held(), bound);
    EXPECT_GE(log.Held(), gate.Bytes());
    EXPECT_LE(gate.Largest(), o.batch_bytes + 900'500);
    EXPECT_GT(log.Dropped(), 0u);
    EXPECT_EQ(gate.Taken() + log.Dropped(), 300u);
    gate.Open();
    EXPECT_TRUE(log.Close(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(log.Held(), 0u);
    // Dropped alone, in no batch: the first at once, the rest when the log closes.
    const std::string why = ", batches: 0 (the records held for posting would pass 67108864 bytes)";
    EXPECT_NE(sink->Text().find("apilog: dropped records: 1" + why), std::string::npos) << sink->Text();
    EXPECT_NE(sink->Text().find("apilog: dropped records: " + std::to_string(log.Dropped() - 1) + why),
              std::string::npos)
        << sink->Text();
  }
  guardo::SetLogWriter(guardo::Stderr());
}

// A collector that takes posts slower than they come: the posts in flight and the batches
// waiting stay within their bounds, the hooks never wait, and what finds the queue full is
// dropped, counted and warned of at most once a minute.
TEST(CallLog, PostsAtMostNAtOnceAndDropsWhatFindsTheQueueFull) {
  auto sink = std::make_shared<Sink>();
  guardo::SetLogWriter(sink);
  Clock clock;
  GatedPost gate;
  apilog::Options o = Manual("", clock);
  o.post = gate.Fn();
  o.batch = 1;  // every call is a batch
  o.posters = 2;
  o.waiting = 3;
  {
    apilog::CallLog log(o);
    Call c("/api/x");
    // Each poster takes its batch before the next comes, so the queue fills with the third.
    log.Log(c.t);
    ASSERT_TRUE(gate.WaitBegun(1));
    log.Log(c.t);
    ASSERT_TRUE(gate.WaitBegun(2));
    for (int i = 0; i < 8; ++i) log.Log(c.t);
    EXPECT_EQ(log.Posters(), 2u);
    EXPECT_EQ(log.Posting(), 5u);
    EXPECT_EQ(log.Dropped(), 5u);
    EXPECT_EQ(Count(sink->Text(), "apilog: dropped"), 1u) << sink->Text();
    EXPECT_NE(sink->Text().find("apilog: dropped records: 1, batches: 1 (the posts fall behind (2 posting, 3 waiting))"),
              std::string::npos)
        << sink->Text();

    clock.now += 59'000'000'000;
    log.Log(c.t);
    EXPECT_EQ(Count(sink->Text(), "apilog: dropped"), 1u) << sink->Text();
    clock.now += 1'000'000'000;
    log.Log(c.t);
    EXPECT_NE(sink->Text().find("apilog: dropped records: 6, batches: 6 ("), std::string::npos) << sink->Text();

    gate.Open();
    ASSERT_TRUE(gate.WaitRecords(5));
    EXPECT_TRUE(log.Close(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(gate.begun, 5u);
    EXPECT_EQ(log.Dropped(), 7u);
  }
  guardo::SetLogWriter(guardo::Stderr());
}

// Drops within the minute of a warning are written by the ticker once the minute has passed,
// though no drop comes after them.
TEST(CallLog, TheTickerWritesDropsOnceTheirMinuteHasPassed) {
  auto sink = std::make_shared<Sink>();
  guardo::SetLogWriter(sink);
  Clock clock;
  GatedPost gate;
  apilog::Options o = Manual("", clock);
  o.tick = 5ms;
  o.post = gate.Fn();
  o.batch = 1;
  o.posters = 1;
  o.waiting = 1;
  {
    apilog::CallLog log(o);
    Call c("/api/x");
    log.Log(c.t);
    ASSERT_TRUE(gate.WaitBegun(1));
    log.Log(c.t);  // waits for the poster
    log.Log(c.t);  // dropped, and warned of at once
    ASSERT_TRUE(sink->WaitFor("apilog: dropped records: 1, batches: 1 ")) << sink->Text();
    log.Log(c.t);
    log.Log(c.t);
    EXPECT_EQ(Count(sink->Text(), "apilog: dropped"), 1u) << sink->Text();
    clock.now += 60'000'000'000;
    EXPECT_TRUE(sink->WaitFor("apilog: dropped records: 2, batches: 2 ")) << sink->Text();
    EXPECT_EQ(Count(sink->Text(), "apilog: dropped"), 2u) << sink->Text();
    gate.Open();
    EXPECT_TRUE(log.Close(std::chrono::steady_clock::now() + 10s));
  }
  guardo::SetLogWriter(guardo::Stderr());
}

// A posting thread the system will not start: with no other poster its batch is dropped and
// warned of; with one running, the batch waits for that one. The hook returns in both cases and
// a later batch is posted once threads start again.
TEST(CallLog, APosterThatCannotStartDropsItsBatchAndTheProcessLives) {
  auto sink = std::make_shared<Sink>();
  guardo::SetLogWriter(sink);
  Clock clock;
  GatedPost gate;
  apilog::Options o = Manual("", clock);
  o.post = gate.Fn();
  {
    apilog::CallLog log(o);
    Call c("/api/x");
    base::SetThreadRefusal([] { return true; });
    log.Log(c.t);
    log.Tick();
    EXPECT_EQ(log.Dropped(), 1u);
    EXPECT_EQ(log.Posting(), 0u);
    EXPECT_EQ(log.Posters(), 0u);
    EXPECT_NE(sink->Text().find("apilog: dropped records: 1, batches: 1 (no posting thread: cannot start a thread: "
                                "resource temporarily unavailable)"),
              std::string::npos)
        << sink->Text();

    base::SetThreadRefusal(nullptr);
    log.Log(c.t);
    log.Tick();
    ASSERT_TRUE(gate.WaitBegun(1));
    base::SetThreadRefusal([] { return true; });
    log.Log(c.t);
    log.Log(c.t);
    log.Tick();
    base::SetThreadRefusal(nullptr);
    EXPECT_EQ(log.Dropped(), 1u);
    EXPECT_EQ(log.Posting(), 2u);
    gate.Open();
    EXPECT_TRUE(log.Close(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(gate.records, 3u);
    EXPECT_EQ(log.Posters(), 1u);
  }
  EXPECT_NE(sink->Text().find("apilog: posting threads that could not start: 1 (cannot start a thread: resource "
                              "temporarily unavailable); the running ones post in their place"),
            std::string::npos)
      << sink->Text();
  guardo::SetLogWriter(guardo::Stderr());
}

// The same under a real limit: a child process whose address space has no room for another
// thread's stack, as a service manager's task limit refuses a thread. It lives, and the batch is
// gone rather than waiting for a poster that never comes.
TEST(CallLogDeathTest, AProcessThatCannotStartAPosterLives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        apilog::Options o;
        o.tick = 20ms;  // the ticker flushes, as in the hub
        static std::atomic<bool> posted{false};
        o.post = [](const std::vector<std::string>&) -> base::Error {
          posted = true;
          return nullptr;
        };
        apilog::CallLog log(o);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, size_t(256) << 20);
        pthread_setattr_default_np(&attr);
        std::ifstream status("/proc/self/status");
        size_t kb = 0;
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("VmSize:", 0) == 0) kb = std::stoul(line.substr(7));
        }
        rlimit lim{};
        getrlimit(RLIMIT_AS, &lim);
        lim.rlim_cur = (kb << 10) + (size_t(64) << 20);
        setrlimit(RLIMIT_AS, &lim);
        Call c("/api/x");
        log.Log(c.t);
        std::this_thread::sleep_for(300ms);
        std::_Exit(posted ? 2 : log.Posting() == 0 ? 0 : 1);  // 2: the limit let a thread start
      },
      ::testing::ExitedWithCode(0), "no posting thread: cannot start a thread");
}

}  // namespace
