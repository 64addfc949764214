// The client and the reverse proxy against the server over loopback, and against a TLS peer.
#include "base/http/client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/http/http_test_util.h"
#include "base/http/multipart.h"
#include "base/http/proxy.h"
#include "base/http/recorder.h"
#include "base/http/request.h"
#include "base/testing/eventually.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

using testing::Text;

// Answers with what it received: method, target, selected headers and the body.
std::shared_ptr<Handler> Mirror() {
  // Each X-Got-* field reports what the request carried; an absent source field shows up as an
  // empty value.
  return MakeHandler([](ResponseWriter& w, Request& r) {
    std::string body;
    ReadAll(r.Body(), body);
    w.Header().Set("X-Got-Method", r.method);
    w.Header().Set("X-Got-Target", r.request_uri);
    w.Header().Set("X-Got-Host", r.host);
    w.Header().Set("X-Got-Type", r.header.Get("Content-Type"));
    w.Header().Set("X-Got-Token", r.header.Get("X-Token"));
    w.Header().Set("X-Got-Length", std::to_string(r.content_length));
    w.Header().Set("X-Got-Forwarded", r.header.Get("X-Forwarded-For"));
    w.Header().Set("X-Got-Connection-Listed", r.header.Get("X-Private"));
    // For /status the code comes from the query, and the status line gets the code's standard
    // reason.
    if (r.url.path == "/status") w.WriteHeader(std::stoi(r.Query().Get("code")));
    w.Write(body);
  });
}

