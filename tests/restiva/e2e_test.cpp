// The example service over real sockets: the request pipeline as a client sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/http/gzip.h"
#include "base/http/http_test_util.h"
#include "base/json.h"
#include "base/testing/eventually.h"
#include "restiva/restiva.h"
#include "tests/restiva/example.h"

namespace {

namespace http = boost::beast::http;
using restiva::Json;

// One record per traced request, copied out of the TraceContext by the post-response hook in
// Env::SetUp; code is -1 when the context had no Reply, and had_args tells whether parsed
// arguments reached the trace.
struct Seen {
  std::string span_name, route, trace_id, parent, traceparent;
  std::map<std::string, std::string> attrs;
  int64_t code = 0;
  bool had_args = false;
};

// seen_mu guards seen, which the hook appends to from server threads while tests read it;
// trace_flag is what the flag function returns for every request, and tests set it to 1 or 2 and
// put it back to 0.
std::mutex seen_mu;
std::vector<Seen> seen;
std::atomic<int> trace_flag{0};

// Takes the lock so a count read by the test never races a push from the hook.
size_t SeenCount() {
  std::lock_guard lock(seen_mu);
  return seen.size();
}

// The hook runs after the reply went out: wait for it.
Seen WaitSeen(size_t before) {
  // Polls for up to one second until a record newer than `before` appears; on timeout the EXPECT
  // below fails and an empty Seen is returned, so callers can keep checking without reading past
  // the end. The last record is returned, so callers expect exactly one new request in flight.
  base::testing::Eventually([&] { return SeenCount() > before; }, std::chrono::seconds(1));
  std::lock_guard lock(seen_mu);
  EXPECT_GT(seen.size(), before);
  return seen.size() > before ? seen.back() : Seen{};
}

// Shared by all tests, created in Env::SetUp and deleted in TearDown; the server is shut down and
// deleted before the mux, so the mux outlives every handler call.
base::http::ServeMux* mux;
base::http::testing::TestServer* server;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    restiva::FixedReplyFields({{"service", "example"}, {"version", "V1"}});
    restiva::cors::SetGlobalPolicy(restiva::cors::SameOrigin({"example.com"}));
    restiva::WithTraceFlagFunc([](const base::http::Request&) { return trace_flag.load(); });
    // The hook copies what it needs into a Seen before taking the lock, so nothing from the
    // TraceContext is held after the callback returns.
    restiva::WithPostResponseTrace([](const restiva::TraceContext& t) {
      Seen s{t.SpanName, t.Route, t.TraceId, t.ParentSpanId, t.Traceparent(), t.Attrs, t.Reply ? t.Reply->Code : -1,
             t.Args != nullptr};
      std::lock_guard lock(seen_mu);
      seen.push_back(std::move(s));
    });
    mux = new base::http::ServeMux;
    example::RegisterAPIs(mux);
    // The no-op deleter keeps ownership of the mux with this environment, which deletes it in
    // TearDown; the second server in WhatIsBuiltOfABodyIsHeldWithIt shares the mux the same way.
    server = new base::http::testing::TestServer(std::shared_ptr<base::http::Handler>(mux, [](auto*) {}));
  }
  void TearDown() override {
    // Shutdown comes before delete so no handler is still running when the server and then the mux
    // are freed.
    server->server.Shutdown();
    delete server;
    delete mux;
  }
};
// Registers the environment during static initialisation; gtest runs SetUp once before the first
// test and TearDown after the last.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// A parsed answer; json() parses the body on every call, so callers keep the result in a local
// when they read several fields.
struct Resp {
  int status = 0;
  http::fields headers;
  std::string body;
  Json json() const { return base::json::Parse(body); }
  std::string Header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : std::string(it->value());
  }
};

