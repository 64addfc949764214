#include "base/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include "base/http/fs.h"
#include "base/http/http_test_util.h"
#include "base/http/multipart.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/testing/eventually.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using testing::Dialed;
using testing::RawConn;
using testing::TestServer;
using base::testing::Eventually;

std::shared_ptr<Handler> Echo() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    std::string body;
    Error err = ReadAll(r.Body(), body);
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Body-Error", err ? err->Error() : "");
    w.Write(r.request_uri + "|" + body);
  });
}

// Runs a test whose bounds follow from the number of loops with few and with many of them: the
// default is one loop per core, which differs from machine to machine.
void WithFewAndManyLoops(const std::function<void(int loops)>& test) {
  for (int loops : {2, 16}) {
    SCOPED_TRACE(std::to_string(loops) + " loops");
    test(loops);
  }
}

TEST(Server, LengthOrChunkedByHowMuchTheHandlerWrote) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
    size_t n = std::stoul(r.Query().Get("n"));
    std::string part(n, 'a');
    w.Write(part.substr(0, n / 2));
    w.Write(part.substr(n / 2));
  }));
  RawConn c(s.server.Port());
  c.Send("GET /?n=10 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto small = c.Read();
  EXPECT_EQ(small.result_int(), 200);
  EXPECT_EQ(small[boost::beast::http::field::content_length], "10");
  EXPECT_FALSE(small.chunked());
  EXPECT_EQ(small[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_TRUE(std::regex_match(std::string(small[boost::beast::http::field::date]),
                               std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")));

  c.Send("GET /?n=100000 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto big = c.Read();
  EXPECT_TRUE(big.chunked());
  EXPECT_EQ(big.body(), std::string(100000, 'a'));
}

TEST(Server, ContentTypeIsSniffedOnlyWhenUnsetAndUnencoded) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/typed") w.Header().Set("Content-Type", "application/json");
    if (r.url.path == "/encoded") w.Header().Set("Content-Encoding", "gzip");
    w.Write("<html><body>hi</body></html>");
  }));
  RawConn c(s.server.Port());
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/", "text/html; charset=utf-8"}, {"/typed", "application/json"}, {"/encoded", ""}}) {
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res[boost::beast::http::field::content_type], want) << path;
  }
}

TEST(Server, KeepAliveAndClose) {
  TestServer s(Echo());
  {
    RawConn c(s.server.Port());
    c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");  // pipelined
    EXPECT_EQ(c.Read().body(), "/a|");
    EXPECT_EQ(c.Read().body(), "/b|");
    c.Send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    auto res = c.Read();
    EXPECT_EQ(res.body(), "/c|abc");
    EXPECT_EQ(res[boost::beast::http::field::connection], "close");
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  {
    RawConn c(s.server.Port());  // HTTP/1.0 closes unless asked to keep the connection
    c.Send("GET /old HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "/old|");
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  {
    RawConn c(s.server.Port());
    c.Send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res[boost::beast::http::field::connection], "keep-alive");
    c.Send("GET /again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "/again|");
  }
}

TEST(Server, ChunkedRequestBodyAndUnreadBodies) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/read") {
      std::string body;
      ReadAll(r.Body(), body);
      w.Write(body);
    } else {
      w.Write("ignored");
    }
  }));
  RawConn c(s.server.Port());
  c.Send("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "abcde");
  // A small body the handler ignores is dropped and the connection stays usable.
  c.Send("POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n12345");
  EXPECT_EQ(c.Read().body(), "ignored");
  c.Send("GET /read HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "");
}

TEST(Server, HeadSendsNoBody) {
  TestServer s(Echo());
  RawConn c(s.server.Port());
  c.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.Read(true);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[boost::beast::http::field::content_length], "3");  // the length GET would have
  c.Send("GET /g HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "/g|");
}

TEST(Server, BodyLimit) {
  ServerOptions opts;
  opts.max_body_bytes = 10;
  std::atomic<int> calls{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 ++calls;
                 std::string body;
                 Error err = ReadAll(r.Body(), body);
                 w.Write(err ? err->Error() : body);
               }),
               opts);
  {
    RawConn c(s.server.Port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), "413 Request Entity Too Large\n");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  {
    RawConn c(s.server.Port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(c.Read().body(), "0123456789");  // exactly the limit
  }
  {
    RawConn c(s.server.Port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n0123456789a\r\n0\r\n\r\n");
    EXPECT_EQ(c.Read().body(), "http: request body too large");
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
}

TEST(Server, TimeOuts) {
  ServerOptions opts;
  opts.read_timeout = 300ms;
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
                 std::string body;
                 Error err = ReadAll(r.Body(), body);
                 w.Write(err ? err->Error() : body);
               }),
               opts);
  {
    RawConn c(s.server.Port());  // an idle connection is closed
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ClosedWithin(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  }
  {
    RawConn c(s.server.Port());  // a body that stops arriving fails the read
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
    auto res = c.Read();
    EXPECT_EQ(res.body(), "i/o timeout");
  }
}

TEST(Server, WriteTimeOutEndsAStalledResponse) {
  ServerOptions opts;
  opts.write_timeout = 300ms;
  std::promise<std::string> result;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
                 std::string chunk(1 << 20, 'x');
                 Error err;
                 for (int i = 0; i < 256 && !err; ++i) err = w.Write(chunk);
                 result.set_value(err ? err->Error() : "no error");
               }),
               opts);
  RawConn c(s.server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read the answer
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "i/o timeout");
}

TEST(Server, RenewedWriteTimeOutLetsAFlowingResponseOutlastIt) {
  ServerOptions opts;
  opts.write_timeout = 1s;
  constexpr size_t kChunk = 256 << 10, kChunks = 128;
  std::promise<std::string> result;
  std::chrono::steady_clock::duration took{};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
                 auto t0 = std::chrono::steady_clock::now();
                 std::string chunk(kChunk, 'x');
                 Error err;
                 for (size_t i = 0; i < kChunks && !err; ++i) {
                   w.RenewWriteDeadline();
                   err = w.Write(chunk);
                 }
                 took = std::chrono::steady_clock::now() - t0;
                 result.set_value(err ? err->Error() : "no error");
               }),
               opts);
  RawConn c(s.server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // A slow but steady reader: a chunk's worth every 20 ms, so each chunk goes out far within the
  // time-out while the whole takes seconds.
  size_t got = 0;
  std::vector<char> buf(kChunk);
  boost::beast::error_code ec;
  while (!ec) {
    got += boost::asio::read(c.socket(), boost::asio::buffer(buf), ec);
    std::this_thread::sleep_for(20ms);
  }
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "no error");
  EXPECT_GT(got, kChunk * kChunks);  // the body and its chunk framing
  EXPECT_GT(took, opts.write_timeout) << "the reader was too fast to show anything";
}

// Asks for "100 Continue" and sends the body, "data", once it came; returns the answer's body.
std::string BodyAfterContinue(uint16_t port, const std::string& target) {
  RawConn c(port);
  c.Send("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  char buf[64] = {};
  size_t n = c.socket().read_some(boost::asio::buffer(buf, 25));
  if (std::string(buf, n) != "HTTP/1.1 100 Continue\r\n\r\n") return "no interim answer: " + std::string(buf, n);
  c.Send("data");
  return c.Read().body();
}

TEST(Server, ExpectContinueOnFirstRead) {
  TestServer s(Echo());
  EXPECT_EQ(BodyAfterContinue(s.server.Port(), "/e"), "/e|data");
}

// The interim answer goes only before the answer: a handler that has begun a (chunked) answer and
// then reads the body gets it with no "100 Continue" inside its answer, while one that has only
// buffered a little still gets the interim line sent first.
TEST(Server, NoInterimAnswerOnceTheAnswerHasBegun) {
  ServerOptions opts;
  opts.buffered_body_bytes = 0;  // the handler reads the body itself
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
                 w.Write(std::string(r.url.path == "/begun" ? 5000 : 10, 'a'));  // 5000: out, chunked
                 if (r.url.path == "/begun") w.Flush();
                 std::string body;
                 ReadAll(r.Body(), body);
                 w.Write("|" + body);
               }),
               opts);
  RawConn begun(s.server.Port());
  begun.Send("POST /begun HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\ndata");
  auto res = begun.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[boost::beast::http::field::transfer_encoding], "chunked");
  EXPECT_TRUE(res.body() == std::string(5000, 'a') + "|data") << res.body().size() << " bytes";
  EXPECT_EQ(begun.ReadToClose().find("100 Continue"), std::string::npos);

  EXPECT_EQ(BodyAfterContinue(s.server.Port(), "/buffered"), std::string(10, 'a') + "|data");
}

// The head as a whole is bounded, however it is split into reads: one of the limit is served, one
// byte more gets 431.
TEST(Server, AHeadPastTheLimitIsRefusedHoweverItArrives) {
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  TestServer s(Echo(), opts);
  auto head = [](size_t n) {  // n bytes, its blank line included
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(n - 36, 'p') + "\r\n\r\n";
  };
  for (size_t piece : {size_t{0}, size_t{100}, size_t{1}}) {
    for (auto [n, want] : std::vector<std::pair<size_t, int>>{{1024, 200}, {1025, 431}, {2000, 431}}) {
      RawConn c(s.server.Port());
      c.socket().set_option(boost::asio::ip::tcp::no_delay(true));
      const std::string h = head(n);
      if (piece == 0) {
        c.Send(h);
      } else {
        for (size_t at = 0; at < h.size(); at += piece) {
          c.Send(h.substr(at, piece));
          std::this_thread::sleep_for(100us);
        }
      }
      EXPECT_EQ(c.Read().result_int(), want) << n << " bytes in pieces of " << piece;
    }
  }
}