TEST(Client, MethodsHeadersAndBodies) {
  TestServer s(Mirror());
  Client c;
  // GET goes without a body through CURLOPT_HTTPGET; the others take the upload path with their
  // method name put back.
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    ClientRequest req(method, s.Url("/p?a=1"), method == "GET" ? "" : "payload");
    req.header.Set("X-Token", "tok");
    ClientResponse resp;
    ASSERT_EQ(c.Do(req, resp), nullptr) << method;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.status_text, "200 OK");
    EXPECT_EQ(resp.proto, "HTTP/1.1");
    EXPECT_EQ(resp.header.Get("X-Got-Method"), method);
    EXPECT_EQ(resp.header.Get("X-Got-Target"), "/p?a=1");
    EXPECT_EQ(resp.header.Get("X-Got-Token"), "tok");
    // The empty Content-Type entry keeps libcurl from adding a form type of its own to a body the
    // caller did not type.
    EXPECT_EQ(resp.header.Get("X-Got-Type"), "");  // nothing the caller did not set
    EXPECT_EQ(resp.body, method == "GET" ? "" : "payload") << method;
  }
  ClientRequest form("POST", s.Url("/f"));
  Values v;
  v.Add("b", "x y");
  form.SetForm(v);
  // The Host override reaches the server in place of the URL's host.
  form.host = "named.example";
  ClientResponse resp;
  ASSERT_EQ(c.Do(form, resp), nullptr);
  EXPECT_EQ(resp.body, "b=x+y");
  EXPECT_EQ(resp.header.Get("X-Got-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(resp.header.Get("X-Got-Host"), "named.example");

  ClientRequest st("GET", s.Url("/status?code=502"));
  ASSERT_EQ(c.Do(st, resp), nullptr);  // a status is no error
  EXPECT_EQ(resp.status, 502);
  // The text comes from the peer's status line, not from the client's reason table.
  EXPECT_EQ(resp.status_text, "502 Bad Gateway");
}

// A request reached by address and named otherwise: an IPv6 literal on either side stands in
// brackets in the URL and the mapping.
TEST(Client, PeersReachedByAddressWithIPv6Literals) {
  Server s(Mirror());
  // Listen failing on [::1] means the host has no IPv6 loopback, so the test is skipped.
  if (s.Listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(s.Start(), nullptr);
  const std::string port = std::to_string(s.Port());
  // Each case gives a URL, a tls_server_name and the Host the server should see. The name replaces
  // the URL's host, so even "[0:0::1]" named "::1" arrives as "[::1]:port".
  struct Case {
    std::string url, name, host;
  } cases[] = {
      {"http://[::1]:" + port + "/p", "::1", "[::1]:" + port},
      {"http://[::1]:" + port + "/p", "localhost", "localhost:" + port},
      {"http://[0:0::1]:" + port + "/p", "::1", "[::1]:" + port},
  };
  Client c;
  for (const Case& t : cases) {
    ClientRequest req("GET", t.url);
    req.tls_server_name = t.name;
    ClientResponse resp;
    ASSERT_EQ(c.Do(req, resp), nullptr) << t.url << " as " << t.name;
    EXPECT_EQ(resp.header.Get("X-Got-Host"), t.host);
    EXPECT_EQ(resp.header.Get("X-Got-Target"), "/p");
  }
}

// 8 threads × 50 calls = 400 requests through one client. This exercises the share locks and the
// handle pool at the same time, and each thread checks that its own body came back.
TEST(Client, ManyThreadsShareOneClient) {
  TestServer s(Mirror());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        ClientResponse resp;
        if (!DefaultClient().Do(ClientRequest("POST", s.Url("/c"), body), resp) && resp.body == body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 400);
}

TEST(Client, StreamedRequestBodies) {
  TestServer s(Mirror());
  StringReader body(std::string(300000, 'b'));
  ClientRequest req("POST", s.Url("/up"));
  req.body_reader = &body;  // no length: sent chunked
  ClientResponse resp;
  ASSERT_EQ(DefaultClient().Do(req, resp), nullptr);
  // A length of -1 on the server side shows the body came chunked.
  EXPECT_EQ(resp.header.Get("X-Got-Length"), "-1");
  EXPECT_EQ(resp.body.size(), 300000u);
}

TEST(Client, MultipartBodyReachesTheServersFormParser) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request& r) {
    if (Error e = r.ParseMultipartForm(1024)) return HttpError(w, e->Error(), 400);
    Error err;
    auto f = r.FormFile("file", err);
    std::string content;
    if (f) f->ReadAll(content);
    w.Write(r.FormValue("mobile") + "|" + (f ? f->filename : "-") + "|" + std::to_string(content.size()));
  }));
  // The multipart body is built whole in memory and sent with the boundary-bearing Content-Type.
  MultipartWriter mw;
  mw.WriteField("mobile", "13800000000");
  mw.WriteFile("file", "a.bin", std::string(5000, '\x01'));
  ClientRequest req("POST", s.Url("/v1/send.json"), mw.Finish());
  req.header.Set("Content-Type", mw.FormDataContentType());
  ClientResponse resp;
  ASSERT_EQ(DefaultClient().Do(req, resp), nullptr);
  EXPECT_EQ(resp.body, "13800000000|a.bin|5000");
}