// Sends one request on a fresh connection and reads one answer, so no connection state carries
// from one call to the next.
Resp Do(const std::string& method, const std::string& target, std::vector<std::pair<std::string, std::string>> hdrs = {},
        std::string body = {}) {
  base::http::testing::RawConn c(server->server.Port());
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : hdrs) req.insert(k, v);
  // A payload is prepared for any non-empty body and for every POST, so a bodiless POST still
  // declares a zero length.
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  std::ostringstream os;
  os << req;
  c.Send(os.str());
  // A HEAD answer has a Content-Length but no body, so the reader is told not to wait for those
  // bytes.
  auto res = c.Read(method == "HEAD");
  Resp out;
  out.status = res.result_int();
  out.headers = res.base();
  out.body = res.body();
  return out;
}

// Each refusal (405 for a wrong method, 404 for a remote caller, and the error envelope for n=0)
// still carries the allowed origin, so CORS headers are added before those checks answer; an
// origin outside the policy gets no header at all.
TEST(Pipeline, CorsComesBeforeEveryRefusal) {
  const std::vector<std::pair<std::string, std::string>> allowed{{"Origin", "https://app.example.com"},
                                                                 {"X-Forwarded-For", "192.0.2.1"}};
  for (const auto& [method, path, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"PUT", "/api/echo", 405}, {"GET", "/api/safe", 404}, {"GET", "/api/echo?n=0", 200}}) {
    Resp r = Do(method, path, allowed);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://app.example.com") << path;
  }
  Resp other = Do("GET", "/api/echo?n=1", {{"Origin", "https://evil.example.net"}});
  EXPECT_EQ(other.Header("Access-Control-Allow-Origin"), "<none>");
}