// A refusal of a HEAD request carries no body, as no answer to HEAD does, also when the head
// ends before its first line is whole (then nothing but its first bytes tell the method).
TEST(Server, ARefusalOfHeadHasNoBody) {
  TestServer s(Echo());
  const std::string big(2 << 20, 'a');
  struct Case {
    std::string first, rest, status;
  };
  for (const Case& k : std::vector<Case>{
           {"HEAD / HTTP/1.1\r\n\r\n", "", "400 Bad Request"},
           {"HEAD / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "", "431 Request Header Fields Too Large"},
           {"HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "", "501 Not Implemented"},
           {"HEAD /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", "", "431 Request Header Fields Too Large"},
           {"HEAD /a", " HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "431 Request Header Fields Too Large"},
       }) {
    RawConn c(s.server.Port());
    c.Send(k.first);
    if (!k.rest.empty()) {
      std::this_thread::sleep_for(50ms);  // the server's first read ends here
      c.Send(k.rest);
    }
    std::string all = c.ReadToClose();
    EXPECT_EQ(all.find("HTTP/1.1 " + k.status + "\r\n"), 0u) << all.substr(0, 80);
    EXPECT_TRUE(all.ends_with("\r\n\r\n")) << k.first.substr(0, 10) << ": " << all.substr(0, 200);
  }
}

TEST(Server, BadRequests) {
  TestServer s(Echo());
  for (auto [req, want] : std::vector<std::pair<std::string, std::string>>{
           {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
           {"GARBAGE\r\n\r\n", "400 Bad Request"},
           {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
            "431 Request Header Fields Too Large"},
           // One field too long for the header store although the whole header is under the limit.
           {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n",
            "431 Request Header Fields Too Large"},
           {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400 Bad Request: too many Host headers"},
           {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
            "400 Bad Request: invalid Content-Length"},
           {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", "400 Bad Request"},
       }) {
    RawConn c(s.server.Port());
    c.Send(req);
    std::string all = c.ReadToClose();
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << all.substr(0, 80);
    EXPECT_EQ(all.substr(all.size() - std::min(all.size(), want.size())), want);
  }
}

// Only chunked is a transfer coding: any other, alone or before chunked, gets 501 and its body is
// never read as a request or handed on undecoded.
TEST(Server, OnlyChunkedIsATransferCodingAndTheBodyIsNeverServed) {
  TestServer s(Echo());
  // The body is a complete request: served as the next one, it would be smuggled in. As chunks
  // it would reach the handler still gzipped.
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunks = "21\r\n" + hidden + "\r\n0\r\n\r\n";
  for (auto [te, body, status] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Transfer-Encoding: identity\r\n", hidden, "501 Not Implemented"},
           {"Transfer-Encoding: gzip\r\n", hidden, "501 Not Implemented"},
           {"Transfer-Encoding: chunked, identity\r\n", hidden, "501 Not Implemented"},
           {"Transfer-Encoding: gzip, chunked\r\n", chunks, "501 Not Implemented"},
           {"Transfer-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n", chunks, "501 Not Implemented"},
           {"Transfer-Encoding: chunked, chunked\r\n", chunks, "501 Not Implemented"},
           {"Transfer-Encoding: gzip\r\nContent-Length: 37\r\n", hidden, "501 Not Implemented"},
           // The parser refuses a second field after chunked before the coding is looked at.
           {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", hidden, "400 Bad Request"},
       }) {
    RawConn c(s.server.Port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\n" + te + "\r\n" + body);
    std::string all = c.ReadToClose();
    EXPECT_EQ(all.find("HTTP/1.1 " + status + "\r\n"), 0u) << te << all;
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << te;
    EXPECT_EQ(all.find("/hidden"), std::string::npos) << te << all;
    if (status.starts_with("501")) {
      EXPECT_TRUE(all.ends_with("\r\n\r\nUnsupported transfer encoding")) << te << all;
    }
  }
  RawConn c(s.server.Port());  // chunked itself, in any case
  c.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n" + chunks);
  EXPECT_EQ(c.Read().body(), "/c|" + hidden);
}

TEST(Server, AFailingHandlerClosesOnlyItsConnection) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/throw") throw std::runtime_error("boom");
    if (r.url.path == "/abort") {
      w.Write("partial");
      w.Flush();
      throw AbortHandler();
    }
    w.Write("fine");
  }));
  ::testing::internal::CaptureStderr();
  RawConn bad(s.server.Port());
  bad.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(bad.ClosedWithin(2s));
  // A handler that cuts its answer on purpose is not a failure to report.
  RawConn cut(s.server.Port());
  cut.Send("GET /abort HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = cut.ReadToClose();
  EXPECT_NE(got.find("partial"), std::string::npos) << got;
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;  // cut, not ended
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": boom\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("abort"), std::string::npos) << log;
  RawConn good(s.server.Port());
  good.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(good.Read().body(), "fine");
}

TEST(Server, FlushSendsBeforeTheHandlerEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
    w.Write("first");
    w.Flush();
    released.wait();
    w.Write("second");
  }));
  RawConn c(s.server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  char buf[512];
  while (got.find("first") == std::string::npos) {
    size_t n = c.socket().read_some(boost::asio::buffer(buf));
    got.append(buf, n);
  }
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  release.set_value();
  while (got.find("0\r\n\r\n") == std::string::npos) {
    size_t n = c.socket().read_some(boost::asio::buffer(buf));
    got.append(buf, n);
  }
  EXPECT_NE(got.find("second"), std::string::npos);
}

// The slow handlers block until the test lets them go, so all 100 are inside at once however slowly
// a busy machine starts them. Each loop has a thread of its own, so the bound is taken from the loops.
void BlockingHandlersDoNotHoldUpOthers(int loops) {
  ServerOptions opts;
  opts.io_threads = loops;
  std::atomic<int> in_flight{0};
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::once_flag go_once;
  auto release = [&] { std::call_once(go_once, [&] { go.set_value(); }); };
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") {
      ++in_flight;
      released.wait_for(30s);
    }
    w.Write("ok");
  }), opts);
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release_at_end{release};
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.server.Port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  base::testing::Eventually([&] { return in_flight >= 100; }, 20s);
  ASSERT_EQ(in_flight.load(), 100) << "the blocked handlers were not all given a thread";
  RawConn fast(s.server.Port());
  auto t0 = std::chrono::steady_clock::now();
  fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fast.Read().body(), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);  // generous: the machine may be busy
  release();
  for (auto& c : slow) EXPECT_EQ(c->Read().body(), "ok");
  size_t before = s.server.Workers();
  // about one thread per blocked handler beside each loop's own, plus a few spare
  EXPECT_LE(before, static_cast<size_t>(loops) + 110u);

  // 300 idle keep-alive connections: none of them keeps a worker busy.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConn>(s.server.Port()));
  ASSERT_TRUE(base::testing::Eventually([&] { return s.server.Connections() >= 300; }, 20s));
  fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fast.Read().body(), "ok");
  EXPECT_LE(s.server.Workers(), before);
}

TEST(Server, BlockingHandlersDoNotHoldUpOthersAndIdleConnectionsHoldNoWorker) {
  WithFewAndManyLoops(BlockingHandlersDoNotHoldUpOthers);
}

TEST(Server, APortInUseIsRefused) {
  TestServer s(Echo());
  Server second(Echo());
  Error err = second.Listen("127.0.0.1:" + std::to_string(s.server.Port()));
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("bind"), std::string::npos) << err->Error();
  RawConn c(s.server.Port());  // the first one still serves
  c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "/x|");
}

// Ten deaf clients a loop: a thread given to each would pass each loop's own and a spare each.
void SlowClientsHoldNoThread(int loops) {
  const int deaf_clients = 10 * loops;
  ServerOptions opts;
  opts.io_threads = loops;
  opts.buffered_body_bytes = 1000;  // these bodies reach the handler as they come
  std::atomic<int> served{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 ++served;
                 // Answers without reading the body; the reply is larger than a socket takes at once
                 // when nobody reads.
                 w.Write(r.url.path == "/big" ? std::string(4000, 'b') : "ok:" + r.url.path);
               }),
               opts);
  // Clients that stop sending their body once answered: the server drops the rest when it comes.
  std::vector<std::unique_ptr<RawConn>> bodies;
  for (int i = 0; i < 20; ++i) {
    bodies.push_back(std::make_unique<RawConn>(s.server.Port()));
    bodies.back()->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nfirst bytes");
    EXPECT_EQ(bodies.back()->Read().body(), "ok:/upload");
  }
  // Clients that pipeline requests and never read the answers.
  std::vector<std::unique_ptr<RawConn>> deaf;
  std::vector<std::thread> senders;
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < deaf_clients; ++i) {
    deaf.push_back(std::make_unique<RawConn>(s.server.Port()));
    int small = 4096;
    setsockopt(deaf.back()->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    senders.emplace_back([&c = *deaf.back(), &many] { c.Send(many); });
  }
  // Until the answers pile up in every socket and the server stops serving them.
  for (int last = -1; last != served.load();) {
    last = served.load();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(served.load(), 20 + deaf_clients * 2000);
  EXPECT_LE(s.server.Workers(), 2u * loops);  // each loop's own thread, and at most a spare each

  RawConn fresh(s.server.Port());
  fresh.Send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fresh.Read().body(), "ok:/fresh");
  // The rest of a dropped body arrives, and the connection serves its next request.
  for (auto& c : bodies) {
    c->Send(std::string(100000 - 11, 'z') + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c->Read().body(), "ok:/next");
  }
  for (auto& c : deaf) ::shutdown(c->socket().native_handle(), SHUT_RDWR);
  for (auto& t : senders) t.join();
}

TEST(Server, SlowClientsHoldNoThread) { WithFewAndManyLoops(SlowClientsHoldNoThread); }

// Thousands of clients that trickle their bodies and hundreds that never read their answers: no
// thread waits for them, other requests are answered, and the bodies that come to an end are
// served whole, as are the answers that are read in the end. (Each unread answer sits in the
// kernel's socket buffers, which the whole machine shares: thousands of them put every test
// running beside this one under TCP memory pressure.)
TEST(Server, TricklingBodiesAndUnreadAnswersHoldNoThread) {
  constexpr int kClients = 2000, kDeaf = 300;
  constexpr size_t kBody = 100000, kAnswer = 256 << 10;
  RaiseFileLimit();
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4 * kClients + 500) GTEST_SKIP() << "too few descriptors: " << rl.rlim_cur;
  std::string body(kBody, 'b');
  for (size_t i = 0; i < kBody; i += 997) body[i] = static_cast<char>('a' + i % 26);
  ServerOptions opts;
  opts.io_threads = 2;
  TestServer s(MakeHandler([&body](ResponseWriter& w, Request& r) {
                 std::string got;
                 Error err = ReadAll(r.Body(), got);
                 if (r.url.path == "/big") w.Write(std::string(kAnswer, 'a'));
                 else if (err) w.Write(err->Error());
                 else w.Write(std::to_string(got.size()) + (r.url.path != "/b" ? "" : got == body ? ":same" : ":differs"));
               }),
               opts);
  const std::string head = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  std::vector<std::unique_ptr<Dialed>> trickling;
  for (int i = 0; i < kClients; ++i) {
    trickling.push_back(std::make_unique<Dialed>(s.server.Port()));
    ASSERT_TRUE(trickling.back()->ok);
    trickling.back()->Send(head + body.substr(0, 1000));
  }
  for (auto& c : trickling) c->Send(body.substr(1000, 1000));
  std::vector<std::unique_ptr<Dialed>> deaf;
  for (int i = 0; i < kDeaf; ++i) {
    deaf.push_back(std::make_unique<Dialed>(s.server.Port(), 4096));
    ASSERT_TRUE(deaf.back()->ok);
    deaf.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  Dialed cheap(s.server.Port());
  cheap.Send("GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(cheap.ReadBody(), "0");
  EXPECT_LT(s.server.Workers(), 64u);
  // Every tenth client sends the rest of its body and the next request on the connection.
  for (int i = 0; i < kClients; i += 10) {
    trickling[i]->Send(body.substr(2000) + "POST /again HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz");
    EXPECT_EQ(trickling[i]->ReadBody(), std::to_string(kBody) + ":same") << i;
    EXPECT_EQ(trickling[i]->ReadBody(), "3") << i;
  }
  EXPECT_LT(s.server.Workers(), 64u);
  // Some of the answers are read after all, to their end.
  for (int i = 0; i < kDeaf; i += 15) {
    std::string got;
    char b[65536];
    for (ssize_t n; (n = ::recv(deaf[i]->fd, b, sizeof b, 0)) > 0;) got.append(b, static_cast<size_t>(n));
    EXPECT_GT(got.size(), kAnswer) << i;
    EXPECT_TRUE(got.ends_with(std::string(4000, 'a') + "\r\n0\r\n\r\n")) << i;
  }
}

// A folder of files for one test, removed after it.
struct Folder {
  Folder() : path(std::filesystem::temp_directory_path() / ("kv-http-files-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  // A file of n bytes in which no piece repeats at a nearby offset.
  std::string Put(const std::string& name, size_t n) {
    std::string s(n, '\0');
    uint32_t x = 1;
    for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    std::ofstream(path / name, std::ios::binary) << s;
    return s;
  }
  std::filesystem::path path;
};

// Reads an answer with a body of body bytes, at most chunk bytes every gap, until it is whole or
// the connection ends; the answer's body as far as it came (nothing when no head came).
std::string ReadSlowly(const Dialed& c, size_t body, size_t chunk, std::chrono::milliseconds gap) {
  std::string got;
  std::vector<char> b(chunk);
  for (ssize_t n; (n = ::recv(c.fd, b.data(), b.size(), 0)) > 0;) {
    got.append(b.data(), static_cast<size_t>(n));
    if (size_t end = got.find("\r\n\r\n"); end != std::string::npos && got.size() - end - 4 >= body) break;
    std::this_thread::sleep_for(gap);
  }
  const size_t end = got.find("\r\n\r\n");
  return end == std::string::npos ? "" : got.substr(end + 4);
}

// Downloads nobody reads hold no thread: their handlers return at once and the loop sends the
// files as the clients read. Readers that come late or read slowly get every byte, a range is
// the range, and a request behind a file on its connection waits for the file.
void FilesAreSentByTheLoopAsTheClientReads(int loops) {
  constexpr int kDeaf = 100;
  constexpr size_t kFile = 4 << 20;
  RaiseFileLimit();
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 3 * kDeaf + 200) GTEST_SKIP() << "too few descriptors: " << rl.rlim_cur;
  Folder dir;
  const std::string file = dir.Put("big.bin", kFile);
  ServerOptions opts;
  opts.io_threads = loops;
  opts.worker_idle = 100ms;  // a spare thread a burst called up goes soon
  std::atomic<int> returned{0};
  auto files = StripPrefix("/dl/", FileServer(dir.path.string()));
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (r.url.path == "/cheap") return static_cast<void>(w.Write("cheap"));
                 files->ServeHTTP(w, r);
                 ++returned;
               }),
               opts);
  const std::string get = "GET /dl/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Dialed>> deaf;
  for (int i = 0; i < kDeaf; ++i) {
    deaf.push_back(std::make_unique<Dialed>(s.server.Port(), 4096));
    ASSERT_TRUE(deaf.back()->ok);
    deaf.back()->Send(get);
  }
  EXPECT_TRUE(Eventually([&] { return returned.load() == kDeaf; })) << returned.load() << " handlers returned";
  auto loops_only = [&] { return s.server.Workers() <= static_cast<size_t>(loops); };
  EXPECT_TRUE(Eventually(loops_only)) << s.server.Workers();
  Dialed cheap(s.server.Port());
  cheap.Send("GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(cheap.ReadBody(), "cheap");

  for (int i = 0; i < kDeaf; i += 20) EXPECT_TRUE(deaf[i]->ReadBody() == file) << "late reader " << i;
  Dialed slow(s.server.Port(), 4096);
  slow.Send(get);
  std::string got;
  char b[1000];
  for (int i = 1;; ++i) {  // the header and the file, a little at a time
    ssize_t n = ::recv(slow.fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
    if (size_t end = got.find("\r\n\r\n"); end != std::string::npos && got.size() - end - 4 >= kFile) break;
    if (i % 64 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == file) << got.size() << " bytes";
  Dialed ranged(s.server.Port());
  ranged.Send("GET /dl/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000000-2999999\r\n\r\n"
              "GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ranged.ReadBody() == file.substr(1000000, 2000000));
  EXPECT_EQ(ranged.ReadBody(), "cheap");
  EXPECT_TRUE(Eventually(loops_only)) << s.server.Workers();
}

TEST(Server, FilesAreSentByTheLoopAsTheClientReads) { WithFewAndManyLoops(FilesAreSentByTheLoopAsTheClientReads); }

// The write time-out bounds each stall of a file, not the whole of it.
TEST(Server, AStalledFileIsCutByTheWriteTimeOutAFlowingOneIsNot) {
  constexpr size_t kFile = 16 << 20;
  Folder dir;
  const std::string file = dir.Put("big.bin", kFile);
  ServerOptions opts;
  opts.write_timeout = 500ms;
  TestServer s(StripPrefix("/dl/", FileServer(dir.path.string())), opts);
  const std::string get = "GET /dl/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  Dialed stalled(s.server.Port(), 4096);
  stalled.Send(get);
  Dialed flowing(s.server.Port());
  flowing.Send(get);
  // A slow but steady reader: at most 256 KiB every 20 ms, so the file keeps flowing while the
  // whole takes seconds.
  auto t0 = std::chrono::steady_clock::now();
  const std::string got = ReadSlowly(flowing, kFile, 256 << 10, 20ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(got == file) << got.size() << " bytes";
  EXPECT_GT(took, opts.write_timeout) << "the reader was too fast to show anything";
  // The stalled one has gone by now; the flowing one waits for its next request.
  EXPECT_TRUE(Eventually([&] { return s.server.Connections() == 1; })) << s.server.Connections();
  size_t stalled_got = 0;
  std::vector<char> b(256 << 10);
  for (ssize_t n; (n = ::recv(stalled.fd, b.data(), b.size(), 0)) > 0;) stalled_got += static_cast<size_t>(n);
  EXPECT_LT(stalled_got, kFile);
}

// A slow but steady reader of a file (a device fetching firmware over a slow radio link) is not
// cut by the write time-out, though the socket never has room enough to wake the loop within it:
// what counts is that the client takes bytes.
TEST(Server, ASlowButSteadyReaderGetsTheWholeFile) {
  constexpr size_t kFile = 48 << 10;
  Folder dir;
  const std::string file = dir.Put("fw.bin", kFile);
  ServerOptions opts;
  opts.write_timeout = 1s;
  opts.send_buffer = 16 << 10;
  TestServer s(StripPrefix("/dl/", FileServer(dir.path.string())), opts);
  Dialed slow(s.server.Port(), 4096);
  slow.Send("GET /dl/fw.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = ReadSlowly(slow, kFile, 4096, 500ms);
  EXPECT_TRUE(got == file) << "cut after " << got.size() << " of " << kFile << " bytes";
}

// Many short connections, each with a mix of pipelined and sequential requests, bodies, a
// blocking handler now and then and a close at the end: every answer reaches the client that
// asked, in order.
TEST(Server, ManyConnectionsGetTheirOwnAnswersInOrder) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
    std::string body;
    ReadAll(r.Body(), body);
    if (r.Query().Get("block") == "1") std::this_thread::sleep_for(3ms);
    w.Write(r.Query().Get("id") + "|" + body);
  }));
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        RawConn c(s.server.Port());
        int rounds = 1 + (i % 3);
        for (int round = 0; round < rounds; ++round) {
          int burst = 1 + (i + round) % 4;
          std::vector<std::string> ids;
          std::string out;
          for (int j = 0; j < burst; ++j) {
            std::string id = std::to_string(t) + "-" + std::to_string(i) + "-" + std::to_string(round) + "-" +
                             std::to_string(j);
            ids.push_back(id + "|" + (j % 2 ? "body-" + id : ""));
            bool last = round == rounds - 1 && j == burst - 1;
            std::string target = "/?id=" + id + ((i + j) % 17 == 0 ? "&block=1" : "");
            if (j % 2) {
              out += "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(5 + id.size()) +
                     (last ? "\r\nConnection: close" : "") + "\r\n\r\nbody-" + id;
            } else {
              out += "GET " + target + " HTTP/1.1\r\nHost: x" + (last ? "\r\nConnection: close" : "") + "\r\n\r\n";
            }
          }
          c.Send(out);
          for (const auto& want : ids) {
            auto res = c.Read();
            if (res.body() != want) ++wrong;
            ++answered;
          }
        }
        if (!c.ClosedWithin(2s)) ++wrong;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 8 * 60);
}