TEST(Client, DeadlinesAndErrorsNeverShowTheQuery) {
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(2s);
    w.Write("late");
  }));
  Client c;
  ClientRequest req("GET", s.Url("/slow?t=secret-token"));
  // The handler sleeps 2 s, so the 200 ms deadline must end the call well before the 1500 ms limit
  // checked below.
  req.deadline = std::chrono::steady_clock::now() + 200ms;
  ClientResponse resp;
  auto t0 = std::chrono::steady_clock::now();
  Error err = c.Do(req, resp);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  // The error text shows the path with the secret query removed.
  EXPECT_EQ(Text(err), "Get \"" + s.Url("/slow") + "\": context deadline exceeded");

  ClientOptions short_timeout;
  short_timeout.timeout = 200ms;
  // With no request deadline, the client's timeout applies, and the method prints as "Post".
  Client with_timeout(short_timeout);
  EXPECT_EQ(Text(with_timeout.Do(ClientRequest("POST", s.Url("/slow?t=x")), resp)),
            "Post \"" + s.Url("/slow") + "\": context deadline exceeded");

  // A port with no listener.
  uint16_t port;
  {
    // The probe binds a port and releases it when destroyed at the block's end, so a connect there
    // is refused.
    Server probe(MakeHandler([](ResponseWriter&, Request&) {}));
    probe.Listen("127.0.0.1:0");
    port = probe.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  EXPECT_EQ(Text(c.Do(ClientRequest("GET", url + "?t=secret"), resp)),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(Text(c.Do(ClientRequest("GET", "ftp://h/x?t=1"), resp)), "Get \"ftp://h/x\": unsupported protocol scheme \"ftp\"");
  // ParseURL accepts this as a reference with no scheme, so the scheme check rejects it and the
  // text shows the escaped path.
  EXPECT_EQ(Text(c.Do(ClientRequest("GET", "not a url?t=1"), resp)), "Get \"not%20a%20url\": unsupported protocol scheme \"\"");
  // A parse failure carries ParseURL's own wording, with no method prefix and still no query.
  EXPECT_EQ(Text(c.Do(ClientRequest("GET", "http://h:x/?t=1"), resp)), "parse \"http://h:x/\": invalid port \":x\" after host");
}

TEST(Client, StreamAndRelay) {
  // Status 207 with three flushed lines and no declared length. Connection names X-Private, so a
  // relay must drop it.
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/x-ndjson");
    w.Header().Set("Connection", "X-Private");
    w.Header().Set("X-Private", "hop");
    w.Header().Set("X-Kept", "yes");
    w.WriteHeader(207);
    for (int i = 0; i < 3; ++i) {
      w.Write("{\"n\":" + std::to_string(i) + "}\n");
      w.Flush();
    }
  }));
  std::vector<std::string> pieces;
  int status = 0;
  ASSERT_EQ(DefaultClient().Stream(
                ClientRequest("GET", s.Url("/s")),
                [&](const ClientResponse& r) {
                  status = r.status;
                  return true;
                },
                [&](std::string_view d) {
                  pieces.emplace_back(d);
                  return true;
                }),
            nullptr);
  EXPECT_EQ(status, 207);
  std::string all;
  for (auto& p : pieces) all += p;
  EXPECT_EQ(all, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");

  // Relay writes into a recorder that keeps the status, the sent fields, the body and whether
  // Flush was called.
  ResponseRecorder rec;
  bool wrote = false;
  ASSERT_EQ(DefaultClient().Relay(ClientRequest("GET", s.Url("/s")), rec, &wrote), nullptr);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(rec.code, 207);
  EXPECT_EQ(rec.body, all);
  EXPECT_EQ(rec.sent_header.Get("X-Kept"), "yes");
  EXPECT_FALSE(rec.sent_header.Has("X-Private"));  // named by Connection: hop-by-hop
  // Transfer-Encoding is hop-by-hop and belongs to the hop between server and client, not to the
  // recorder.
  EXPECT_FALSE(rec.sent_header.Has("Transfer-Encoding"));
  // No Content-Length was declared, so each piece was flushed.
  EXPECT_TRUE(rec.flushed);

  // Stopping at the header is a success; stopping in the body is not.
  EXPECT_EQ(DefaultClient().Stream(ClientRequest("GET", s.Url("/s")), [](const ClientResponse&) { return false; }, nullptr),
            nullptr);
  // on_header may be nullptr; stopping inside the body fails the call.
  EXPECT_EQ(Text(DefaultClient().Stream(ClientRequest("GET", s.Url("/s")), nullptr, [](std::string_view) { return false; })),
            "Get \"" + s.Url("/s") + "\": aborted by callback");
}