// A wrong method gets the plain-text 405; a bare OPTIONS is a 200 with no body, while one with an
// Origin is a preflight answered 204 with the full method list; /api/any takes any method and
// returns it as data.
TEST(Pipeline, MethodLookup) {
  Resp put = Do("PUT", "/api/echo");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "Method Not Allowed\n");
  EXPECT_EQ(put.Header("Content-Type"), "text/plain; charset=utf-8");

  Resp opt = Do("OPTIONS", "/api/echo");
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.body, "");
  Resp preflight = Do("OPTIONS", "/api/echo", {{"Origin", "https://example.com"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");

  Resp any = Do("DELETE", "/api/any");
  EXPECT_EQ(any.json()["data"], "DELETE");
}

// HEAD is answered without running the action: Allow lists the route's registered methods (empty
// for the any-method route), and even with tracing on no hook record appears, checked after a
// fixed wait because the hook runs after the reply.
TEST(Pipeline, HeadIsAnsweredByTheEndpoint) {
  trace_flag = 1;
  const size_t before = SeenCount();
  Resp head = Do("HEAD", "/api/chain?user=x");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Allow"), "GET, POST");
  EXPECT_TRUE(head.Header("Date").ends_with(" GMT")) << head.Header("Date");
  EXPECT_EQ(head.body, "");
  Resp star = Do("HEAD", "/api/any");
  EXPECT_EQ(star.status, 200);
  EXPECT_EQ(star.Header("Allow"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SeenCount(), before);  // no action ran, no record was opened
  trace_flag = 0;
}

TEST(Pipeline, AccessControl) {
  trace_flag = 1;
  const size_t before = SeenCount();
  Resp in = Do("GET", "/api/safe");  // loopback is always trusted
  EXPECT_EQ(in.json()["data"], "inside");
  // Waiting for each record makes the count settle before `after` is taken, so a late record from
  // an allowed call cannot be counted against the refused ones.
  WaitSeen(before);
  Resp proxied = Do("GET", "/api/safe", {{"X-Forwarded-For", "10.3.3.3"}});
  EXPECT_EQ(proxied.json()["data"], "inside");
  WaitSeen(before + 1);

  const size_t after = SeenCount();
  for (const auto& [method, xff] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "192.0.2.1"}, {"POST", "192.0.2.1"}, {"HEAD", "192.0.2.1"}, {"GET", "10.3.3.3, 192.0.2.1"}}) {
    // stderr is captured per request so each refusal's log line is checked on its own.
    testing::internal::CaptureStderr();
    Resp out = Do(method, "/api/safe", {{"X-Forwarded-For", xff}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.status, 404) << method << " " << xff;
    // A HEAD answer has no body to compare.
    if (method != "HEAD") {
      EXPECT_EQ(out.body, "Not Found\n");
    }
    EXPECT_TRUE(err.starts_with("restiva.IsRemoteAllowed: bloked access from 127.0.0.1:")) << err;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SeenCount(), after);
  trace_flag = 0;
}

// Shows the lookup order of an argument: a cookie beats a header, a form body beats both, and a
// query value beats the body; the query key "User" and the JSON key "USER" also fill user, and the
// endpoint upper-cases the name in its reply.
TEST(Pipeline, ArgumentSourcesAndPrecedence) {
  const std::vector<std::pair<std::string, std::string>> form{{"Content-Type", "application/x-www-form-urlencoded"},
                                                              {"X-User", "header"}, {"Cookie", "user=cookie"}};
  EXPECT_EQ(Do("GET", "/api/chain", {{"X-User", "header"}}).json()["data"], "hello, HEADER");
  EXPECT_EQ(Do("GET", "/api/chain", {{"X-User", "header"}, {"Cookie", "user=cookie"}}).json()["data"], "hello, COOKIE");
  EXPECT_EQ(Do("POST", "/api/chain", form, "user=body").json()["data"], "hello, BODY");
  EXPECT_EQ(Do("POST", "/api/chain?User=query", form, "user=body").json()["data"], "hello, QUERY");
  EXPECT_EQ(Do("POST", "/api/chain", {{"Content-Type", "application/json"}}, R"({"USER": "json"})").json()["data"],
            "hello, JSON");
}

// Validation failures come back as HTTP 200 with code 400 in the JSON; the message names the
// argument and the bound, data carries the rule text where the parameter has one, and the fixed
// service field is still present.
TEST(Pipeline, ParameterRefusals) {
  struct Case {
    std::string target;
    std::string mesg;
    std::string data;
  } cases[] = {
      {"/api/echo", "missing required argument 'n'", ""},
      {"/api/echo?n=0", "value (0) less than min (1) (arg: n)", "value between 1~1,000,000"},
      {"/api/echo?n=2000000", "value (2,000,000) greater than max (1,000,000) (arg: n)", "value between 1~1,000,000"},
      {"/api/echo?n=abc", "argument 'n' is not valid (strconv.ParseInt: parsing \"abc\": invalid syntax)", ""},
  };
  for (const Case& c : cases) {
    Resp r = Do("GET", c.target);
    EXPECT_EQ(r.status, 200);
    const Json j = r.json();
    EXPECT_EQ(j["code"], 400) << c.target;
    EXPECT_EQ(j["mesg"], c.mesg) << c.target;
    EXPECT_EQ(j["data"], c.data) << c.target;
    EXPECT_EQ(j["service"], "example");
  }
}

// Each action outcome is wrapped in the JSON envelope with HTTP 200 and the outcome in code; the
// j.value defaults let cases without data or mesg compare against null and empty.
TEST(Pipeline, ActionChainsAndRecovery) {
  struct Case {
    std::string target;
    int code;
    Json data;
    std::string mesg;
  } cases[] = {
      {"/api/chain?user=alice", 200, "hello, ALICE", ""},
      {"/api/chain?user=nobody", 403, nullptr, "user nobody not allowed"},
      {"/api/mock", 200, {{"sample", true}}, "a sample (Mock data. Backend not implemented)"},
      {"/api/fail?kind=reply", 409, nullptr, "name x taken"},
  };
  for (const Case& c : cases) {
    Resp r = Do("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    const Json j = r.json();
    EXPECT_EQ(j["code"], c.code) << c.target;
    EXPECT_EQ(j.value("data", Json()), c.data) << c.target;
    EXPECT_EQ(j.value("mesg", ""), c.mesg) << c.target;
  }

  // /api/raw is not wrapped: its own status, body and content type reach the client, and its
  // message travels in the X-Restiva-Mesg header.
  Resp raw = Do("GET", "/api/raw");
  EXPECT_EQ(raw.status, 202);
  EXPECT_EQ(raw.body, "raw body");
  EXPECT_EQ(raw.Header("Content-Type"), "text/plain");
  EXPECT_EQ(raw.Header("X-Restiva-Mesg"), "accepted");

  // Both a non-standard throw ("other") and a std exception become code 500 with empty data and a
  // non-empty message, localised per Accept-Language (zh-CN is answered as zh-Hans); the first
  // stderr line is the failure text, and only the "other" case is checked for a "\n- (" line.
  for (const char* kind : {"other", "std"}) {
    testing::internal::CaptureStderr();
    Resp r = Do("GET", std::string("/api/fail?kind=") + kind, {{"Accept-Language", "zh-CN"}});
    const std::string err = testing::internal::GetCapturedStderr();
    const Json j = r.json();
    EXPECT_EQ(j["code"], 500);
    EXPECT_EQ(j["data"], "");
    EXPECT_EQ(r.Header("Content-Language"), "zh-Hans");
    EXPECT_FALSE(j.value("mesg", "").empty());
    EXPECT_TRUE(err.starts_with(std::string(kind) == "other" ? "boom\n" : "std failure\n")) << err;
    if (std::string(kind) == "other") {
      EXPECT_NE(err.find("\n- ("), std::string::npos) << err;
    }
  }
}

// An incoming version-00 traceparent is taken even in upper case: the reply's traceparent keeps
// the lower-cased trace id, gets a new span id, and keeps the caller's -01 flags although
// trace_flag is 0.
TEST(Tracing, TraceparentInAndOut) {
  trace_flag = 0;
  size_t before = SeenCount();
  Resp r = Do("GET", "/api/trace", {{"Traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01"}});
  const std::string out = r.json()["data"];
  // 55 = 2 version + 1 + 32 trace id + 1 + 16 span id + 1 + 2 flags, which is why substr(36, 16)
  // is the span id.
  ASSERT_EQ(out.size(), 55u);
  EXPECT_TRUE(out.starts_with("00-4bf92f3577b34da6a3ce929d0e0e4736-")) << out;
  EXPECT_TRUE(out.ends_with("-01")) << out;  // the caller's flags win over the flag function
  EXPECT_NE(out.substr(36, 16), "00f067aa0ba902b7");
  Seen s = WaitSeen(before);
  EXPECT_EQ(s.traceparent, out);
  EXPECT_EQ(s.parent, "00f067aa0ba902b7");
  EXPECT_EQ(s.span_name, "GET /api/trace");
  EXPECT_EQ(s.route, "/api/trace");
  EXPECT_EQ(s.code, 200);
  EXPECT_TRUE(s.had_args);

  before = SeenCount();
  // A traceparent whose version is not 00 is not used: a new trace id is made, there is no parent,
  // and the flags come from trace_flag (0, so -00); the chain endpoint adds a $user_login
  // attribute.
  Resp fresh = Do("GET", "/api/chain?user=carol", {{"Traceparent", "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  s = WaitSeen(before);
  EXPECT_NE(s.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(s.parent, "");
  EXPECT_TRUE(s.traceparent.ends_with("-00"));
  EXPECT_EQ(s.attrs, (std::map<std::string, std::string>{{"$user_login", "carol"}}));

  before = SeenCount();
  // A parameter refusal is still traced, with code 400, no Args and no attributes.
  Do("GET", "/api/echo");  // refused by its parameters: a record without Args
  s = WaitSeen(before);
  EXPECT_EQ(s.code, 400);
  EXPECT_FALSE(s.had_args);
  EXPECT_TRUE(s.attrs.empty());

  // With flag 2 the trace endpoint returns null data and no hook record is written, checked after
  // a fixed wait.
  trace_flag = 2;
  before = SeenCount();
  EXPECT_TRUE(Do("GET", "/api/trace").json()["data"].is_null());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SeenCount(), before);
  trace_flag = 0;
}

// Only a GET that accepts gzip is compressed; the body is inflated here and parsed to check it is
// the normal envelope, while a POST with the same header and a GET without it come back plain.
TEST(Gzip, OnlyGetRepliesAreCompressed) {
  Resp get = Do("GET", "/api/echo?n=3", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(get.Header("Content-Encoding"), "gzip");
  std::string plain;
  ASSERT_EQ(base::http::GzipDecompress(get.body, plain), nullptr);
  EXPECT_EQ(base::json::Parse(plain)["data"]["n"], 3);

  Resp post = Do("POST", "/api/echo?n=3", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(post.Header("Content-Encoding"), "<none>");
  EXPECT_EQ(post.json()["data"]["n"], 3);
  EXPECT_EQ(Do("GET", "/api/echo?n=3").Header("Content-Encoding"), "<none>");
}

// A body of over 11 MiB (11 << 20 bytes of name) gets code 413; a malformed one gets code 500
// whose data names the parse step, the method and the path without its query, so the t value never
// appears in the reply.
TEST(Bodies, BoundedAndNoTokenEchoed) {
  Resp big = Do("POST", "/api/chain?t=SECRET", {{"Content-Type", "application/json"}},
                R"({"user":")" + std::string(11 << 20, 'a') + R"("})");
  EXPECT_EQ(big.json()["code"], 413);
  Resp bad = Do("POST", "/api/chain?t=SECRET", {{"Content-Type", "application/json"}}, "{bad");
  const Json j = bad.json();
  EXPECT_EQ(j["code"], 500);
  EXPECT_EQ(j["data"], (Json{{"func", "parseArgs"}, {"method", "POST"}, {"uri", "/api/chain"}}));
  EXPECT_EQ(bad.body.find("SECRET"), std::string::npos);
}

// One answer on a raw connection: its head (status line and fields, up to the blank line) and
// its body of Content-Length bytes; an empty head when none came within the socket's wait.
std::pair<std::string, std::string> Answer(base::http::testing::Dialed& c) {
  char b[16384];
  for (;;) {
    if (size_t end = c.in.find("\r\n\r\n"); end != std::string::npos) {
      // The head keeps the CRLF of its last field (end + 2), so searches such as "\r\nConnection:
      // close\r\n" match the last field too.
      const std::string head = c.in.substr(0, end + 2);
      const size_t at = head.find("Content-Length: ");
      // Only the exact "Content-Length: " spelling is found; without it the body is empty. For
      // example a blank line at end = 100 and a length of 12 need 116 buffered bytes.
      const size_t want = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)));
      if (c.in.size() >= want) {
        std::string body = c.in.substr(end + 4, want - end - 4);
        // Bytes past this answer stay in c.in for the next call, which is how pipelined answers
        // are read one at a time.
        c.in.erase(0, want);
        return {head, body};
      }
    }
    ssize_t n = ::recv(c.fd, b, sizeof b, 0);
    // A closed socket, an error or the socket's timeout gives an empty pair, which the callers'
    // checks then report.
    if (n <= 0) return {};
    c.in.append(b, static_cast<size_t>(n));
  }
}

// Builds only the head of a POST from an origin the policy allows; the declared length need not
// match the bytes sent after it, and each extra field must end in CRLF.
std::string Post(const std::string& path, const std::string& type, uint64_t length,
                 const std::string& fields = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example.com\r\nContent-Type: " + type +
         "\r\n" + fields + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The framework's own refusals come before any of the body is waited for: a body declared far
// larger than what was sent is answered at once, with the policy's headers, and the connection
// ends after the answer (the rest is too much to drop).
TEST(Bodies, RefusalsComeBeforeTheBody) {
  // 50 MiB is declared but 1 MiB sent, so if the server waited for the body Answer would time out;
  // a prompt answer for each content type shows the refusal came first.
  constexpr uint64_t kDeclared = 50 << 20;
  const std::string sent(1 << 20, 'a');
  for (const std::string type : {"application/x-www-form-urlencoded", "application/json",
                                 "multipart/form-data; boundary=XyZ", "text/plain"}) {
    for (const auto& [path, fields, status, text] : std::vector<std::tuple<std::string, std::string, int, std::string>>{
             {"/api/raw", "", 405, "Method Not Allowed\n"},
             {"/api/safe", "X-Forwarded-For: 192.0.2.1\r\n", 404, "Not Found\n"},
         }) {
      base::http::testing::Dialed c(server->server.Port());
      testing::internal::CaptureStderr();
      c.Send(Post(path, type, kDeclared, fields) + sent);
      auto [head, body] = Answer(c);
      // The captured text is dropped; capturing only keeps the remote refusal's log out of the
      // test output.
      testing::internal::GetCapturedStderr();
      EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << type << " " << path << ": " << head;
      EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: https://app.example.com\r\n"), std::string::npos)
          << type << " " << path << ": " << head;
      EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << type << " " << path << ": " << head;
      EXPECT_EQ(body, text) << type << " " << path;
    }
  }
}

// A small chunked body refused before it is read is dropped with the answer when it has all come,
// and the request pipelined behind it is served.
TEST(Bodies, ASmallChunkedBodyRefusedAtOnceKeepsTheConnection) {
  // The chunked body is one 5-byte chunk and the closing zero chunk, followed by a pipelined GET;
  // the refused POSTs and the HEAD (answered 200 without its action) must keep the connection so
  // the second answer, echo n=7, arrives.
  for (const auto& [method, type, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"POST", "application/x-www-form-urlencoded", 405},
           {"POST", "text/plain", 405},
           {"HEAD", "application/x-www-form-urlencoded", 200},
       }) {
    base::http::testing::Dialed c(server->server.Port());
    c.Send(method + " /api/raw HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example.com\r\nContent-Type: " + type +
           "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\na=b&c\r\n0\r\n\r\nGET /api/echo?n=7 HTTP/1.1\r\nHost: x\r\n\r\n");
    auto [head, body] = Answer(c);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << method << " " << type << ": " << head;
    EXPECT_EQ(head.find("\r\nConnection: close\r\n"), std::string::npos) << method << " " << type << ": " << head;
    auto [next_head, next] = Answer(c);
    EXPECT_EQ(base::json::Parse(next.empty() ? "{}" : next)["data"]["n"], 7)
        << method << " " << type << ": " << next_head;
  }
}

// The head of an answer without its Date, which tells two answers apart by their time alone.
std::string Undated(std::string head) {
  // Erases from the CRLF before "Date: " up to the next CRLF, leaving that CRLF for the following
  // field, so two heads compare equal apart from their time.
  if (size_t at = head.find("\r\nDate: "); at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
  return head;
}

// A URL-encoded form or a JSON body is read no further than its parser reads it. One declared
// larger than its bound by more than the server drops is refused by its length, none of it read:
// answered at once with nothing of it sent, as a chunked body read past the bound is, and the
// connection ends after the answer. When what is left past the bound is small, it is dropped and
// the request behind it is served.
TEST(Bodies, AFormOrJSONBodyIsReadNoFurtherThanItsParserReads) {
  // kBound is the 10 MiB bound the test expects for form and JSON bodies; the expected messages
  // differ because each parser reports its own error.
  constexpr uint64_t kBound = 10 << 20;
  for (const auto& [type, mesg] : std::vector<std::pair<std::string, std::string>>{
           {"application/x-www-form-urlencoded", "http: POST too large"},
           {"application/json", "http: request body too large"}}) {
    const std::string start = type == "application/json" ? "{\"user\":\"" : "user=";
    {
      base::http::testing::Dialed c(server->server.Port());
      // Declares 50 MiB and sends none of it, so an answer can only come from refusing by length.
      c.Send(Post("/api/chain", type, 50 << 20));
      auto [head, body] = Answer(c);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << type << ": " << head;
      EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << type << ": " << head;
      const Json j = base::json::Parse(body.empty() ? "{}" : body);
      EXPECT_EQ(j.value("code", 0), 413) << type << ": " << body.substr(0, 200);
      EXPECT_EQ(j.value("mesg", ""), mesg) << type;

      base::http::testing::Dialed chunked(server->server.Port());
      // The chunk declares 11 MiB but only kBound + 512 KiB bytes follow, so the server must stop
      // past the bound without waiting for the rest; its answer must equal the length refusal
      // except for Date.
      const uint64_t size = kBound + (1 << 20);
      char line[32];
      // Chunk sizes are written in hex, hence %llx.
      std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(size));
      chunked.Send("POST /api/chain HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example.com\r\nContent-Type: " + type +
                   "\r\nTransfer-Encoding: chunked\r\n\r\n" + line + start +
                   std::string(kBound + (512 << 10) - start.size(), 'a'));
      auto [read_head, read_body] = Answer(chunked);
      EXPECT_EQ(Undated(head), Undated(read_head)) << type;
      EXPECT_EQ(body, read_body) << type;
    }
    {
      base::http::testing::Dialed c(server->server.Port());
      // 64 KiB over the bound with every byte sent: the excess is small enough to drop, so the
      // connection stays open and the pipelined GET is served.
      const uint64_t length = kBound + (64 << 10);
      c.Send(Post("/api/chain", type, length) + start + std::string(length - start.size(), 'a') +
             "GET /api/echo?n=7 HTTP/1.1\r\nHost: x\r\n\r\n");
      auto [head, body] = Answer(c);
      EXPECT_EQ(head.find("\r\nConnection: close\r\n"), std::string::npos) << type << ": " << head;
      EXPECT_EQ(base::json::Parse(body.empty() ? "{}" : body).value("mesg", ""), mesg) << type;
      auto [next_head, next] = Answer(c);
      EXPECT_EQ(base::json::Parse(next.empty() ? "{}" : next)["data"]["n"], 7) << type << ": " << next_head;
    }
  }
}

// What the framework builds of a form or a JSON body (its values, the arguments, an answer that
// repeats one) is held with the body: a server whose budget has room for the bytes alone, but not
// for that, refuses the read, and still serves a small one.
TEST(Bodies, WhatIsBuiltOfABodyIsHeldWithIt) {
  base::http::ServerOptions opts;
  // A 16 MiB budget on a second server with the same mux: the 3.75 MiB name (15 << 18 bytes) fits
  // as bytes, but the values built from it and an echo reply repeating it do not, so the read is
  // refused with code 500, and a small body right after is still served.
  opts.max_held_bytes = 16 << 20;  // of which 14 MiB for what handlers read
  base::http::testing::TestServer small(std::shared_ptr<base::http::Handler>(mux, [](auto*) {}), opts);
  const std::string name(15 << 18, 'n');  // 3.75 MiB: within the JSON decoder's bound
  for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
           {"application/x-www-form-urlencoded", "n=7&name=" + name},
           {"application/json", "{\"n\":7,\"name\":\"" + name + "\"}"}}) {
    {
      base::http::testing::Dialed c(small.server.Port());
      c.Send(Post("/api/echo", type, body.size()) + body);
      auto [head, answer] = Answer(c);
      const Json j = base::json::Parse(answer.empty() ? "{}" : answer);
      EXPECT_EQ(j.value("code", 0), 500) << type << ": " << head << answer.substr(0, 200);
      EXPECT_EQ(j.value("mesg", ""), "http: request body exceeds the server's memory budget") << type;
    }
    base::http::testing::Dialed c(small.server.Port());
    const std::string few = type == "application/json" ? "{\"n\":7,\"name\":\"bob\"}" : "n=7&name=bob";
    c.Send(Post("/api/echo", type, few.size()) + few);
    auto [head, answer] = Answer(c);
    EXPECT_EQ(base::json::Parse(answer.empty() ? "{}" : answer)["data"]["name"], "bob") << type << ": " << head;
  }
}

// Flattens a manifest reply to "METHOD endpoint" strings in reply order, or to one "code N mesg"
// string when code is not 200, so both outcomes compare as one vector.
std::vector<std::string> Listed(const Resp& r) {
  std::vector<std::string> out;
  const Json j = r.json();
  if (j["code"] != 200) return {"code " + std::to_string(j["code"].get<int>()) + " " + j.value("mesg", "")};
  for (const Json& e : j["data"]) out.push_back(e["method"].get<std::string>() + " " + e["endpoint"].get<std::string>());
  return out;
}

using Strings = std::vector<std::string>;

TEST(Manifest, Filters) {
  // Every route in the order the manifest returns them, with * for the any-method route;
  // "endpoint=/api/" expects all but the first entry.
  const Strings all{"GET /api",        "* /api/any",
                    "GET /api/chain",  "POST /api/chain",
                    "GET /api/echo",   "POST /api/echo",
                    "GET /api/fail",   "GET /api/mock",
                    "GET /api/raw",    "GET /api/safe",
                    "POST /api/safe",  "GET /api/slow",
                    "GET /api/trace"};
  EXPECT_EQ(Listed(Do("GET", "/api")), all);
  struct Case {
    std::string query;
    Strings want;
  } cases[] = {
      {"endpoint=/api/ch", {"GET /api/chain", "POST /api/chain"}},
      {"endpoint=/api", {"GET /api"}},
      {"endpoint=/api/", Strings(all.begin() + 1, all.end())},
      {"endpoint=/", {"code 404 No matching endpoint"}},
      {"endpoint=/nothing", {"code 404 No matching endpoint"}},
      {"endpoint=api", {"code 400 'api' does not start with '/' (arg: endpoint)"}},
      {"endpoint=/api/echo&method=get", {"GET /api/echo"}},
      {"method=PUT", {"code 400 case-insensitive text 'PUT' is not allowed (arg: method)"}},
      {"tags=status:obsoleted", {"POST /api/chain", "POST /api/echo"}},
      {"endpoint=/api/chain&tags=status:", {"GET /api/chain"}},
      {"tags=category:%E7%94%A8%E6%88%B7%E7%AE%A1%E7%90%86,%20STATUS%20:%20obsoleted",
       {"GET /api/chain", "POST /api/chain", "POST /api/echo"}},
  };
  // Endpoint filtering is a prefix match (/api/ch gives both chain routes) except that exactly
  // /api gives only itself; method is case-insensitive but limited to GET/POST/DELETE; a
  // comma-separated tag list matches routes with any listed tag, ignoring the spaces around it and
  // the key's case.
  for (const Case& c : cases) EXPECT_EQ(Listed(Do("GET", "/api?" + c.query)), c.want) << c.query;

  Resp bad = Do("GET", "/api?method=PUT");
  // A method refusal's data holds the text of the allowed values.
  EXPECT_EQ(bad.json()["data"], "GET/POST/DELETE (case-insensitive)");

  // tagsonly ignores the endpoint and method filters and returns one entry holding every tag key
  // with its values.
  const Json tags = Do("GET", "/api?tagsonly=true&endpoint=/ignored&method=get").json();
  EXPECT_EQ(tags["data"], Json::parse(R"([{"tags": {"category": ["用户管理"], "status": ["obsoleted"]}}])"));

  // The manifest also describes itself: its help text, an output spec carrying the fixed service
  // field, and the rule on its endpoint parameter.
  const Json self = Do("GET", "/api?endpoint=/api").json()["data"][0];
  EXPECT_EQ(self["help"], Json::array({"List of available APIs"}));
  EXPECT_EQ(self["output"][0]["spec"]["mesg"], "List of APIs");
  EXPECT_EQ(self["output"][0]["spec"]["service"], "example");
  EXPECT_EQ(self["output"][0]["spec"]["data"][0]["params"][0]["name"], "city");
  EXPECT_EQ(self["params"][0]["rules"], Json::parse(R"([["Must start with `/`"]])"));
}

}  // namespace