// A handler that reports it has begun and waits until the test lets it go on.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// Connects until the server no longer answers a request on a new connection (refused or
// closed unanswered); false when it still answered after the wait.
bool StopsTakingRequests(uint16_t port, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    try {
      RawConn c(port);
      c.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
      if (c.Read().result_int() == 0) return true;
    } catch (const std::exception&) {
      return true;  // refused
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Server, DrainLetsTheRequestInFlightFinishAndClosesIdleConnections) {
  Gate gate;
  ServerOptions opts;
  opts.buffered_body_bytes = 4;  // the body reaches the handler as it comes
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (r.url.path == "/slow") {
                   gate.entered.set_value();
                   gate.opened.wait();
                 }
                 std::string body;
                 Error err = ReadAll(r.Body(), body);
                 w.Write(r.url.path + "|" + body + "|" + (err ? err->Error() : ""));
               }),
               opts);
  RawConn idle(s.server.Port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.Read().body(), "/quick||");
  // The slow request's body is half sent when the drain begins; the rest comes after.
  RawConn slow(s.server.Port());
  slow.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nfirst");
  gate.entered.get_future().wait();

  auto drained = std::async(std::launch::async, [&] { return s.server.Drain(std::chrono::steady_clock::now() + 60s); });
  EXPECT_TRUE(idle.ClosedWithin(10s));
  EXPECT_TRUE(StopsTakingRequests(s.server.Port(), 10s));
  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout);  // the slow request holds it

  slow.Send("_last");
  gate.open.set_value();
  auto res = slow.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "/slow|first_last|");
  EXPECT_EQ(res[boost::beast::http::field::connection], "close");
  EXPECT_TRUE(slow.ClosedWithin(10s));
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(s.server.Connections(), 0u);
}

TEST(Server, DrainCutsWhatIsLeftAtTheDeadline) {
  Gate gate;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
    gate.entered.set_value();
    gate.opened.wait();
    w.Write("late");
  }));
  RawConn slow(s.server.Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.entered.get_future().wait();
  EXPECT_FALSE(s.server.Drain(std::chrono::steady_clock::now() + 20ms));
  EXPECT_EQ(slow.Read().result_int(), 0);  // cut, never answered
  gate.open.set_value();                    // the destructor waits for the handler
}


// Waits until the request's context is cancelled; false after the wait.
bool WaitForCaller(Request& r, std::chrono::milliseconds wait) {
  auto gone = std::make_shared<std::promise<void>>();
  auto f = gone->get_future();
  auto handle = r.Ctx().OnDone([gone] { gone->set_value(); });
  return f.wait_for(wait) == std::future_status::ready;
}

// Handlers that wait for their caller end when it closes or resets the connection, whether the
// body came before the handler, the handler was reading it, or there was none; a client that
// pipelines its next request is still there, and that request is served after.
void AHandlerLearnsThatItsCallerHasGone(int loops) {
  ServerOptions opts;
  opts.io_threads = loops;
  opts.worker_idle = 100ms;
  opts.buffered_body_bytes = 1000;
  std::atomic<int> entered{0}, noticed{0}, missed{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (r.url.path == "/stream") {
                   std::string body;
                   ++entered;
                   Error err = ReadAll(r.Body(), body);  // the client closes before the end
                   ++(err && r.Ctx().Done() ? noticed : missed);
                   return;
                 }
                 if (r.url.path == "/wait") {
                   ++entered;
                   ++(WaitForCaller(r, 20s) ? noticed : missed);
                   return;
                 }
                 w.Write("ok:" + r.url.path);
               }),
               opts);
  constexpr int kEach = 8;
  const std::vector<std::string> asks = {
      "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde",
      "POST /wait HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 's'),
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kEach; ++i) {
    for (const auto& ask : asks) {
      conns.push_back(std::make_unique<RawConn>(s.server.Port()));
      conns.back()->Send(ask);
    }
  }
  const int n = static_cast<int>(conns.size());
  ASSERT_TRUE(base::testing::Eventually([&] { return entered.load() == n; }, 20s)) << entered.load();
  EXPECT_GE(s.server.Workers(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (i % 2) {  // a reset rather than an orderly close
      linger l{1, 0};
      setsockopt(conns[i]->socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    conns[i]->socket().close();
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return noticed.load() + missed.load() == n; }, 20s));
  EXPECT_EQ(noticed.load(), n);
  EXPECT_EQ(missed.load(), 0);
  // Each loop's own thread, and at most a spare each.
  EXPECT_TRUE(base::testing::Eventually([&] { return s.server.Workers() <= 2u * loops; }, 20s)) << s.server.Workers();

  // The next request arrives while the handler waits: the caller has not gone.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> cancelled_early{false};
  TestServer p(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/hold") {
      released.wait();
      cancelled_early = r.Ctx().Done();
    }
    w.Write("ok:" + r.url.path);
  }));
  RawConn c(p.server.Port());
  c.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  c.Send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  release.set_value();
  EXPECT_EQ(c.Read().body(), "ok:/hold");
  EXPECT_EQ(c.Read().body(), "ok:/one");
  EXPECT_EQ(c.Read().body(), "ok:/two");
  EXPECT_FALSE(cancelled_early.load());
}

TEST(Server, AHandlerLearnsThatItsCallerHasGone) { WithFewAndManyLoops(AHandlerLearnsThatItsCallerHasGone); }

TEST(Server, ShutdownCancelsTheRequestsItCuts) {
  std::atomic<int> entered{0};
  std::atomic<bool> noticed{false};
  auto s = std::make_unique<TestServer>(MakeHandler([&](ResponseWriter&, Request& r) {
    ++entered;
    noticed = WaitForCaller(r, 30s);
  }));
  RawConn c(s->server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually([&] { return entered.load() == 1; }, 10s));
  s->server.Shutdown();  // waits for the handler
  EXPECT_TRUE(noticed.load());
}


// A handler with a head stage: /big asks for a larger read-ahead, /refuse answers at the head,
// everything else keeps the server's; ServeHTTP reports what it found.
class Staged : public Handler {
 public:
  BodyPlan Prepare(ResponseWriter& w, Request& r) override {
    ++prepared;
    if (r.url.path == "/refuse") {
      HttpError(w, "403 no", 403);
      return {};
    }
    w.Header().Set("X-Prepared", "yes");
    r.SetValue("slot", std::shared_ptr<void>(nullptr, [this](void*) { ++released; }));
    if (r.url.path == "/big") return {.pre_read = 4 << 20};
    if (r.url.path == "/prefix") return {.pre_read = 1 << 20, .prefix = true};
    return {};
  }
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    ++served;
    entered = true;
    std::string body;
    Error err = ReadAll(r.Body(), body);
    w.Write(std::to_string(body.size()) + "|" + (r.Value("slot") ? "slot" : "none") + "|" +
            std::to_string(released.load()) + "|" + (err ? err->Error() : ""));
  }
  std::atomic<int> prepared{0}, served{0}, released{0};
  std::atomic<bool> entered{false};
};