TEST(ReverseProxy, ForwardsAndRelays) {
  TestServer upstream(Mirror());
  URL target;
  ParseURL(upstream.Url("/ignored"), target);
  // The director rewrites the path and keeps the incoming query, and it sets its own User-Agent.
  auto proxy = std::make_shared<ReverseProxy>([&](ClientRequest& out, Request& in) {
    out.url = "http://" + target.host + "/api/upd/app" + (in.url.raw_query.empty() ? "" : "?" + in.url.raw_query);
    out.header.Set("User-Agent", "korvane test");
  });
  TestServer front(proxy);
  ClientRequest req("POST", front.Url("/api/upd/sw?product=p&cli_id=c"), "body");
  req.header.Set("X-Token", "t");
  req.header.Set("X-Forwarded-For", "10.0.0.1");
  req.header.Set("Connection", "X-Private");
  req.header.Set("X-Private", "dropped");
  ClientResponse resp;
  ASSERT_EQ(DefaultClient().Do(req, resp), nullptr);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("X-Got-Target"), "/api/upd/app?product=p&cli_id=c");
  // The proxy forwards the incoming Host, not the upstream's address.
  EXPECT_EQ(resp.header.Get("X-Got-Host"), "127.0.0.1:" + std::to_string(front.server.Port()));  // the incoming Host
  EXPECT_EQ(resp.header.Get("X-Got-Token"), "t");
  // The proxy appends the address of the peer it received from to the existing X-Forwarded-For.
  EXPECT_EQ(resp.header.Get("X-Got-Forwarded"), "10.0.0.1, 127.0.0.1");
  // X-Private was named by Connection on the incoming request, so the proxy dropped it.
  EXPECT_EQ(resp.header.Get("X-Got-Connection-Listed"), "");
  EXPECT_EQ(resp.body, "body");

  ClientResponse st;
  ASSERT_EQ(DefaultClient().Do(ClientRequest("GET", front.Url("/status?code=404")), st), nullptr);
  EXPECT_EQ(st.header.Get("X-Got-Target"), "/api/upd/app?code=404");

  // An upstream that cannot be reached: 502 from the proxy itself.
  auto dead = std::make_shared<ReverseProxy>([](ClientRequest& out, Request&) { out.url = "http://127.0.0.1:1/x"; });
  TestServer front2(dead);
  ASSERT_EQ(DefaultClient().Do(ClientRequest("GET", front2.Url("/x")), st), nullptr);
  EXPECT_EQ(st.status, 502);
  EXPECT_EQ(st.body, "");
}

// An upstream that misbehaves by path: "/silent" never answers, "/stall" sends its head and one
// piece and then nothing, "/trickle" sends ten pieces 50 ms apart, "/big?n=" sends n bytes (with
// "&chunked=1" without a declared length). Waiting handlers end with the upstream or when their
// caller has gone.
struct Upstream {
  // mu and cv let handlers blocked in Wait be released by the destructor or by their caller's
  // departure.
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  // The number of handlers blocked in Wait at the moment. Tests poll it to know a request has
  // reached the upstream before they act.
  std::atomic<int> waiting{0};
  // Declared after mu and cv, so it is destroyed first, after the destructor's body has already
  // released every waiting handler.
  TestServer server{MakeHandler([this](ResponseWriter& w, Request& r) { Serve(w, r); })};

  ~Upstream() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
  }
  std::string Url(const std::string& path) const { return server.Url(path); }

  // False once the upstream ends or the caller has gone.
  bool Wait(Request& r, std::chrono::milliseconds d) {
    // The notify happens under mu, so a waiter between its predicate check and its sleep cannot
    // miss it.
    auto gone = r.Ctx().OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ++waiting;
    // wait_for returns true when closing or a cancel ended the wait, and false when d simply ran
    // out.
    bool ended = cv.wait_for(lock, d, [&] { return closing || r.Ctx().Done(); });
    --waiting;
    return !ended;
  }
  void Serve(ResponseWriter& w, Request& r) {
    const std::string& p = r.url.path;
    if (p == "/silent") {
      Wait(r, 1h);
    } else if (p == "/stall") {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("first piece");
      w.Flush();
      Wait(r, 1h);
    } else if (p == "/trickle") {
      for (int i = 0; i < 10; ++i) {
        // Stops when the upstream closes or the caller leaves; otherwise sends the next piece 50
        // ms later, ten pieces of 100 bytes in all.
        if (i > 0 && !Wait(r, 50ms)) return;
        w.Write(std::string(100, 'a' + i));
        w.Flush();
      }
    } else if (p == "/big") {
      const size_t n = std::stoul(r.Query().Get("n"));
      // A Content-Length is declared unless chunked=1, which makes the same n bytes arrive with no
      // declared length.
      if (r.Query().Get("chunked").empty()) w.Header().Set("Content-Length", std::to_string(n));
      for (size_t sent = 0; sent < n; sent += 100) {
        // A write error means the client has gone, so sending stops.
        if (w.Write(std::string(std::min<size_t>(100, n - sent), 'b'))) return;
      }
    }
  }
};

