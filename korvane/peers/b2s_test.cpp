#include "korvane/peers/b2s.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/http/client.h"
#include "guardo/guardo.h"
#include "restiva/reply.h"
#include "tests/fakes/b2s.h"
#include "tests/fakes/fakes.h"
#include "basilo/basilo.h"

namespace {

// A response that keeps the header and counts the body without holding it.
class CountingWriter : public base::http::ResponseWriter {
 public:
  base::http::Header& Header() override { return header; }
  void WriteHeader(int code) override {
    if (!status) status = code;
  }
  base::Error Write(std::string_view data) override {
    if (!status) status = 200;
    bytes += data.size();
    if (keep) body.append(data);
    ++writes;
    return nullptr;
  }
  base::http::Header header;
  int status = 0;
  size_t bytes = 0;
  size_t writes = 0;
  bool keep = true;
  std::string body;
};

base::http::Values Query(std::initializer_list<std::pair<std::string, std::string>> kv) {
  base::http::Values v;
  for (const auto& [k, val] : kv) v.Add(k, val);
  return v;
}

// The context of a caller that stays.
base::http::Context& Staying() {
  static base::http::Context c;
  return c;
}

std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const guardo::Panic& p) {
    return p.error() ? p.error()->Error() : "<nil>";
  }
  return "";
}

TEST(HttpCopy, GetRelaysTheNamedHeadersAndTheBody) {
  fakes::FakeB2S b2s;
  CountingWriter w;
  w.header.Set("X-Mine", "kept");
  korvane::httpCopy(Staying(), "00-tp", "GET", b2s.Addr(), "/api/hub/inspect", Query({{"t", "hubtok"}, {"dl", "true"}}), w);

  ASSERT_EQ(b2s.Count(), 1u);
  const auto call = b2s.Calls()[0];
  EXPECT_EQ(call.method, "GET");
  EXPECT_EQ(call.raw_query, "dl=true&t=hubtok") << "names in ascending order";
  EXPECT_EQ(call.header.Get("Traceparent"), "00-tp");
  EXPECT_EQ(call.header.Get("User-Agent"), "korvane V463.2275b5b");

  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.header.Get("Content-Disposition"), "attachment; filename=\"inspect.csv\"");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header.Get("X-Mine"), "kept");
  EXPECT_EQ(w.header.Get("Content-Length"), "") << "no other header is copied";
  EXPECT_EQ(w.header.Get("Date"), "");
  EXPECT_TRUE(w.body.starts_with("serial,ap_uptime,packet_loss\nSN1001-1,")) << w.body;
}

TEST(HttpCopy, PostSendsTheQueryAsAFormAndAnEmptyOneAsNoBody) {
  fakes::FakeB2S b2s;
  CountingWriter w1, w2;
  korvane::httpCopy(Staying(), "", "POST", b2s.Addr(), "/api/hub/oplog", Query({{"t", "x"}, {"page", "1"}}), w1);
  korvane::httpCopy(Staying(), "", "POST", b2s.Addr(), "/api/hub/oplog", {}, w2);
  ASSERT_EQ(b2s.Count(), 2u);
  const auto calls = b2s.Calls();
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].raw_query, "");
  EXPECT_EQ(calls[0].body, "page=1&t=x");
  EXPECT_EQ(calls[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[1].body, "");
  EXPECT_EQ(calls[1].header.Get("Content-Type"), "");
}

// Refusals raise before anything reaches the caller's response; the hub token in the query
// never shows in the text.
TEST(HttpCopy, FailuresAreRaisedWithoutTheQuery) {
  fakes::FakeB2S b2s;
  std::string gone;
  {
    fakes::FakeB2S g;
    gone = g.Addr();
  }
  b2s.SetFailure(502, "/api/hub/oplog");
  struct Case {
    std::string method, addr, path, want_prefix;
  } cases[] = {
      {"DELETE", b2s.Addr(), "/api/hub/oplog", "method must be GET or POST, given 'DELETE'"},
      {"get", b2s.Addr(), "/api/hub/oplog", "method must be GET or POST, given 'get'"},
      {"GET", b2s.Addr(), "/api/hub/oplog", "HTTP/502 Bad Gateway"},
      {"GET", gone, "/api/hub/oplog", "Get \"/api/hub/oplog\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.addr);
    CountingWriter w;
    const std::string text =
        Raised([&] { korvane::httpCopy(Staying(), "", c.method, c.addr, c.path, Query({{"t", "SECRET-TOKEN"}}), w); });
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos) << text;
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << "the service's address stays in the log: " << text;
    EXPECT_EQ(w.status, 0);
    EXPECT_TRUE(w.header.empty());
  }
  EXPECT_EQ(b2s.Count(), 1u) << "refused methods send nothing";
}