TEST(Server, TheHeadStageRefusesBeforeTheBodyAndNamesTheReadAhead) {
  auto h = std::make_shared<Staged>();
  TestServer s(h);
  {
    // Refused at its head: no "100 Continue", the body is never read, the connection ends.
    RawConn c(s.server.Port());
    c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\nExpect: 100-continue\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_TRUE(c.ClosedWithin(5s));
    EXPECT_EQ(h->served.load(), 0);
  }
  {
    // A small refused body is dropped and the connection goes on.
    RawConn c(s.server.Port());
    c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.Read().result_int(), 403);
    EXPECT_EQ(c.Read().body(), "0|none|0|");  // no body, no head stage
  }
  // 3 MiB of a 4 MiB body: read ahead for /big (1 MiB of it in memory, the rest spooled), holding
  // no thread and no handler; a plain path gets its handler at once and streams.
  const std::string part(3 << 20, 'b');
  h->entered = false;
  RawConn big(s.server.Port());
  big.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(4 << 20) + "\r\n\r\n" + part);
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return s.server.HeldBytes() + s.server.SpooledBytes() >= part.size(); }, 10s))
      << s.server.HeldBytes() << " " << s.server.SpooledBytes();
  EXPECT_LT(s.server.HeldBytes(), size_t{2 << 20}) << s.server.HeldBytes();
  EXPECT_FALSE(h->entered.load());
  big.Send(std::string(1 << 20, 'c'));
  auto res = big.Read();
  EXPECT_EQ(res.body(), std::to_string(4 << 20) + "|slot|0|");
  EXPECT_EQ(res["X-Prepared"], "yes");
  EXPECT_EQ(h->released.load(), 1);  // the request's values end with it, before its answer is out
  h->entered = false;
  // The spool's own thread closes the file of /big.
  ASSERT_TRUE(base::testing::Eventually([&] { return s.server.SpooledBytes() == 0; }, 10s)) << s.server.SpooledBytes();

  RawConn plain(s.server.Port());
  plain.Send("POST /plain HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(4 << 20) + "\r\n\r\n" + part);
  ASSERT_TRUE(base::testing::Eventually([&] { return h->entered.load(); }, 10s));
  // What it holds is what its handler has read so far (charged until the request ends) and a read
  // buffer, never a read-ahead: nothing spooled.
  EXPECT_EQ(s.server.SpooledBytes(), 0u);
  EXPECT_LT(s.server.HeldBytes(), part.size() + (1 << 20)) << s.server.HeldBytes();
  plain.Send(std::string(1 << 20, 'c'));
  EXPECT_EQ(plain.Read().body(), std::to_string(4 << 20) + "|slot|1|");

  // A prefix of a longer body: its handler comes once the first MiB is in, and reads on from the
  // connection.
  h->entered = false;
  RawConn prefix(s.server.Port());
  prefix.Send("POST /prefix HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(4 << 20) + "\r\n\r\n" +
              part.substr(0, 512 << 10));
  ASSERT_TRUE(base::testing::Eventually([&] { return s.server.HeldBytes() >= size_t{512 << 10}; }, 10s))
      << s.server.HeldBytes();
  EXPECT_FALSE(h->entered.load());
  prefix.Send(part.substr(512 << 10));
  ASSERT_TRUE(base::testing::Eventually([&] { return h->entered.load(); }, 10s));
  prefix.Send(std::string(1 << 20, 'c'));
  EXPECT_EQ(prefix.Read().body(), std::to_string(4 << 20) + "|slot|2|");
}

// A chunked body tells no size: what has come of one its handler left unread is dropped once the
// handler is done, and when that ends it, the request behind it is served; one that has not all
// come ends the connection after the answer.
TEST(Server, AnUnreadChunkedBodyThatHasComeIsDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = true;
  struct Ignoring : Handler {
    std::function<void()> wait;
    BodyPlan Prepare(ResponseWriter& w, Request& r) override {
      if (r.url.path == "/refuse") {
        HttpError(w, "403 no", 403);
        return {};
      }
      return {.pre_read = 0};
    }
    void ServeHTTP(ResponseWriter& w, Request& r) override {
      if (r.url.path == "/ignore") {
        wait();
        w.Write("ignored");
        return;
      }
      std::string body;
      ReadAll(r.Body(), body);
      w.Write("next|" + body);
    }
  };
  auto h = std::make_shared<Ignoring>();
  h->wait = [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  TestServer s(h);
  const std::string next = "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string big(320 << 10, 'a');
  struct Case {
    std::string name, head, body;
    bool keep;
  };
  for (const auto& [name, head, body, keep] : std::vector<Case>{
           {"refused at its head", "POST /refuse", "5\r\na=b&c\r\n0\r\n\r\n", true},
           {"unread by its handler", "POST /ignore", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true},
           {"with trailers", "POST /refuse", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", true},
           {"HEAD", "HEAD /refuse", "1\r\nx\r\n0\r\n\r\n", true},
           {"past the discard bound", "POST /refuse", "50000\r\n" + big + "\r\n0\r\n\r\n", false},
           {"with its end to come", "POST /refuse", "3\r\nabc\r\n", false},
       }) {
    RawConn c(s.server.Port());
    c.Send(head + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body + (keep ? next : ""));
    auto res = c.Read(head.starts_with("HEAD"));
    EXPECT_EQ(res.result_int(), head.ends_with("/refuse") ? 403 : 200) << name;
    if (keep) {
      EXPECT_EQ(res[boost::beast::http::field::connection], "") << name;
      EXPECT_EQ(c.Read().body(), "next|") << name;
    } else {
      EXPECT_EQ(res[boost::beast::http::field::connection], "close") << name;
      EXPECT_TRUE(c.ClosedWithin(5s)) << name;
    }
  }
  // The rest came while the handler ran, after the loop had read the head: it waits in the socket.
  entered = go = false;
  RawConn c(s.server.Port());
  c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  c.Send("c\r\n0\r\n\r\n" + next);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  auto res = c.Read();
  EXPECT_EQ(res.body(), "ignored");
  EXPECT_EQ(res[boost::beast::http::field::connection], "");
  EXPECT_EQ(c.Read().body(), "next|");
}

// A head stage whose plan weighs each byte its handler reads (X-Weight) and reads ahead the
// server's bound (/whole: all of it; /prefix: its first MiB); the handler reads the whole body,
// then holds it until let go and answers what it read.
class Weighing : public Handler {
 public:
  BodyPlan Prepare(ResponseWriter&, Request& r) override {
    BodyPlan plan{.held_per_byte = static_cast<uint32_t>(std::stoul(r.header.Get("X-Weight")))};
    if (r.url.path == "/whole") plan.pre_read = BodyPlan::kWhole;
    if (r.url.path == "/prefix") plan.pre_read = 1 << 20, plan.prefix = true;
    return plan;
  }
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string body;
    Error err = ReadAll(r.Body(), body);
    holding = true;
    Eventually([&] { return release.load(); }, 30s);
    holding = false;
    w.Write(std::to_string(body.size()) + "|" + (err ? err->Error() : ""));
  }
  std::atomic<bool> holding{false}, release{false};
};

// What a handler reads is held at its plan's weight until the request ends, whether it was read
// ahead into memory or into the spool or comes from the connection as the handler reads; a read
// the budget has no room for at that weight fails, though the bytes alone would fit.
TEST(Server, AHandlersReadIsHeldAtItsPlansWeight) {
  constexpr size_t kMiB = 1 << 20;
  for (const auto& [path, size, weight, fits] : std::vector<std::tuple<std::string, size_t, int, bool>>{
           {"/memory", kMiB / 2, 4, true},
           {"/whole", 3 * kMiB, 4, true},
           {"/prefix", 3 * kMiB, 4, true},
           {"/memory", kMiB / 2, 1, true},
           {"/whole", 3 * kMiB, 1, true},
           {"/whole", 6 * kMiB, 1, true},
           {"/whole", 6 * kMiB, 4, false},
           {"/prefix", 6 * kMiB, 4, false},
       }) {
    SCOPED_TRACE(path + " " + std::to_string(size) + " x" + std::to_string(weight));
    auto h = std::make_shared<Weighing>();
    ServerOptions opts;
    opts.max_held_bytes = 16 * kMiB;  // of which 14 MiB for what handlers read
    TestServer s(h, opts);
    auto c = std::make_unique<RawConn>(s.server.Port());
    c->Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Weight: " + std::to_string(weight) +
           "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'a'));
    ASSERT_TRUE(Eventually([&] { return h->holding.load(); }, 10s));
    const size_t held = s.server.HeldBytes();
    if (fits) {
      EXPECT_GE(held, weight * size);
      EXPECT_LT(held, weight * size + kMiB / 2);
    } else {
      EXPECT_LT(held, opts.max_held_bytes);
    }
    h->release = true;
    const std::string answer = c->Read().body();
    if (fits) EXPECT_EQ(answer, std::to_string(size) + "|");
    else EXPECT_TRUE(answer.ends_with("|http: request body exceeds the server's memory budget")) << answer;
    c.reset();
    EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() == 0; }, 10s)) << s.server.HeldBytes();
  }
}

TEST(Server, TheRouterPassesTheHeadStageToTheRoutesHandler) {
  auto staged = std::make_shared<Staged>();
  auto mux = std::make_shared<ServeMux>();
  ASSERT_EQ(mux->Handle("/up/", StripPrefix("/up", staged)), nullptr);
  ASSERT_EQ(mux->Handle("/up/long/", MakeHandler([](ResponseWriter& w, Request&) { w.Write("longer pattern"); })), nullptr);
  TestServer s(mux);
  RawConn c(s.server.Port());
  c.Send("POST /up/big HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(c.Read().body(), "2|slot|0|");
  c.Send("POST /up/refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");  // through the prefix
  EXPECT_EQ(c.Read().result_int(), 403);
  c.Send("POST /up/long/x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(c.Read().body(), "longer pattern");
  c.Send("POST /up/../up/big HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");  // cleaned: redirected
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 301);
  EXPECT_EQ(res[boost::beast::http::field::location], "/up/big");
  EXPECT_EQ(staged->prepared.load(), 2);
  EXPECT_EQ(staged->served.load(), 1);
}

// A chunk-size line or trailers that never end: 400 and the connection closed, with no more held
// than their bound, whether the loop reads the body ahead or the handler reads it.
TEST(Server, ChunkFramingThatNeverEndsIsRefusedWithinItsBound) {
  ServerOptions opts;
  opts.max_header_bytes = 16 << 10;
  opts.buffered_body_bytes = 64 << 10;
  std::promise<std::string> streamed;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 std::string body;
                 Error err = ReadAll(r.Body(), body);
                 if (r.url.path == "/stream") return streamed.set_value(err ? err->Error() : "no error");
                 w.Write(body);
               }),
               opts);
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (auto [name, start, filler] : std::vector<std::tuple<std::string, std::string, char>>{
           {"size line", "", '1'},
           {"extension", "5;ext=", 'e'},
           {"trailer", "3\r\nabc\r\n0\r\nX-Trailer: ", 't'},
       }) {
    RawConn c(s.server.Port());
    c.Send(head + start);
    size_t peak = 0;
    std::string piece(4096, filler);
    for (int i = 0; i < 256; ++i) {  // 1 MiB, far past the bounds
      c.Send(piece);
      peak = std::max(peak, s.server.HeldBytes());
    }
    std::string all = c.ReadToClose();
    EXPECT_EQ(all.find("HTTP/1.1 400 Bad Request\r\n"), 0u) << name << ": " << all.substr(0, 200);
    EXPECT_LT(peak, size_t{256 << 10}) << name;
  }
  // The handler reads past the read-ahead, and then the framing breaks.
  RawConn c(s.server.Port());
  c.Send("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" + std::string(0x20000, 'a') +
         "\r\n" + std::string(64 << 10, '1'));
  auto f = streamed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "chunk-size line too long");
  EXPECT_EQ(c.Read().result_int(), 200);
  EXPECT_TRUE(c.ClosedWithin(5s));
}