// A peer that answers each request with "100 Continue" every 50 ms for a second, then with its
// answer (1000 bytes); a client that keeps waiting that long gets it.
struct InterimPeer {
  // A raw socket server on a port the kernel picks (port 0), so it can send bare 100 Continue
  // lines that a regular server would not.
  InterimPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::jthread([this](std::stop_token stop) {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ::close(c)) {
        std::string in;
        char b[1024];
        // Reads until the blank line that ends the request head.
        for (ssize_t n; in.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, b, sizeof b, 0)) > 0;) in.append(b, n);
        bool gone = false;
        // 20 × 50 ms = 1 s of interim answers, ended early if the client hangs up or the peer
        // stops.
        for (int i = 0; i < 20 && !gone && !stop.stop_requested(); ++i) {
          // 25 is the byte length of the interim line with its blank line; a short send means the
          // client has gone.
          gone = ::send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL) != 25;
          std::this_thread::sleep_for(50ms);
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'i');
        if (!gone) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~InterimPeer() {
    // Stops the loop, and shutdown makes the blocked accept fail so the thread can be joined.
    thread.request_stop();
    ::shutdown(fd, SHUT_RDWR);  // ends the accept
    thread.join();
    ::close(fd);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  std::jthread thread;
};

// The 5 s whole-call timeout bounds a test whose head or idle deadline fails to fire.
ClientOptions Deadlines(std::chrono::milliseconds head, std::chrono::milliseconds idle) {
  ClientOptions o;
  o.header_timeout = head;
  o.idle_timeout = idle;
  o.timeout = 5s;  // what a missing deadline would run into
  return o;
}

TEST(Client, HeadAndIdleDeadlines) {
  Upstream up;
  InterimPeer interim;
  // Both deadlines at 200 ms; every case sends its pieces well under or well over that.
  Client c(Deadlines(200ms, 200ms));
  struct Case {
    std::string url;
    std::string want;  // the error's reason, "" for success
    int heads;         // what on_header sees
  } cases[] = {
      {up.Url("/silent"), "net/http: timeout awaiting response headers", 0},
      {up.Url("/stall"), "net/http: timeout awaiting response body", 1},
      // 450 ms in all, more than either deadline; never 200 ms without a piece.
      {up.Url("/trickle"), "", 1},
      // Interim answers are not the head, nor a sign that it comes.
      {interim.Url("/interim"), "net/http: timeout awaiting response headers", 0},
  };
  for (const Case& k : cases) {
    ClientResponse resp;
    Error err = c.Do(ClientRequest("GET", k.url), resp);
    if (k.want.empty()) {
      EXPECT_EQ(Text(err), "<nil>") << k.url;
      // The trickle's ten pieces and the interim peer's answer both come to 1000 bytes.
      EXPECT_EQ(resp.body.size(), 1000u) << k.url;
    } else {
      EXPECT_EQ(Text(err), "Get \"" + k.url + "\": " + k.want) << k.url;
    }
    // Streaming is bounded the same way, and the head reaches on_header before the stall.
    int heads = 0;
    err = c.Stream(ClientRequest("GET", k.url), [&](const ClientResponse&) { return ++heads, true; },
                   [](std::string_view) { return true; });
    EXPECT_EQ(Text(err), k.want.empty() ? "<nil>" : "Get \"" + k.url + "\": " + k.want) << k.url;
    EXPECT_EQ(heads, k.heads) << k.url;
  }
}

