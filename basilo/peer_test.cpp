#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/testing/stack.h"
#include "restiva/trace.h"
#include "tests/fakes/fakes.h"
#include "basilo/basilo.h"

namespace {

using basilo::PeerRequest;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(MakeRequest, MethodsQueryAndBody) {
  base::http::Values a;
  a.Set("a", "1");
  base::http::Values b;
  b.Set("b", "x y");
  struct Case {
    std::string method, address;
    const base::http::Values* values;
    std::string url, body;
  } cases[] = {
      {"GET", "http://peer/p?old=2&t=x", &a, "http://peer/p?a=1", ""},
      {"GET", "http://peer/p?old=2", nullptr, "http://peer/p", ""},
      {"DELETE", "http://peer/p?old=2", &a, "http://peer/p?a=1", ""},
      {"POST", "http://peer/p?keep=1", &b, "http://peer/p?keep=1", "b=x+y"},
      {"POST", "http://peer/p", nullptr, "http://peer/p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.address);
    auto [req, err] = basilo::MakeRequest(c.method, c.address, c.values);
    ASSERT_EQ(err, nullptr);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->url, c.url);
    EXPECT_EQ(req->body, c.body);
    EXPECT_EQ(req->header.Get("Content-Type"), "application/x-www-form-urlencoded");
    // No version is registered here: the program name and a blank.
    EXPECT_EQ(req->header.Get("User-Agent"), "basilo_test ");
    EXPECT_FALSE(req->deadline);
  }
}

TEST(MakeRequest, Refusals) {
  for (std::string m : {"PUT", "get", ""}) {
    auto [req, err] = basilo::MakeRequest(m, "http://peer/p", nullptr);
    EXPECT_FALSE(req);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "method '" + m + "' not supported");
  }
  auto [req, err] = basilo::MakeRequest("GET", "http://peer/p%zz?t=secret", nullptr);
  EXPECT_FALSE(req);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error().find("secret"), std::string::npos) << err->Error();
}

// One process-wide value: the steps run in order.
TEST(SysVer, RegistersAndReturns) {
  EXPECT_EQ(basilo::SysVer(), "");
  EXPECT_EQ(basilo::SysVer({"463", "2275b5b"}), "V463.2275b5b");
  EXPECT_EQ(basilo::SysVer({"463", "2275b5b", "master"}), "V463.2275b5b");
  EXPECT_EQ(basilo::SysVer({"463"}), "V463.");
  EXPECT_EQ(basilo::SysVer({"463", "2275b5b", "dev"}), "V463.2275b5b/dev");
  EXPECT_EQ(basilo::SysVer(), "V463.2275b5b/dev");
  auto [req, err] = basilo::MakeRequest("GET", "http://peer/", nullptr);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header.Get("User-Agent"), "basilo_test V463.2275b5b/dev");
}

TEST(TlsName, OnlyHttpsToABareAddressWithHost) {
  struct Case {
    std::string url, host, want;
  } cases[] = {
      {"https://10.1.2.3/api", "peer.example", "peer.example"},
      {"https://10.1.2.3:8443/api", "peer.example", ""},  // with a port: the shared client
      {"https://10.1.2.3/api", "", ""},
      {"http://10.1.2.3/api", "peer.example", ""},
      {"https://peer.example/api", "other.example", ""},
      {"https://[::1]/api", "peer.example", ""},  // brackets are part of the host as written
  };
  for (const Case& c : cases) {
    PeerRequest r("GET", c.url);
    r.host = c.host;
    EXPECT_EQ(basilo::detail::TlsNameFor(r), c.want) << c.url << " host " << c.host;
  }
}

struct Ids {
  int64_t id = 0;
  uint64_t mask = 0;
};
void from_json(const Json& j, Ids& v) {
  j.at("id").get_to(v.id);
  j.at("mask").get_to(v.mask);
}

class PeerCall : public ::testing::Test {
 protected:
  void TearDown() override { basilo::detail::SetPeerDeadline(basilo::kPeerDeadline); }