// A chunk-size line and the trailers are bounded by their length (4 KiB, the header limit),
// however the bytes are split into reads: in one write as in small pieces, read ahead by the loop
// as by the handler.
TEST(Server, ChunkFramingIsBoundedByItsLengthHoweverItArrives) {
  ServerOptions ahead;
  ahead.max_header_bytes = 16 << 10;
  ServerOptions streamed = ahead;
  streamed.buffered_body_bytes = 0;
  auto handler = MakeHandler([](ResponseWriter& w, Request& r) {
    std::string body;
    if (Error err = ReadAll(r.Body(), body)) {
      w.WriteHeader(400);
      return static_cast<void>(w.Write(err->Error()));
    }
    w.Write(body);
  });
  TestServer loop_reads(handler, ahead), handler_reads(handler, streamed);
  // n bytes before the line's end; n bytes of trailers after the last-chunk line, their end included.
  auto line = [](size_t n) { return "5;" + std::string(n - 2, 'e') + "\r\nhello\r\n"; };
  auto trailers = [](size_t n) { return "5\r\nhello\r\n0\r\nX-T: " + std::string(n - 9, 't') + "\r\n\r\n"; };
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"a line at its bound", line(4096) + "0\r\n\r\n", "hello"},
      {"a line past it", line(65000) + "0\r\n\r\n", "chunk-size line too long"},
      {"a size after many zeros", std::string(5000, '0') + "5\r\nhello\r\n0\r\n\r\n", "chunk-size line too long"},
      {"a last-chunk line past its bound", "5\r\nhello\r\n0;" + std::string(5000, 'e') + "\r\n\r\n",
       "chunk-size line too long"},
      {"trailers at their bound", trailers(16 << 10), "hello"},
      {"trailers past it", trailers((16 << 10) + 1), "trailers too large"},
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (TestServer* s : {&loop_reads, &handler_reads}) {
    for (const Case& k : cases) {
      for (size_t piece : {size_t{0}, size_t{7}}) {
        RawConn c(s->server.Port());
        c.socket().set_option(boost::asio::ip::tcp::no_delay(true));
        const std::string all = head + k.body;
        if (piece == 0) {
          c.Send(all);
        } else {
          for (size_t at = 0; at < all.size(); at += piece) c.Send(all.substr(at, piece));
        }
        auto res = c.Read();
        const std::string where = k.name + (piece ? " in pieces" : " in one write") +
                                  (s == &loop_reads ? ", read ahead" : ", read by the handler");
        EXPECT_EQ(res.result_int(), k.want == "hello" ? 200 : 400) << where;
        EXPECT_TRUE(res.body().ends_with(k.want)) << where << ": " << res.body().substr(0, 100);
      }
    }
  }
}

// Bodies waiting for their rest hold no more memory than the budget lets them (the rest of them is
// spooled), while a cheap request and a small body are still served; every held body is served
// once its rest comes, and the memory and the spool come back. The handlers of the loops read
// their bodies at once, each holding all of its own: the budget has room for those of every loop,
// and the held bodies are several times the budget.
void OneBudgetBoundsWhatAllClientsHold(int loops) {
  ServerOptions opts;
  opts.io_threads = loops;
  opts.max_held_bytes = static_cast<uint64_t>(loops) * (4 << 20);
  std::atomic<int> entered{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 ++entered;
                 std::string body;
                 Error err = ReadAll(r.Body(), body);
                 w.Write(std::to_string(body.size()) + (err ? " " + err->Error() : ""));
               }),
               opts);
  const int clients = 12 * loops;
  constexpr size_t kBody = 1000000, kSent = 900000;
  std::vector<std::unique_ptr<RawConn>> held;
  size_t peak = 0;
  for (int i = 0; i < clients; ++i) {
    held.push_back(std::make_unique<RawConn>(s.server.Port()));
    int small = 64 << 10;  // the kernel's buffers hold the rest of what the server does not read
    setsockopt(held.back()->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  std::promise<void> go;
  std::shared_future<void> rest = go.get_future().share();
  std::vector<std::thread> senders;
  for (auto& c : held) {
    senders.emplace_back([&c = *c, rest] {
      c.Send("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
             std::string(kSent, 'h'));
      rest.wait();
      c.Send(std::string(kBody - kSent, 't'));
    });
  }
  // Until the server has taken all that was sent.
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        peak = std::max(peak, s.server.HeldBytes());
        return s.server.HeldBytes() + s.server.SpooledBytes() >= clients * kSent;
      },
      20s))
      << s.server.HeldBytes() << " " << s.server.SpooledBytes();
  EXPECT_LE(peak, opts.max_held_bytes);
  EXPECT_EQ(entered.load(), 0);
  EXPECT_LE(s.server.Workers(), 2u * loops);  // each loop's own thread, and at most a spare each
  RawConn cheap(s.server.Port());
  cheap.Send("GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(cheap.Read().body(), "0");
  cheap.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'l'));
  EXPECT_EQ(cheap.Read().body(), "20000");

  go.set_value();
  for (auto& c : held) EXPECT_EQ(c->Read().body(), std::to_string(kBody));
  for (auto& t : senders) t.join();
  held.clear();
  EXPECT_TRUE(base::testing::Eventually([&] { return s.server.HeldBytes() < size_t{256 << 10}; }, 10s))
      << s.server.HeldBytes();
  EXPECT_EQ(s.server.SpooledBytes(), 0u);
}

TEST(Server, OneBudgetBoundsWhatAllClientsHold) { WithFewAndManyLoops(OneBudgetBoundsWhatAllClientsHold); }

// A body past the read-ahead reaches a handler as it reads, never held ahead: what is held follows
// what the handler has read, which counts until its request ends; bytes queued for a client that
// does not read count as held.
TEST(Server, LargeBodiesStreamAndQueuedAnswersCount) {
  std::atomic<size_t> peak{0}, handler_got{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/answer") {
      // More than the sockets' buffers and the queue take.
      std::string piece(64 << 10, 'a');
      for (int i = 0; i < 256; ++i) w.Write(piece);
      return;
    }
    char buf[65536];
    size_t got = 0;
    for (;;) {
      auto [n, err] = r.Body().Read(buf);
      got += n;
      handler_got = got;
      if (err) break;
    }
    w.Write(std::to_string(got));
  }));
  RawConn c(s.server.Port());
  constexpr size_t kBody = 50 << 20;
  std::thread sender([&] {
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
    std::string piece(1 << 20, 'p');
    for (size_t i = 0; i < kBody / piece.size(); ++i) {
      c.Send(piece);
      peak = std::max(peak.load(), s.server.HeldBytes());
      // Half of the body is out: its handler has begun to read it.
      if (i == kBody / piece.size() / 2) {
        EXPECT_TRUE(base::testing::Eventually([&] { return handler_got > 0; }, 10s));
      }
    }
  });
  sender.join();
  EXPECT_EQ(c.Read().body(), std::to_string(kBody));
  EXPECT_LT(peak.load(), kBody + (4 << 20));
  EXPECT_TRUE(base::testing::Eventually([&] { return s.server.HeldBytes() < size_t{256 << 10}; }, 10s))
      << s.server.HeldBytes();

  RawConn deaf(s.server.Port());
  deaf.Send("GET /answer HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(base::testing::Eventually([&] { return s.server.HeldBytes() >= size_t{256 << 10}; }, 10s))
      << s.server.HeldBytes();
  EXPECT_EQ(deaf.Read().body().size(), size_t{16 << 20});
  EXPECT_TRUE(base::testing::Eventually([&] { return s.server.HeldBytes() < size_t{256 << 10}; }, 10s))
      << s.server.HeldBytes();
}