TEST(Client, ACallEndsWhenItsContextIsCancelled) {
  Upstream up;
  // With both deadlines off, only the cancel can end these calls.
  Client c(Deadlines(0ms, 0ms));
  for (const char* path : {"/silent", "/stall"}) {
    Context ctx;
    ClientRequest req("GET", up.Url(path));
    req.ctx = &ctx;
    // Cancels only once the upstream handler is blocked, so the call is certain to be
    // mid-transfer.
    std::jthread canceller([&] {
      base::testing::Eventually([&] { return up.waiting.load() > 0; });
      ctx.Cancel();
    });
    ClientResponse resp;
    EXPECT_EQ(Text(c.Do(req, resp)), "Get \"" + up.Url(path) + "\": context canceled") << path;
  }
  // Already cancelled: nothing is waited for.
  Context done;
  // The call ends at Run's first Done check without waiting on the peer.
  done.Cancel();
  ClientRequest req("GET", up.Url("/silent"));
  req.ctx = &done;
  ClientResponse resp;
  EXPECT_EQ(Text(c.Do(req, resp)), "Get \"" + up.Url("/silent") + "\": context canceled");
}

TEST(Client, TheConnectDeadline) {
  // A listener whose queue is full: the kernel drops further connection attempts unanswered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 plus four non-blocking connects below fill the accept queue without ever
  // accepting.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  ClientOptions o;
  // connect_timeout at 200 ms beside a 5 s whole-call timeout, so only the connect limit can fire
  // in time. The connect time of 0 then selects the "i/o timeout" text.
  o.connect_timeout = 200ms;
  o.timeout = 5s;
  Client c(o);
  ClientResponse resp;
  EXPECT_EQ(Text(c.Do(ClientRequest("GET", "http://" + host + "/"), resp)),
            "Get \"http://" + host + "/\": dial tcp " + host + ": i/o timeout");
  for (int f : fillers) ::close(f);
  ::close(fd);
}

TEST(Client, AnswersReadWholeAreBounded) {
  Upstream up;
  ClientOptions o;
  o.max_body_bytes = 1000;
  Client c(o);
  struct Case {
    const char* query;
    // The bound check is "more than": n=1000 fits exactly, n=1001 declared is refused at its head,
    // and 5,000,000 chunked bytes are cut while being appended.
    bool fits;
  } cases[] = {
      {"n=1000", true},
      {"n=1000&chunked=1", true},
      {"n=1001", false},  // refused at its head
      {"n=5000000&chunked=1", false},
  };
  for (const Case& k : cases) {
    const std::string url = up.Url(std::string("/big?") + k.query);
    ClientResponse resp;
    Error err = c.Do(ClientRequest("GET", url), resp);
    if (k.fits) {
      EXPECT_EQ(Text(err), "<nil>") << k.query;
      EXPECT_EQ(resp.body.size(), 1000u) << k.query;
    } else {
      EXPECT_EQ(Text(err), "Get \"" + up.Url("/big") + "\": answer too large (more than 1000 bytes)") << k.query;
      // A body cut during appending may hold the pieces read before the bound was reached.
      EXPECT_LE(resp.body.size(), 1000u) << k.query;
    }
    // A streamed answer has no such bound.
    size_t streamed = 0;
    // The same answers streamed are never bounded, whatever their size.
    EXPECT_EQ(Text(c.Stream(ClientRequest("GET", url), nullptr, [&](std::string_view d) { return streamed += d.size(), true; })),
              "<nil>") << k.query;
  }
  // The default bound is 32 << 20 = 33,554,432 bytes.
  EXPECT_EQ(Client().options().max_body_bytes, size_t{32} << 20);
}