  PeerRequest Get(std::string path_and_query) {
    auto [req, err] = basilo::MakeRequest("GET", peer.Url(path_and_query), nullptr);
    EXPECT_EQ(err, nullptr);
    return *req;
  }
  fakes::FakePeer peer;
};

TEST_F(PeerCall, DataComesBackWithExactIntegers) {
  peer.Reply(200, Json::parse(R"({"id": 9007199254740993, "mask": 18446744073709551615})"));
  Json data;
  EXPECT_EQ(basilo::ExecRestivaRequest(Get("/p"), &data), nullptr);
  EXPECT_EQ(data["id"].get<int64_t>(), 9007199254740993);
  Ids ids;
  EXPECT_EQ(basilo::ExecRestivaRequest(Get("/p"), &ids), nullptr);
  EXPECT_EQ(ids.id, 9007199254740993);
  EXPECT_EQ(ids.mask, UINT64_MAX);
  // Without a place for the data, success is all.
  EXPECT_EQ(basilo::ExecRestivaRequest(Get("/p")), nullptr);
}

TEST_F(PeerCall, PeerRefusalIsReturnedAsThatReply) {
  peer.Reply(404, Json{{"why", "gone"}}, "not found");
  auto r = basilo::ExecRestivaRequest(Get("/p"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, 404);
  EXPECT_EQ(r->Mesg(), "not found");
  EXPECT_EQ(std::get<Json>(r->Data), (Json{{"why", "gone"}}));
  EXPECT_EQ(r->Error(), "HTTP/404 not found");
}

TEST_F(PeerCall, FailuresBecomeCode500WithTheTextOnly) {
  struct Case {
    std::string name;
    fakes::Answer answer;
    std::string mesg;  // empty: checked for a prefix below
  } cases[] = {
      {"http 502", {.status = 502, .body = "bad"}, "502 Bad Gateway"},
      {"malformed", {.body = "{\"code\": 200,"}, "unexpected end of JSON input"},
      {"no envelope", {.body = "[1,2]"}, "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"code not a number", {.body = R"({"code": "200"})"}, "reply.Unmarshal: code missing or invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Set(c.answer);
    auto r = basilo::ExecRestivaRequest(Get("/p?t=hub-token"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, 500);
    EXPECT_EQ(r->Mesg(), c.mesg);
    // The call stack goes to the log, never to a client.
    EXPECT_FALSE(r->HasData());
  }
}

// The bytes of an answer are bounded by the client, what decoding it costs by its values and by
// the bytes its decode holds: one value past the count fails the call as an answer too large, in
// the client's words.
TEST_F(PeerCall, AnAnswerOfMoreValuesThanTheBudgetFailsAsTooLarge) {
  // The envelope, its "code" and its "data" are three values; the items of data the rest. Numbers
  // cost their slot in the list alone, so the count decides before the bytes do.
  auto envelope = [](size_t items) {
    std::string b = R"({"code":200,"data":[)";
    b.reserve(b.size() + 2 * items + 2);
    for (size_t i = 0; i < items; ++i) b += i == 0 ? "0" : ",0";
    return b + "]}";
  };
  peer.Set({.body = envelope(basilo::kPeerAnswerValues - 3)});
  Json data;
  EXPECT_EQ(basilo::ExecRestivaRequest(Get("/p?t=hub-token"), &data), nullptr);
  EXPECT_EQ(data.size(), basilo::kPeerAnswerValues - 3);

  peer.Set({.body = envelope(basilo::kPeerAnswerValues - 2)});
  auto r = basilo::ExecRestivaRequest(Get("/p?t=hub-token"), &data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, 500);
  EXPECT_EQ(r->Mesg(), "Get \"/p\": answer too large (more than 2000000 values)");
  EXPECT_FALSE(r->HasData());
}

// Well under the value count, an object of many distinct keys costs some 100 bytes a member: its
// decode stops at the bytes' bound, and the call fails as an answer too large to decode.
TEST_F(PeerCall, AnAnswerPastTheDecodeBytesFailsAsTooLargeToDecode) {
  std::string b = R"({"code":200,"data":{)";
  b.reserve(b.size() + 1'500'000 * 21 + 2);
  char member[32];
  for (int i = 0; i < 1'500'000; ++i) {
    std::snprintf(member, sizeof member, "%s\"k%015d\":0", i ? "," : "", i);
    b += member;
  }
  b += "}}";
  peer.Set({.body = b});
  Json data = "unchanged";
  auto r = basilo::ExecRestivaRequest(Get("/p?t=hub-token"), &data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, 500);
  EXPECT_EQ(r->Mesg(), "Get \"/p\": answer too large to decode (more than 67108864 bytes decoded)");
  EXPECT_FALSE(r->HasData());
  EXPECT_EQ(data, "unchanged");
  EXPECT_LE(basilo::detail::LastAnswerHeld(), basilo::kPeerAnswerBytes);
  // It stopped near the bound, not at once.
  EXPECT_GE(basilo::detail::LastAnswerHeld(), basilo::kPeerAnswerBytes / 2);
}

TEST_F(PeerCall, TypedDataThatDoesNotFitFails) {
  peer.Reply(200, Json{{"id", "nine"}, {"mask", 1}});
  Ids ids;
  auto r = basilo::ExecRestivaRequest(Get("/p"), &ids);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, 500);
  EXPECT_NE(r->Mesg().find("number"), std::string::npos) << r->Mesg();
}

TEST_F(PeerCall, DeadlinesEndSilentPeersAndTextsLeaveTheQueryOut) {
  peer.Hang();
  // The default deadline, shortened for the test.
  basilo::detail::SetPeerDeadline(200ms);
  auto r = basilo::ExecRestivaRequest(Get("/slow?t=hub-token"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, 500);
  // The client's text leaves the peer's address out; the log's report has it.
  EXPECT_EQ(r->Mesg(), "Get \"/slow\": context deadline exceeded");

  // The caller's own deadline wins over the default.
  basilo::detail::SetPeerDeadline(basilo::kPeerDeadline);
  PeerRequest req = Get("/slow?t=hub-token");
  req.deadline = std::chrono::steady_clock::now() + 200ms;
  const auto t0 = std::chrono::steady_clock::now();
  base::Error err = basilo::ExecHttpRequest(req);
  ASSERT_NE(err, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(err->Error().find("hub-token"), std::string::npos) << err->Error();
}

TEST_F(PeerCall, RefusedConnection) {
  std::string url;
  {
    fakes::FakePeer gone;
    url = gone.Url("/p?t=hub-token");
  }
  auto [req, err] = basilo::MakeRequest("GET", url, nullptr);
  auto r = basilo::ExecRestivaRequest(*req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, 500);
  EXPECT_NE(r->Mesg().find("connection refused"), std::string::npos) << r->Mesg();
  EXPECT_EQ(r->Mesg().find("hub-token"), std::string::npos) << r->Mesg();
}

TEST_F(PeerCall, HandleSeesTheResponseAndDecidesTheResult) {
  peer.Status(201, "made");
  std::string seen;
  base::Error err = basilo::ExecHttpRequest(Get("/p"), [&](const PeerRequest& rq, const basilo::PeerResponse& rs) {
    EXPECT_TRUE(rq.deadline);  // the copy that went out carries the default deadline
    seen = std::to_string(rs.status) + " " + rs.body;
    return base::NewError("handle says no");
  });
  EXPECT_EQ(seen, "201 made");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "handle says no");

  err = basilo::ExecHttpRequest(Get("/p"), [](const PeerRequest&, const basilo::PeerResponse&) -> base::Error {
    guardo::Raise("handle raised");
  });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "handle raised");
}

TEST_F(PeerCall, HeadersReachThePeer) {
  base::http::Request caller("GET", "/api/x");
  caller.header.Set("Traceparent", "00-0123456789abcdef0123456789ABCDEF-0011223344556677-01");
  restiva::TraceContext* t = restiva::ApiOnEnter(caller, "/api/x");
  ASSERT_NE(t, nullptr);
  base::http::Values v;
  v.Set("k", "v w");
  auto [req, err] = basilo::MakeRequest("POST", peer.Url("/form"), &v);
  basilo::PassTraceparent(*req, caller);
  EXPECT_EQ(basilo::ExecRestivaRequest(*req), nullptr);
  ASSERT_EQ(peer.Count(), 1u);
  const fakes::Received got = peer.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, "k=v+w");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The blank that ends a User-Agent without version is trimmed off by the receiving server.
  EXPECT_TRUE(got.header.Get("User-Agent").starts_with("basilo_test")) << got.header.Get("User-Agent");
  // This request's span becomes the parent of the peer's.
  EXPECT_EQ(got.header.Get("Traceparent"), t->Traceparent());
  EXPECT_EQ(got.header.Get("Traceparent").substr(0, 36), "00-0123456789abcdef0123456789abcdef-");
  restiva::ApiOnExit(caller, nullptr);

  // A request without a trace record passes nothing on.
  base::http::Request untraced("GET", "/api/y");
  basilo::PassTraceparent(*req, untraced);
  EXPECT_EQ(req->header.Get("Traceparent"), got.header.Get("Traceparent"));
}

// A peer's data as deep as the reader takes it (the envelope at the bound) reaches the caller
// on a request thread's stack; one level more is the reader's refusal.
TEST(ExecRestivaRequest, DataAsDeepAsTheReaderTakesOnARequestThreadsStack) {
  fakes::FakePeer peer;
  peer.SetFor("/at", {.body = "{\"code\":200,\"data\":" + base::testing::NestedJson(9999) + "}"});
  peer.SetFor("/past", {.body = "{\"code\":200,\"data\":" + base::testing::NestedJson(10000) + "}"});
  restiva::ReplyPtr at, past;
  size_t depth = 0;
  base::testing::OnStack(1 << 20, [&] {
    Json data;
    at = basilo::ExecRestivaRequest(PeerRequest("GET", peer.Url("/at")), &data);
    for (const Json* v = &data; v->is_structured(); v = &v->front()) ++depth;
    Json none;
    past = basilo::ExecRestivaRequest(PeerRequest("GET", peer.Url("/past")), &none);
  });
  EXPECT_EQ(at, nullptr) << at->Mesg();
  EXPECT_EQ(depth, 9999u);
  ASSERT_NE(past, nullptr);
  EXPECT_EQ(past->Code, 500);
  EXPECT_NE(past->Mesg().find("exceeded max depth"), std::string::npos) << past->Mesg();
}

// Failure texts for clients lose the peer's address in every form the client writes it.
TEST(WithoutPeerAddress, LeavesTheAddressOut) {
  struct Case {
    const char* text;
    const char* url;
    const char* want;
  } cases[] = {
      {R"(Get "http://10.0.0.5:8080/api/auth": dial tcp 10.0.0.5:8080: connect: connection refused)",
       "http://10.0.0.5:8080/api/auth?t=secret", R"(Get "/api/auth": dial tcp peer: connect: connection refused)"},
      {R"(Get "https://b2s.internal/api/x": dial tcp: lookup b2s.internal: no such host)", "https://b2s.internal/api/x",
       R"(Get "/api/x": dial tcp: lookup peer: no such host)"},
      {R"(Get "http://[fd00::5]:81/p": dial tcp [fd00::5]:81: connect: connection refused)", "http://[fd00::5]:81/p",
       R"(Get "/p": dial tcp peer: connect: connection refused)"},
      {R"(Get "http://10.0.0.5:8080/p": Failed to connect to 10.0.0.5 port 8080 after 0 ms: Couldn't connect to server)",
       "http://10.0.0.5:8080/p", R"(Get "/p": Failed to connect to peer port 8080 after 0 ms: Couldn't connect to server)"},
      {R"(Get "http://[fd00::5]/p": Failed to connect to fd00::5 port 80)", "http://[fd00::5]/p",
       R"(Get "/p": Failed to connect to peer port 80)"},
      {"502 Bad Gateway", "http://10.0.0.5:8080/p", "502 Bad Gateway"},
      {"not a URL at all", "%zz", "not a URL at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(basilo::WithoutPeerAddress(c.text, c.url), c.want) << c.text;
}

}  // namespace