// Whether the server has not closed the connection: nothing to read yet, and no end.
bool StillOpen(const Dialed& d) {
  char b;
  ssize_t n = ::recv(d.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Connections that declare bodies and send only their heads hold only their heads: a new
// connection's request is answered while every one of them is still open, and once all have
// ended the server holds nothing.
TEST(Server, DeclaredBodiesThatNeverComeHoldOnlyTheirHeads) {
  RaiseFileLimit();
  ServerOptions opts;
  opts.read_timeout = 120s;  // far past this test's waits: no attacker is cut by it
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) { w.Write("v1"); }), opts);
  std::vector<std::unique_ptr<Dialed>> silent;
  for (auto [count, declared] : {std::pair{240, 1048576}, std::pair{600, 65536}}) {
    for (int i = 0; i < count; ++i) {
      silent.push_back(std::make_unique<Dialed>(s.server.Port()));
      ASSERT_TRUE(silent.back()->ok);
      ASSERT_TRUE(silent.back()->Send("POST /api/version HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                      std::to_string(declared) + "\r\n\r\n"));
    }
  }
  ASSERT_TRUE(Eventually([&] { return s.server.Connections() == silent.size(); }, 10s)) << s.server.Connections();
  Dialed cheap(s.server.Port());
  ASSERT_TRUE(cheap.Send("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(cheap.ReadBody(), "v1");
  // A head, its parsed fields and a small read buffer each.
  EXPECT_LT(s.server.HeldBytes(), silent.size() * 4096) << s.server.HeldBytes();
  size_t open = 0;
  for (const auto& d : silent) open += StillOpen(*d);
  EXPECT_EQ(open, silent.size());
  silent.clear();
  EXPECT_TRUE(Eventually([&] { return s.server.Connections() == 1; }, 10s)) << s.server.Connections();
  cheap.Send("GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(cheap.ReadBody(), "v1");
  EXPECT_TRUE(Eventually([&] { return s.server.Connections() == 0 && s.server.HeldBytes() == 0; }, 10s))
      << s.server.Connections() << " " << s.server.HeldBytes();
}

// With the memory for bodies spent by bodies that wait for their end, a body read ahead goes on
// into the spool and its handler reads it whole and right; once the spool is full, a new body is
// refused before its handler runs.
TEST(Server, ABodyBeyondTheMemoryLeftGoesToTheSpool) {
  const std::string dir = std::filesystem::temp_directory_path() / ("spool-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A file a crashed run left behind, and one that is not the spool's.
  std::ofstream(dir + "/http-body-AbC123") << "stale";
  std::ofstream(dir + "/http-body-AbC123.chunk_1_of_1") << "kept";
  ServerOptions opts;
  opts.max_held_bytes = 4 << 20;
  opts.spool_dir = dir;
  std::atomic<size_t> spooled{0};
  std::atomic<int> served{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 ++served;
                 spooled = s.server.SpooledBytes();
                 std::string body;
                 Error err = ReadAll(r.Body(), body);
                 if (err) {
                   w.Write(err->Error());
                   return;
                 }
                 std::string want;
                 for (size_t i = 0; want.size() < body.size(); ++i) want += std::to_string(i) + ",";
                 want.resize(body.size());
                 w.Write(std::to_string(body.size()) + (body == want ? " right" : " wrong"));
               }),
               opts);
  EXPECT_FALSE(std::filesystem::exists(dir + "/http-body-AbC123"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/http-body-AbC123.chunk_1_of_1"));
  constexpr size_t kBody = 1000000, kSent = 900000;
  std::vector<std::unique_ptr<Dialed>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Dialed>(s.server.Port()));
    held.back()->Send("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                      std::string(kSent, 'h'));
  }
  ASSERT_TRUE(Eventually([&] { return s.server.HeldBytes() + s.server.SpooledBytes() >= 3 * kSent; }, 10s))
      << s.server.HeldBytes() << " " << s.server.SpooledBytes();
  EXPECT_LE(s.server.HeldBytes(), opts.max_held_bytes);
  std::string body;
  for (size_t i = 0; body.size() < kBody; ++i) body += std::to_string(i) + ",";
  body.resize(kBody);
  Dialed c(s.server.Port());
  c.Send("POST /spooled HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body);
  EXPECT_EQ(c.ReadBody(), std::to_string(kBody) + " right");
  EXPECT_GE(spooled.load(), kBody);
  EXPECT_EQ(served.load(), 1);
  for (auto& h : held) h->Send(std::string(kBody - kSent, 'h'));
  for (auto& h : held) EXPECT_EQ(h->ReadBody(), std::to_string(kBody) + " wrong");
  held.clear();
  EXPECT_TRUE(Eventually([&] { return s.server.SpooledBytes() == 0; }, 10s)) << s.server.SpooledBytes();
  // Spool files have no name while in use.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  // A spool with no room for what memory cannot take: refused before the handler runs.
  opts.max_held_bytes = 1 << 20;
  opts.max_spool_bytes = 500000;
  TestServer small(MakeHandler([&](ResponseWriter& w, Request&) {
                     ++served;
                     w.Write("served");
                   }),
                   opts);
  Dialed refused(small.server.Port());
  refused.Send("POST /spooled HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body);
  std::string answer;
  char b[512];
  for (ssize_t n; (n = ::recv(refused.fd, b, sizeof b, 0)) > 0;) answer.append(b, static_cast<size_t>(n));
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << answer;
  EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\n503 Service Unavailable: http: body spool full"), std::string::npos) << answer;
  EXPECT_EQ(served.load(), 4);
  std::filesystem::remove_all(dir);
}

// A spool folder that cannot take a file stops Listen, naming it. One that fails later refuses a
// body like a full one, but the client is not told the folder, which the log names.
TEST(Server, ASpoolThatFailsIsRefusedWithoutNamingItsFolder) {
  const std::string dir = std::filesystem::temp_directory_path() / ("failing-spool-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::ofstream(dir) << "x";
  ServerOptions opts;
  opts.max_held_bytes = 1 << 20;  // a body of 1 MB goes on into the spool
  opts.spool_dir = dir + "/spool";
  std::mutex mu;
  std::vector<std::string> logged;
  opts.log = [&](const std::string& line) {
    std::lock_guard lock(mu);
    logged.push_back(line);
  };
  {
    Server unready(MakeHandler([](ResponseWriter&, Request&) {}), opts);
    Error err = unready.Listen("127.0.0.1:0");
    EXPECT_EQ(err ? err->Error() : "", "spool folder " + dir + "/spool: mkdir " + dir + "/spool: not a directory");
  }
  std::filesystem::remove(dir);
  std::atomic<int> served{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
                 ++served;
                 w.Write("served");
               }),
               opts);
  std::filesystem::remove_all(dir);
  std::ofstream(dir) << "x";
  Dialed refused(s.server.Port());
  refused.Send("POST /spooled HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 'b'));
  std::string answer;
  char b[512];
  for (ssize_t n; (n = ::recv(refused.fd, b, sizeof b, 0)) > 0;) answer.append(b, static_cast<size_t>(n));
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << answer;
  EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "503 Service Unavailable: http: body spool failed") << answer;
  EXPECT_EQ(answer.find(dir), std::string::npos) << answer;
  EXPECT_EQ(served.load(), 0);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(logged, std::vector<std::string>{"http: spool folder " + dir + "/spool: create a file: not a directory"});
  }
  std::filesystem::remove(dir);
}

// The files of a parsed form beyond its memory go to the spool folder, without a name, and count
// against its bound while the request lasts.
TEST(Server, FormFilesGoToTheSpoolUnnamed) {
  const std::string dir = std::filesystem::temp_directory_path() / ("form-spool-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ServerOptions opts;
  opts.spool_dir = dir;
  MultipartWriter mw("b0und");
  mw.WriteField("name", "n");
  mw.WriteFile("file", "big.bin", std::string(300000, 'f'));
  const std::string body = mw.Finish();
  std::atomic<size_t> open{0}, named{0}, spooled{0};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (Error e = r.ParseMultipartForm(8192)) return HttpError(w, e->Error(), 400);
                 open = testing::FilesOpenIn(dir);
                 named = static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
                 spooled = s.server.SpooledBytes();
                 Error err;
                 std::string content;
                 if (Error e = r.FormFile("file", err)->ReadAll(content)) return HttpError(w, e->Error(), 500);
                 w.Write(std::to_string(content.size()));
               }),
               opts);
  Dialed c(s.server.Port());
  c.Send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: " + mw.FormDataContentType() +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(c.ReadBody(), "300000");
  EXPECT_EQ(open.load(), 1u);
  EXPECT_EQ(named.load(), 0u);
  EXPECT_EQ(spooled.load(), 300000u);
  EXPECT_TRUE(Eventually([&] { return testing::FilesOpenIn(dir) == 0 && s.server.SpooledBytes() == 0; }, 10s));
  std::filesystem::remove_all(dir);
}

// Every file of a form beyond its memory goes to one spool file, each at its own offset: a form of
// many tiny files holds one descriptor and the bytes they hold, and each reads back as it came,
// with readers of several open at once.
TEST(Server, AFormsFilesBeyondMemoryShareOneSpoolFile) {
  const std::string dir = std::filesystem::temp_directory_path() / ("form-spool1-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ServerOptions opts;
  opts.spool_dir = dir;
  MultipartWriter mw("b0und");
  std::vector<std::string> contents;
  contents.push_back(std::string(8192, 'm'));  // takes the memory allowance
  for (int i = 0; i < 600; ++i) {
    std::string c;
    const size_t n = i == 300 ? 70000 : 1 + i % 5;  // one spans several reads
    for (size_t k = 0; k < n; ++k) c.push_back(static_cast<char>('a' + (i * 7 + k) % 26));
    contents.push_back(std::move(c));
  }
  int64_t beyond = 0;
  for (size_t i = 0; i < contents.size(); ++i) {
    mw.WriteFile("f", "p" + std::to_string(i), contents[i]);
    if (i > 0) beyond += static_cast<int64_t>(contents[i].size());
  }
  const std::string body = mw.Finish();
  std::atomic<size_t> open{0}, spooled{0};
  std::string wrong;  // the parts that did not read back as sent
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (Error e = r.ParseMultipartForm(8192)) return HttpError(w, e->Error(), 400);
                 open = testing::FilesOpenIn(dir);
                 spooled = s.server.SpooledBytes();
                 const auto& parts = r.multipart_form->file["f"];
                 if (parts.size() != contents.size()) return HttpError(w, std::to_string(parts.size()), 500);
                 std::vector<std::unique_ptr<Reader>> readers;
                 for (const auto& p : parts) {
                   Error err;
                   readers.push_back(p->Open(err));
                 }
                 std::vector<std::string> got(parts.size());
                 for (bool more = true; more;) {  // a few bytes of each in turn, last part first
                   more = false;
                   for (size_t i = parts.size(); i-- > 0;) {
                     char b[3];
                     ReadResult res = readers[i]->Read(b);
                     got[i].append(b, res.n);
                     if (!res.err) more = true;
                     else if (!IsEOF(res.err)) got[i] += "<" + res.err->Error() + ">";
                   }
                 }
                 for (size_t i = 0; i < parts.size(); ++i) {
                   if (got[i] != contents[i] || parts[i]->size != static_cast<int64_t>(contents[i].size()) ||
                       parts[i]->filename != "p" + std::to_string(i) || parts[i]->InMemory() != (i == 0))
                     wrong += " " + std::to_string(i);
                 }
                 w.Write("done");
               }),
               opts);
  Dialed c(s.server.Port());
  c.Send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: " + mw.FormDataContentType() +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(c.ReadBody(), "done");
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(open.load(), 1u);
  EXPECT_EQ(spooled.load(), static_cast<size_t>(beyond));
  EXPECT_TRUE(Eventually([&] { return testing::FilesOpenIn(dir) == 0 && s.server.SpooledBytes() == 0; }, 10s));
  std::filesystem::remove_all(dir);
}

// A caller that hangs up while its body is read ahead takes the body with it: the memory and the
// spool it held are free before its handler runs, and the handler's first read fails at once
// rather than reading through bytes for an answer nobody takes.
TEST(Server, ABodyWhoseCallerHasGoneIsDroppedBeforeItsHandlerReadsIt) {
  ServerOptions opts;
  opts.max_held_bytes = 4 << 20;  // one body stays in memory, the rest is spooled
  opts.io_threads = 2;
  constexpr int kClients = 4;
  constexpr size_t kBody = 1000000, kSent = 900000;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered{0};
  std::mutex mu;
  std::vector<std::pair<size_t, std::string>> reads;  // what each handler read, and why it stopped
  TestServer s(MakeHandler([&](ResponseWriter&, Request& r) {
                 ++entered;
                 opened.wait();
                 std::string body;
                 Error err = ReadAll(r.Body(), body);
                 std::lock_guard lock(mu);
                 reads.emplace_back(body.size(), err ? err->Error() : "");
               }),
               opts);
  std::vector<std::unique_ptr<Dialed>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Dialed>(s.server.Port()));
    clients.back()->Send("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                         "\r\n\r\n" + std::string(kSent, 'h'));
  }
  ASSERT_TRUE(Eventually([&] { return s.server.HeldBytes() + s.server.SpooledBytes() >= kClients * kSent; }, 10s))
      << s.server.HeldBytes() << " " << s.server.SpooledBytes();
  EXPECT_GT(s.server.SpooledBytes(), 0u);
  EXPECT_GE(s.server.HeldBytes(), kSent);
  for (int i = 0; i < kClients; ++i) {
    if (i % 2) {  // a reset rather than an orderly close
      linger l{1, 0};
      setsockopt(clients[i]->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  clients.clear();
  ASSERT_TRUE(Eventually([&] { return entered.load() == kClients; }, 10s)) << entered.load();
  // Only heads are held while the handlers wait.
  EXPECT_TRUE(Eventually([&] { return s.server.SpooledBytes() == 0; }, 10s)) << s.server.SpooledBytes();
  EXPECT_LT(s.server.HeldBytes(), 65536u);
  open.set_value();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return reads.size() == kClients;
  }, 10s));
  for (const auto& [n, why] : reads) {
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(why.empty());
  }
  EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() == 0; }, 10s)) << s.server.HeldBytes();
}

// Body bytes handlers have read count as held until their requests end: handlers that all read a
// large body at once hold no more than the budget, and a read past it fails with its own error.
TEST(Server, HandlersReadingBodiesAtOnceHoldNoMoreThanTheBudget) {
  ServerOptions opts;
  opts.max_held_bytes = 8 << 20;
  opts.io_threads = 2;
  constexpr int kClients = 100;
  constexpr size_t kBody = 300000;
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 std::string body;
                 Error err = ReadAll(r.Body(), body);
                 std::unique_lock lock(mu);
                 ++finished;
                 cv.notify_all();
                 // Every handler keeps what it read until all have read.
                 cv.wait_for(lock, 20s, [&] { return finished == kClients; });
                 lock.unlock();
                 w.Write(err ? err->Error() : std::to_string(body.size()));
               }),
               opts);
  std::vector<std::unique_ptr<Dialed>> clients;
  const std::string request = "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                              "\r\n\r\n" + std::string(kBody, 'f');
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Dialed>(s.server.Port()));
  for (auto& c : clients) senders.emplace_back([&c = *c, &request] { c.Send(request); });
  for (auto& t : senders) t.join();
  size_t peak = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    peak = std::max(peak, s.server.HeldBytes());
    {
      std::lock_guard lock(mu);
      if (finished == kClients) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  int whole = 0, refused = 0;
  for (auto& c : clients) {
    const std::string got = c->ReadBody();
    if (got == std::to_string(kBody)) ++whole;
    else if (got == "http: request body exceeds the server's memory budget") ++refused;
    else ADD_FAILURE() << got;
  }
  EXPECT_LE(whole * kBody, opts.max_held_bytes) << whole;
  EXPECT_GT(whole, 0);
  EXPECT_EQ(whole + refused, kClients);
  EXPECT_LE(peak, opts.max_held_bytes);
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() == 0; }, 10s)) << s.server.HeldBytes();
}

// A read the budget refuses leaves the body's framing whole: once the handler that answered
// first is done, the rest of the body is dropped when it is small enough and the request behind
// it is served; beyond that the connection ends after the answer.
TEST(Server, ARefusedReadDropsTheRestAndServesTheRequestBehindIt) {
  ServerOptions opts;
  opts.max_held_bytes = 64 << 10;
  opts.buffered_body_bytes = 0;  // the handler reads the body itself
  std::mutex mu;
  std::string read_err;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (r.url.path == "/next") {
                   w.Write("next");
                   return;
                 }
                 w.Write("early");
                 w.Flush();
                 std::string body;
                 Error err = ReadAll(r.Body(), body);
                 std::lock_guard lock(mu);
                 read_err = testing::Text(err);
               }),
               opts);
  for (auto [body, served] : std::vector<std::pair<size_t, bool>>{{200 << 10, true}, {2 << 20, false}}) {
    RawConn c(s.server.Port());
    c.Send("POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" +
           std::string(body, 'b') + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = c.Read();
    EXPECT_EQ(first.body(), "early") << body;
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(read_err, "http: request body exceeds the server's memory budget") << body;
    }
    if (served) {
      EXPECT_EQ(c.Read().body(), "next") << body;
    } else {
      EXPECT_TRUE(c.ClosedWithin(5s)) << body;
    }
  }
  EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() == 0; }, 10s)) << s.server.HeldBytes();
}

// A body the server takes whole in memory, and so not in the spool.
constexpr size_t kSmallBodyBound = 64 << 10;