TEST(ReverseProxy, DeadlinesTheCallersDepartureAndACutAnswer) {
  Upstream up;
  URL target;
  ParseURL(up.Url("/"), target);
  // A relay client with 200 ms head and idle deadlines. The SingleHost proxy below keeps
  // ProxyClientOptions' own values.
  Client relay([] {
    ClientOptions o = ProxyClientOptions();
    o.header_timeout = 200ms;
    o.idle_timeout = 200ms;
    return o;
  }());
  std::shared_ptr<ReverseProxy> proxy = ReverseProxy::SingleHost(target);
  auto with_deadlines = std::make_shared<ReverseProxy>(
      [&](ClientRequest& out, Request& in) { out.url = up.Url(in.url.path); }, &relay);
  TestServer front(with_deadlines);

  // No head by the deadline: 502, as for an upstream that cannot be reached.
  ClientResponse resp;
  // The head deadline fires first, and the proxy answers 502 as it does for an unreachable
  // upstream.
  ASSERT_EQ(DefaultClient().Do(ClientRequest("GET", front.Url("/silent")), resp), nullptr);
  EXPECT_EQ(resp.status, 502);

  // The head and a piece went out, then the upstream stalled: the caller's connection is cut,
  // the answer never ends as if it were whole.
  testing::RawConn conn(front.server.Port());
  conn.Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = conn.ReadToClose();
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("first piece"), std::string::npos) << got;
  EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << got;

  // A caller that has gone ends the relay at once, whatever the deadlines.
  TestServer front2(MakeHandler([&](ResponseWriter& w, Request& r) {
    std::jthread leaver([&] {
      base::testing::Eventually([&] { return up.waiting.load() > 0; });
      r.Ctx().Cancel();
    });
    proxy->ServeHTTP(w, r);
  }));
  ASSERT_EQ(DefaultClient().Do(ClientRequest("GET", front2.Url("/silent")), resp), nullptr);
  EXPECT_EQ(resp.status, 502);
  EXPECT_EQ(ProxyClientOptions().connect_timeout, 10s);
  EXPECT_EQ(ProxyClientOptions().header_timeout, 60s);
  EXPECT_EQ(ProxyClientOptions().idle_timeout, 60s);
}

// A TLS peer from the openssl tool with a certificate for "peer.test" signed by a test CA.
class Tls : public ::testing::Test {
 protected:
  // Builds a CA and a peer certificate with subjectAltName peer.test, finds a free port through a
  // probe server, and forks openssl s_server on it.
  void SetUp() override {
    if (::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
    dir_ = std::filesystem::temp_directory_path() / ("kv-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string d = dir_.string();
    std::string cmd =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=test-ca >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout peer.key -out peer.csr "
        "-subj /CN=peer.test >/dev/null 2>&1 && printf 'subjectAltName=DNS:peer.test\\n' > ext && "
        "openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out peer.pem -days 2 "
        "-extfile ext >/dev/null 2>&1";
    // Any openssl step failing stops the test, since the peer and its trust files would be
    // missing.
    ASSERT_EQ(::system(cmd.c_str()), 0);
    {
      Server probe(MakeHandler([](ResponseWriter&, Request&) {}));
      probe.Listen("127.0.0.1:0");
      port_ = probe.Port();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the peer
      if (::chdir(d.c_str()) != 0) ::_exit(127);
      std::string accept = std::to_string(port_);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", "peer.pem",
               "-key", "peer.key", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Tries a TCP connect every 50 ms for up to 5 s until s_server accepts.
    const bool accepts = base::testing::Eventually([&] {
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket sock(ioc);
      boost::system::error_code ec;
      sock.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      return !ec;
    }, 5s, 50ms);
    ASSERT_TRUE(accepts) << "openssl s_server did not start";
  }
  void TearDown() override {
    // Terminates and reaps the forked server, then removes the generated files.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(Tls, PeersAreVerified) {
  std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/";
  ClientResponse resp;
  // An unknown issuer is refused.
  Error err = Client().Do(ClientRequest("GET", url), resp);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(Text(err).find("Get \"" + url + "\": "), std::string::npos) << Text(err);

  ClientOptions trust;
  trust.ca_file = (dir_ / "ca.pem").string();
  Client trusting(trust);
  // A trusted issuer, but the address is not the certificate's name.
  EXPECT_NE(trusting.Do(ClientRequest("GET", url), resp), nullptr);
  // Reached by address and verified by name.
  ClientRequest named("GET", url);
  named.tls_server_name = "peer.test";
  // The second Do runs only when the first failed, to print its error.
  ASSERT_EQ(trusting.Do(named, resp), nullptr) << Text(trusting.Do(named, resp));
  EXPECT_EQ(resp.status, 200);
  // A name the certificate does not carry fails verification even with the trusted CA.
  named.tls_server_name = "other.test";
  EXPECT_NE(trusting.Do(named, resp), nullptr);
}

}  // namespace
}  // namespace base::http