// A peer that never answers: the call ends when its caller goes, long before its own time-out.
TEST(HttpCopy, EndsOnceItsCallerHasGone) {
  using namespace std::chrono_literals;
  fakes::SilentPeer silent;
  for (const char* method : {"GET", "POST"}) {
    base::http::Context caller;
    std::jthread leaves([&] {
      std::this_thread::sleep_for(200ms);
      caller.Cancel();
    });
    CountingWriter w;
    const auto start = std::chrono::steady_clock::now();
    const std::string text =
        Raised([&] { korvane::httpCopy(caller, "", method, "http://" + silent.Addr(), "/api/hub/oplog", Query({{"t", "x"}}), w); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << method;
    EXPECT_NE(text.find("context canceled"), std::string::npos) << method << ": " << text;
    EXPECT_EQ(w.status, 0) << method;
  }
}

int64_t PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return -1;
}

// 100 MB through the relay: the body is passed on piece by piece, so the peak of the resident
// set grows by a small fraction of it.
TEST(HttpCopy, AHundredMegabytesInFlatMemory) {
  fakes::FakeB2S b2s;
  constexpr size_t kSize = 100u << 20;
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // restarts the peak at the current size
  const int64_t before = PeakRssKiB();
  ASSERT_GT(before, 0);
  CountingWriter w;
  w.keep = false;
  korvane::httpCopy(Staying(), "", "GET", b2s.Addr(), "/api/hub/blob", Query({{"t", "hubtok"}, {"size", std::to_string(kSize)}}), w);
  const int64_t grown = PeakRssKiB() - before;
  EXPECT_EQ(w.bytes, kSize);
  EXPECT_GT(w.writes, 10u);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_LT(grown, 16 * 1024) << "peak grew by " << grown << " KiB";
  std::printf("httpCopy of %zu MiB: peak RSS grew by %lld KiB (%.2f%% of the body)\n", kSize >> 20,
              static_cast<long long>(grown), 100.0 * static_cast<double>(grown) * 1024 / kSize);
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Every outcome comes back as a value: the data on success, the peer's own refusal as its
// Reply, anything else as a Reply of code 500 whose text names the URL without its query.
TEST(B2SGet, DecodesTheDataOrReturnsTheFailureAsAReply) {
  fakes::FakeB2S b2s;
  std::string gone;
  {
    fakes::FakeB2S g;
    gone = g.Addr();
  }
  const std::string kPath = "/api/hub/network/summary/daily";
  struct Case {
    std::string name;
    std::function<void()> arm;
    std::string addr;
    int64_t code;      // 0: success
    std::string mesg;  // the start of the Reply's message
  } cases[] = {
      {"success", [] {}, b2s.Addr(), 0, ""},
      {"refusal", [&] { b2s.SetRefusal(403, "not yours", kPath); }, b2s.Addr(), 403, "not yours"},
      {"http status", [&] { b2s.SetFailure(502, kPath); }, b2s.Addr(), 500, "502 Bad Gateway"},
      {"no connection", [] {}, gone, 500, "Get \"" + kPath + "\": "},
      {"deadline", [&] { b2s.SetDelay(10s, kPath); }, b2s.Addr(), 500, "Get \"" + kPath + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b2s.Reset();
    c.arm();
    // The 9-second default, shortened where the deadline is what the case is about: elsewhere a
    // busy machine may take longer than a short one.
    basilo::detail::SetPeerDeadline(c.name == "deadline" ? 100ms : basilo::kPeerDeadline);
    nlohmann::ordered_json data = "stale";
    base::Error err;
    ASSERT_NO_THROW(err = korvane::b2sGet({}, c.addr, kPath, Query({{"t", "SECRET-TOKEN"}, {"date", "2026-01-01"}}), data));
    if (c.code == 0) {
      ASSERT_FALSE(err) << err->Error();
      EXPECT_TRUE(data.is_object() && data.contains("date")) << data.dump();
      continue;
    }
    auto reply = restiva::AsReply(err);
    ASSERT_TRUE(reply) << (err ? err->Error() : "no error");
    EXPECT_EQ(reply->Code, c.code);
    EXPECT_TRUE(reply->Mesg().starts_with(c.mesg)) << reply->Mesg();
    EXPECT_EQ(reply->Mesg().find("127.0.0.1"), std::string::npos) << reply->Mesg();
    EXPECT_EQ(err->Error().find("SECRET-TOKEN"), std::string::npos) << err->Error();
    EXPECT_FALSE(reply->HasData()) << "nothing of the failure's inner workings reaches a client";
  }
  basilo::detail::SetPeerDeadline(basilo::kPeerDeadline);

  // The traceparent goes out even when empty; the query as given, names in ascending order.
  const auto calls = b2s.CallsTo(kPath);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].header.Values("Traceparent"), std::vector<std::string>{""});
  EXPECT_EQ(calls[0].raw_query, "date=2026-01-01&t=SECRET-TOKEN");
  EXPECT_EQ(calls[0].body, "");
}

TEST(B2SLogin, ReturnsTheServiceTokenAndRaisesWithoutOne) {
  fakes::FakeB2S b2s;
  auto [tok, err] = korvane::b2sLogin({"00-tp", nullptr}, "hubtok", b2s.Addr());
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(std::vector<std::string>{tok}, b2s.LoginTokens());
  const auto call = b2s.CallsTo("/api/login").at(0);
  EXPECT_EQ(call.raw_query, "app=korvane&t=hubtok");
  EXPECT_EQ(call.header.Get("Traceparent"), "00-tp");

  b2s.SetRefusal(401, "who are you", "/api/login");
  auto refused = restiva::AsReply(korvane::b2sLogin({}, "hubtok", b2s.Addr()).second);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Code, 401);

  // An envelope of code 200 without a text "token" is a fault of the service, raised.
  b2s.SetRefusal(200, "", "/api/login");
  EXPECT_THROW(korvane::b2sLogin({}, "hubtok", b2s.Addr()), guardo::Panic);
}

}  // namespace