// Sends what the socket takes now, never waiting, and returns what it did not take: a holder the
// server does not read must not hold up the test.
std::string_view SendWhatGoes(const Dialed& d, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(d.fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return b;
}
// Whether the server's end of the connection has read all that was sent on it: nothing waits
// unsent or unacknowledged in ours, nor unread in its (found by its ports in /proc/net/tcp).
bool AllRead(const Dialed& d) {
  int unsent = 0;
  if (::ioctl(d.fd, SIOCOUTQ, &unsent) != 0 || unsent > 0) return false;
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self;
  if (::getsockname(d.fd, reinterpret_cast<sockaddr*>(&self), &n) != 0) return false;
  n = sizeof peer;
  if (::getpeername(d.fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return false;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    unsigned local = 0, remote = 0, state = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %x %x:%x", &local, &remote, &state, &tx, &rx) == 5 &&
        local == ntohs(peer.sin_port) && remote == ntohs(self.sin_port))
      return rx == 0;
  }
  return false;
}
// Whether an answer (or the end) has come on the connection.
bool Answered(const Dialed& d) {
  pollfd p{d.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}
std::string Form(size_t declared, size_t sent) {
  return "POST /held HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(declared) + "\r\n\r\n" + std::string(sent, 'h');
}
std::shared_ptr<Handler> BodySize() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    std::string body;
    Error err = ReadAll(r.Body(), body);
    w.Write(std::to_string(body.size()) + (err ? " " + err->Error() : ""));
  });
}
// A newcomer's small login, in one write with its head and in two: both served.
void SmallLoginsAreServed(uint16_t port) {
  const std::string head = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 30\r\n\r\n";
  const std::string body = "user=someone&passwd=0123456789";
  Dialed one(port);
  ASSERT_TRUE(one.Send(head + body));
  EXPECT_EQ(one.ReadBody(), "30");
  Dialed two(port);
  ASSERT_TRUE(two.Send(head));
  std::this_thread::sleep_for(20ms);  // the head alone first, most often
  ASSERT_TRUE(two.Send(body));
  EXPECT_EQ(two.ReadBody(), "30");
}

// Bodies held unfinished fill the spool (large ones, then falling sizes until one is refused) and
// the memory (small ones): a newcomer's small form body, with its head or in a second write, is
// still read and served, the largest holders giving way. Once all leave, nothing is held.
TEST(Server, ASmallBodyIsServedWhenHeldBodiesFillMemoryAndTheSpool) {
  RaiseFileLimit();
  const std::string dir = std::filesystem::temp_directory_path() / ("spool-full-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ServerOptions opts;
  opts.io_threads = 2;
  opts.read_timeout = 120s;  // far past this test's waits
  opts.max_held_bytes = 4 << 20;
  opts.max_spool_bytes = 3 << 20;
  opts.spool_dir = dir;
  TestServer s(BodySize(), opts);
  std::vector<std::unique_ptr<Dialed>> held;
  int refused = 0;
  // One holder, last byte unsent, once the server has read what it sent or refused it.
  auto hold = [&](size_t declared, bool chunked) {
    held.push_back(std::make_unique<Dialed>(s.server.Port()));
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", declared);
    const std::string all = chunked ? "POST /held HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                          std::string(size) + std::string(declared - 1, 'h')
                                    : Form(declared, declared - 1);
    // Read, not counted: what the others hold changes as this one comes (the memory of one moved
    // into the spool gives back its slack), and a large body may outgrow what the socket takes at
    // once, the rest going as it is read.
    std::string_view rest = all;
    EXPECT_TRUE(Eventually([&] {
      rest = SendWhatGoes(*held.back(), rest);
      return Answered(*held.back()) || (rest.empty() && AllRead(*held.back()));
    }, 10s)) << declared << ": " << rest.size() << " unsent, held " << s.server.HeldBytes() << ", spooled "
             << s.server.SpooledBytes();
    if (Answered(*held.back())) ++refused;
  };
  for (int i = 0; i < 6; ++i) hold(1000000, false);
  // Chunked, so that none is small, however short.
  for (size_t size = 500000; size >= 100; size /= 2) hold(size, true);
  EXPECT_GT(refused, 0);
  EXPECT_GT(s.server.SpooledBytes(), opts.max_spool_bytes - kSmallBodyBound);
  // Small bodies fill the memory.
  for (int i = 0; i < 80; ++i) {
    held.push_back(std::make_unique<Dialed>(s.server.Port()));
    SendWhatGoes(*held.back(), Form(60000, 59999));
  }
  EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() >= opts.max_held_bytes - 65536; }, 10s))
      << s.server.HeldBytes();
  SmallLoginsAreServed(s.server.Port());
  EXPECT_LE(s.server.SpooledBytes(), opts.max_spool_bytes);
  held.clear();
  EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() == 0 && s.server.SpooledBytes() == 0; }, 10s))
      << s.server.HeldBytes() << " " << s.server.SpooledBytes();
  std::filesystem::remove_all(dir);
}

// A holder shed while its handler holds on to the body it read, its context unwatched, keeps its
// charge until the handler returns: holders filling the memory after it, and then a newcomer's
// small login, still find the largest of the others giving way.
TEST(Server, AShedHolderThatDoesNotLetGoStopsNoFurtherShedding) {
  RaiseFileLimit();
  ServerOptions opts;
  opts.io_threads = 2;
  opts.read_timeout = 120s;
  opts.max_held_bytes = 4 << 20;
  Gate gate;
  auto sizes = BodySize();
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.request_uri != "/stuck") return sizes->ServeHTTP(w, r);
    std::string body;
    ReadAll(r.Body(), body);
    gate.entered.set_value();
    gate.opened.wait();
    w.Write(std::to_string(body.size()));
  }), opts);
  std::shared_ptr<void> release(nullptr, [&](void*) { gate.open.set_value(); });  // a failed check too
  Dialed stuck(s.server.Port());
  ASSERT_TRUE(stuck.Send("POST /stuck HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 's')));
  ASSERT_EQ(gate.entered.get_future().wait_for(10s), std::future_status::ready);
  std::vector<std::unique_ptr<Dialed>> held;
  for (int i = 0; i < 80; ++i) {
    held.push_back(std::make_unique<Dialed>(s.server.Port()));
    SendWhatGoes(*held.back(), Form(60000, 59999));
  }
  EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() >= opts.max_held_bytes - 65536; }, 10s))
      << s.server.HeldBytes();
  SmallLoginsAreServed(s.server.Port());
  release.reset();
  held.clear();
  EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() == 0; }, 10s)) << s.server.HeldBytes();
}

// Handlers that hold on to the bodies they read, their contexts unwatched, fill the budget to its
// last small room: shedding them frees nothing. A newcomer's head that finds no room still ends at
// its time-out, and a small request sent whole by a client that then half-closed waits for
// the room and is answered.
TEST(Server, ConnectionsWaitingForRoomKeepTheirDeadlineAndAWholeRequestIsAnswered) {
  RaiseFileLimit();
  ServerOptions opts;
  opts.io_threads = 2;
  opts.idle_timeout = 500ms;  // what a head has to come in
  opts.read_timeout = 120s;
  opts.max_held_bytes = 1 << 20;
  std::atomic<int> inside{0};
  Gate gate;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    std::string body;
    ReadAll(r.Body(), body);
    if (r.request_uri == "/stuck") {
      ++inside;
      gate.opened.wait();
    }
    w.Write(std::to_string(body.size()));
  }), opts);
  std::shared_ptr<void> release(nullptr, [&](void*) { gate.open.set_value(); });  // a failed check too
  // One large body, then two small ones, within 64 KiB of the budget.
  std::vector<std::unique_ptr<Dialed>> stuck;
  for (size_t size : {opts.max_held_bytes - 170000, size_t{60000}, size_t{60000}}) {
    stuck.push_back(std::make_unique<Dialed>(s.server.Port()));
    ASSERT_TRUE(stuck.back()->Send("POST /stuck HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                                   "\r\n\r\n" + std::string(size, 's')));
    ASSERT_TRUE(Eventually([&] { return inside.load() == static_cast<int>(stuck.size()); }, 10s));
  }
  ASSERT_GT(s.server.HeldBytes() + 65536, opts.max_held_bytes) << s.server.HeldBytes();
  // A head of many short lines, within 8 KiB: what holding it parsed costs is past the room left.
  std::string head = "GET /late HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < 8000) head += "a:\r\n";
  Dialed late(s.server.Port());
  ASSERT_TRUE(late.Send(head + "\r\n"));
  char c;
  const ssize_t n = ::recv(late.fd, &c, 1, 0);
  // Ended, unanswered, and gone from the server, not waiting there for room still.
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  EXPECT_TRUE(Eventually([&] { return s.server.Connections() == stuck.size(); }, 10s)) << s.server.Connections();
  Dialed whole(s.server.Port());
  ASSERT_TRUE(whole.Send(Form(60000, 60000)));
  ::shutdown(whole.fd, SHUT_WR);
  std::this_thread::sleep_for(100ms);  // it would be dropped at once, most often
  EXPECT_FALSE(Answered(whole));
  release.reset();
  EXPECT_EQ(whole.ReadBody(), "60000");
}

// The parser takes a head line by line as it comes: a head of many lines arriving in pieces is
// charged for its parsed lines as they are taken, not only for what waits in the buffer, and all
// is given back when its connection ends.
TEST(Server, AHeadArrivingInPiecesIsChargedForWhatItsParserHolds) {
  ServerOptions opts;
  opts.io_threads = 2;
  TestServer s(BodySize(), opts);
  std::string lines;
  while (lines.size() < 100000) lines += "a:\r\n";
  {
    Dialed d(s.server.Port());
    ASSERT_TRUE(d.Send("GET /many HTTP/1.1\r\nHost: x\r\n"));
    for (size_t at = 0; at < lines.size(); at += 4000) {
      ASSERT_TRUE(d.Send(std::string_view(lines).substr(at, 4000)));
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() >= 2 * lines.size(); }, 10s)) << s.server.HeldBytes();
  }
  EXPECT_TRUE(Eventually([&] { return s.server.Connections() == 0 && s.server.HeldBytes() == 0; }, 10s))
      << s.server.Connections() << " " << s.server.HeldBytes();
}

// Complete heads of 200 KB whose declared bodies never come, and chunked bodies whose trailers
// never end, past the budget: a new connection's request and a small login are served, and once
// they leave nothing is held.
TEST(Server, LargeHeadsAndTrailersHeldPastTheBudgetLeaveRoomForANewcomer) {
  RaiseFileLimit();
  ServerOptions opts;
  opts.io_threads = 2;
  opts.read_timeout = 120s;
  opts.max_held_bytes = 8 << 20;
  TestServer s(BodySize(), opts);
  std::vector<std::unique_ptr<Dialed>> held;
  const std::string pad(200000, 'p');
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<Dialed>(s.server.Port()));
    SendWhatGoes(*held.back(), "POST /held HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\nContent-Length: 100\r\n\r\n");
    held.push_back(std::make_unique<Dialed>(s.server.Port()));
    SendWhatGoes(*held.back(), "POST /held HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " + pad);
  }
  EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() >= opts.max_held_bytes / 2; }, 10s)) << s.server.HeldBytes();
  Dialed cheap(s.server.Port());
  ASSERT_TRUE(cheap.Send("GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(cheap.ReadBody(), "0");
  SmallLoginsAreServed(s.server.Port());
  EXPECT_LE(s.server.HeldBytes(), opts.max_held_bytes);
  held.clear();
  EXPECT_TRUE(Eventually([&] { return s.server.Connections() == 1 && s.server.HeldBytes() < 8192; }, 10s))
      << s.server.Connections() << " " << s.server.HeldBytes();
}

// Chunked bodies whose trailers of many fields have ended, held while their handlers wait: the
// parsed trailers are charged for as long as they are held, so past the budget's worth of them
// the rest are refused rather than held over it; once all leave, nothing is held.
TEST(Server, FinishedTrailersAreChargedWhileTheirRequestsRun) {
  RaiseFileLimit();
  ServerOptions opts;
  opts.io_threads = 2;
  opts.read_timeout = 120s;
  opts.max_held_bytes = 8 << 20;
  std::atomic<int> inside{0};
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    std::string body;
    Error err = ReadAll(r.Body(), body);
    ++inside;
    opened.wait();
    w.Write(body + (err ? " " + err->Error() : ""));
  }), opts);
  std::shared_ptr<void> release(nullptr, [&](void*) { open.set_value(); });  // a failed check too
  std::string trailers;
  for (int i = 0; i < 4000; ++i) trailers += "a" + std::to_string(i) + ":\r\n";
  constexpr int kClients = 30;  // 120,000 parsed fields: far more than the budget holds
  std::vector<std::unique_ptr<Dialed>> clients;
  std::vector<bool> served;
  int refused = 0;
  for (int i = 0; i < kClients; ++i) {
    const int before = inside.load();
    clients.push_back(std::make_unique<Dialed>(s.server.Port()));
    served.push_back(false);
    ASSERT_TRUE(clients.back()->Send("POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
                                     trailers + "\r\n"));
    ASSERT_TRUE(Eventually([&] { return inside.load() > before || Answered(*clients.back()); }, 10s)) << i;
    if (inside.load() > before) {
      served.back() = true;
      continue;
    }
    char status[12];
    ASSERT_EQ(::recv(clients.back()->fd, status, sizeof status, MSG_WAITALL), ssize_t{sizeof status});
    EXPECT_EQ(std::string_view(status, sizeof status), "HTTP/1.1 503");
    ++refused;
  }
  const size_t running = static_cast<size_t>(inside.load());
  EXPECT_EQ(running + refused, size_t{kClients});
  EXPECT_GT(refused, 0);
  EXPECT_GE(s.server.HeldBytes(), running * 2 * trailers.size());
  EXPECT_LE(s.server.HeldBytes(), opts.max_held_bytes);
  release.reset();
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!served[i]) continue;
    EXPECT_EQ(clients[i]->ReadBody(), "hello") << i;
  }
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return s.server.Connections() == 0 && s.server.HeldBytes() == 0; }, 10s))
      << s.server.Connections() << " " << s.server.HeldBytes();
}

// Connections refused (a body past the bound) linger, dropping what their clients still send:
// past the budget's worth of them, every one still lingering, a new connection is served.
TEST(Server, LingeringConnectionsHoldNothing) {
  RaiseFileLimit();
  ServerOptions opts;
  opts.io_threads = 2;
  opts.max_held_bytes = 256 << 10;
  opts.max_body_bytes = 1000;
  TestServer s(BodySize(), opts);
  constexpr int kLingering = 40;  // at 16 KiB each, more than the budget
  std::vector<std::unique_ptr<Dialed>> lingering;
  const std::string rest(8192, 'r');
  for (int i = 0; i < kLingering; ++i) {
    lingering.push_back(std::make_unique<Dialed>(s.server.Port()));
    ASSERT_TRUE(lingering.back()->Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + rest));
    EXPECT_EQ(lingering.back()->ReadBody().substr(0, 3), "413") << i;
    SendWhatGoes(*lingering.back(), rest);
  }
  Dialed fresh(s.server.Port());
  ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(fresh.ReadBody(), "0");
  EXPECT_EQ(s.server.Connections(), size_t{kLingering + 1});  // all of them linger still
}

// An answer its client does not read is queued in one growth per write, the one the budget
// admitted: a chunked piece larger than the queue filled it exactly, and its last two bytes then
// doubled it unasked.
TEST(Server, AnUnreadAnswerHoldsNoMoreThanTheBudgetAdmitted) {
  ServerOptions opts;
  opts.io_threads = 1;
  opts.max_held_bytes = 900 << 10;
  opts.send_buffer = 16384;
  opts.write_timeout = 1s;
  const std::string piece(250 << 10, 'a');
  std::atomic<int> written{-1};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request&) {
                 int n = 0;
                 while (n < 4 && !w.Write(piece)) ++n;
                 written = n;
               }),
               opts);
  Dialed deaf(s.server.Port(), 4096);
  ASSERT_TRUE(deaf.Send("GET /answer HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return written >= 0; }, 10s));
  EXPECT_LE(s.server.HeldBytes(), opts.max_held_bytes);
  EXPECT_LT(written.load(), 4);  // the queue's bound or the budget stops the handler
}


// budget and spool. Sampled by this test's thread every millisecond, the bytes held never pass the
// budget (slack 0: every growth is charged before it is made) and the spool never passes its bound;
// a new connection's small request is served after every round, and all is back to 0 once they
// leave. Seeded: a failure names its seed.
void HoldersInRandomMixesKeepTheBoundsAndANewcomerIsServed(int loops) {
  RaiseFileLimit();
  const std::string dir = std::filesystem::temp_directory_path() / ("spool-mix-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ServerOptions opts;
  opts.io_threads = loops;
  opts.read_timeout = 120s;
  opts.max_held_bytes = 2 << 20;
  opts.max_spool_bytes = 2 << 20;
  opts.max_header_bytes = 256 << 10;
  opts.spool_dir = dir;
  opts.send_buffer = 16384;
  const std::string answer(64 << 10, 'a');
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (r.url.path == "/answer") {
                   for (int i = 0; i < 32; ++i)
                     if (w.Write(answer)) return;
                   return;
                 }
                 std::string body;
                 Error err = ReadAll(r.Body(), body);
                 w.Write(std::to_string(body.size()) + (err ? " " + err->Error() : ""));
               }),
               opts);
  const unsigned seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  std::atomic<bool> sampling{true};
  std::atomic<size_t> peak_held{0}, peak_spool{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_held = std::max(peak_held.load(), s.server.HeldBytes());
      peak_spool = std::max(peak_spool.load(), s.server.SpooledBytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (int round = 0; round < 6 && std::chrono::steady_clock::now() < until; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Dialed>> held;
    for (int i = 0; i < 60; ++i) {
      held.push_back(std::make_unique<Dialed>(s.server.Port(), 4096));
      const Dialed& d = *held.back();
      const std::string pad(pick(10, 200000), 'p');
      switch (pick(0, 5)) {
        case 0:  // a head that never ends
          SendWhatGoes(d, "GET /held HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad);
          break;
        case 1:  // a whole head, its body never sent
          SendWhatGoes(d, "POST /held HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\nContent-Length: " +
                              std::to_string(pick(1, 2 << 20)) + "\r\n\r\n");
          break;
        case 2: {  // a body, small or of any size, its last byte unsent
          const size_t n = pick(0, 1) ? pick(2, kSmallBodyBound) : pick(2, 1 << 20);
          SendWhatGoes(d, Form(n, n - 1));
          break;
        }
        case 3:  // trailers that never end
          SendWhatGoes(d, "POST /held HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + pad);
          break;
        case 4:  // a chunked body that never ends
          SendWhatGoes(d, "POST /held HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + pad);
          break;
        default:  // an answer never read
          SendWhatGoes(d, "GET /answer HTTP/1.1\r\nHost: x\r\n\r\n");
      }
    }
    std::this_thread::sleep_for(50ms);  // the server takes in what it takes
    Dialed fresh(s.server.Port());
    ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(fresh.ReadBody(), "0");
    SmallLoginsAreServed(s.server.Port());
  }
  EXPECT_TRUE(Eventually([&] { return s.server.HeldBytes() == 0 && s.server.SpooledBytes() == 0; }, 10s))
      << s.server.HeldBytes() << " " << s.server.SpooledBytes();
  sampling = false;
  sampler.join();
  EXPECT_LE(peak_held.load(), opts.max_held_bytes);
  EXPECT_LE(peak_spool.load(), opts.max_spool_bytes);
  std::filesystem::remove_all(dir);
}

TEST(Server, HoldersInRandomMixesKeepTheBoundsAndANewcomerIsServed) {
  WithFewAndManyLoops(HoldersInRandomMixesKeepTheBoundsAndANewcomerIsServed);
}

// A thread held still in a signal's handler: whatever it holds stays held, and its socket, which
// it would fill again at once, stays writable for the loop to see.
struct Freezer {
  static inline int pipe_fd[2];
  static inline std::atomic<bool> in{false};
  static void Hold(int) {
    int saved = errno;
    in = true;
    char c;
    while (::read(pipe_fd[0], &c, 1) < 0 && errno == EINTR) {
    }
    in = false;
    errno = saved;
  }
  struct sigaction old {};
  Freezer() {
    EXPECT_EQ(::pipe(pipe_fd), 0);
    struct sigaction sa {};
    sa.sa_handler = Hold;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &old);
  }
  ~Freezer() {
    Thaw();
    sigaction(SIGUSR2, &old, nullptr);
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
  }
  bool Freeze(pthread_t t) {
    pthread_kill(t, SIGUSR2);
    return Eventually([] { return in.load(); }, 10s);
  }
  void Thaw() {
    if (!in) return;
    EXPECT_EQ(::write(pipe_fd[1], "x", 1), 1);
    Eventually([] { return !in.load(); }, 10s);
  }
};

char StateOf(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t at = line.rfind(") ");
  return at == std::string::npos ? '?' : line[at + 2];
}

// Reads n bytes (or until the connection ends).
size_t ReadN(const Dialed& d, size_t n) {
  char b[16384];
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(d.fd, b, std::min(sizeof b, n - got), 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// A handler whose write waits for a client that reads nothing, with no room in the budget to queue
// it, holds nothing the loop needs: the loop's wake-up to send that connection's queue, armed while
// there was one, finds it empty and the loop serves its other connections meanwhile.
TEST(Server, AWriteWaitingWithoutRoomToQueueLeavesTheLoopFree) {
  ServerOptions opts;
  opts.io_threads = 1;
  opts.max_workers = 2;  // the loop's thread and one more
  opts.worker_idle = 120s;
  opts.send_buffer = 16 << 10;
  // 1536 KiB for queues: the filler's and the first piece's fit together, the filler's and the
  // second piece's do not.
  opts.max_held_bytes = 1756 << 10;
  opts.write_timeout = 60s;
  constexpr size_t kFill = 960 << 10, kFirst = 256 << 10, kSecond = 960 << 10;
  std::promise<void> go_slow, go_fill, filled;
  std::shared_future<void> slow_may = go_slow.get_future().share(), fill_may = go_fill.get_future().share();
  std::atomic<pid_t> slow_tid{0};
  std::atomic<pthread_t> slow_thread{};
  std::atomic<bool> slow_done{false};
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (r.url.path == "/slow") {
                   slow_thread = pthread_self();
                   slow_tid = static_cast<pid_t>(::syscall(SYS_gettid));
                   w.Header().Set("Content-Length", std::to_string(kFirst + kSecond));
                   slow_may.wait();
                   w.Write(std::string(kFirst, 'a'));
                   w.Write(std::string(kSecond, 'b'));
                   slow_done = true;
                 } else if (r.url.path == "/fill") {
                   w.Header().Set("Content-Length", std::to_string(kFill));
                   w.Write(std::string(kFill, 'f'));  // queued for a client that reads nothing
                   filled.set_value();
                   fill_may.wait();
                 } else {
                   w.Write("cheap");
                 }
               }),
               opts);
  // A step that fails must not leave the handlers waiting for the server's end.
  struct Release {
    std::promise<void>* p[2];
    ~Release() {
      for (auto* one : p) {
        try {
          one->set_value();
        } catch (const std::future_error&) {  // set already
        }
      }
    }
  } release{{&go_slow, &go_fill}};
  // Both of the loop's threads are in handlers, so only the slow handler sends its queue.
  Dialed slow(s.server.Port(), 16 << 10), fill(s.server.Port(), 16 << 10);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return slow_tid != 0; }, 10s));
  ASSERT_TRUE(fill.Send("GET /fill HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(filled.get_future().wait_for(10s), std::future_status::ready);
  go_slow.set_value();
  // The head and the first piece: the handler has sent its queue itself and now waits in the
  // second piece for a client that stopped reading.
  std::string head;
  for (char c; head.find("\r\n\r\n") == std::string::npos && ::recv(slow.fd, &c, 1, 0) == 1;) head += c;
  ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
  ASSERT_EQ(ReadN(slow, kFirst), kFirst);
  ASSERT_TRUE(Eventually([&] { return StateOf(slow_tid) == 'S'; }, 10s));
  Freezer freezer;
  ASSERT_TRUE(freezer.Freeze(slow_thread));

  // The filler's handler returns: its thread serves the loop again.
  go_fill.set_value();
  Dialed cheap(s.server.Port());
  ASSERT_TRUE(cheap.Send("GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(cheap.ReadBody(), "cheap");
  // The slow client takes what its socket holds: the loop's wake-up for it fires.
  size_t taken = 0;
  char b[16384];
  for (pollfd p{slow.fd, POLLIN, 0}; ::poll(&p, 1, 300) > 0;) {
    ssize_t n = ::recv(slow.fd, b, sizeof b, 0);
    if (n <= 0) break;
    taken += static_cast<size_t>(n);
  }
  ASSERT_GT(taken, 0u);
  ASSERT_LT(taken, kSecond);
  ASSERT_TRUE(cheap.Send("GET /cheap HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(cheap.ReadBody(), "cheap");
  EXPECT_FALSE(slow_done.load());

  freezer.Thaw();
  EXPECT_EQ(taken + ReadN(slow, kSecond - taken), kSecond);
  EXPECT_TRUE(Eventually([&] { return slow_done.load(); }, 10s));
}

}  // namespace
}  // namespace base::http
