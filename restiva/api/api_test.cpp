/*
 * Exercises endpoints through ServeHTTP and Prepare with recorded responses. The tests cover where
 * arguments come from and which source wins, bodies by media type, refusals of unreadable or
 * oversized bodies, path arguments, the registry's spec listing and mux patterns, global actions,
 * and the recovery of a raised 501 reply. Most tests build an endpoint with Echo, whose handler
 * sends back its whole argument set, so a test reads what parsing produced from the reply's data.
 * The Registry and Global fixtures reset the shared registry or global action list, so
 * registrations don't leak from one test into the next.
 */
#include "restiva/api/api.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"
#include "base/json.h"
#include "guardo/guardo.h"

namespace restiva::api {
namespace {

using internal::Json;
using internal::Reply;

// An endpoint whose one handler answers with every argument it was given: the declared ones
// under "args", the undeclared ones under "xtra".
APIPtr Echo(const std::string& path, std::vector<param::ParamPtr> params, const std::string& method = "POST") {
  // The action renders the argument set with a.String() and parses it back, so the reply's data is
  // an object mapping each name to its list of values, undeclared extras included.
  auto h = handler::New(method)->WithParams(std::move(params))->WithActions([](arg::Args& a, auto&, auto&) -> Result {
    Json d = base::json::Parse(a.String());
    return Reply::Make(200, false)->WithData(std::move(d));
  });
  return New(path)->WithHandlers(h);
}

Json Body(const base::http::ResponseRecorder& w) { return base::json::Parse(w.body); }

// Fails the test on any HTTP status other than 200 but still returns the parsed body, so a refusal
// carried in the JSON envelope (as in RefusalEnvelope) is read from its "code" field.
Json Call(const APIPtr& api, base::http::Request& r) {
  base::http::ResponseRecorder w;
  api->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 200) << w.body;
  return Body(w);
}

using Strings = std::vector<std::string>;
param::ParamPtr Text(const char* name) { return param::New<std::string>(name); }

TEST(ParseArgs, SourcesAndPrecedence) {
  auto api = Echo("/api/args", {Text("v"), Text("hdr"), Text("ck"), Text("ids"), Text("n"), Text("obj"), Text("q")});
  // The query's "V" and the body's "V" and "Ids" are written in other cases than the declared "v"
  // and "ids", so the expectations below show names being matched after normalisation.
  base::http::Request r("POST", "/api/args?V=query&q=1&q=2",
                        R"({"V": "body", "Ids": ["a", "b"], "n": 1.50, "obj": {"k": [1, 2]}, "hdr": "body"})");
  r.header.Set("Content-Type", "application/json; charset=utf-8");
  // The header "X-V" feeds argument "v"; with a header, a body and a query value for "v", the
  // query's text is the one left, since each later source replaces the earlier list.
  r.header.Add("X-V", "header");
  r.header.Add("X-Hdr", "one");
  // Two "X-Hdr" values make a two-item list, yet the body's single "hdr" replaces that whole list
  // instead of being appended to it.
  r.header.Add("X-Hdr", "two");
  r.header.Set("X-Extra", "kept");
  r.header.Set("Cookie", "Lang=en; ck=cookie");
  const Json d = Call(api, r)["data"];
  EXPECT_EQ(d["v"], Json::array({"query"}));  // header, then body, then query
  EXPECT_EQ(d["hdr"], Json::array({"body"}));  // the body replaces the header's whole list
  EXPECT_EQ(d["ck"], Json::array({"cookie"}));
  EXPECT_EQ(d["ids"], Json::array({"a", "b"}));
  // JSON numbers and objects reach a text parameter as their source text, so 1.50 stays "1.50"
  // rather than becoming 1.5.
  EXPECT_EQ(d["n"], Json::array({"1.50"}));                 // as written
  EXPECT_EQ(d["obj"], Json::array({R"({"k": [1, 2]})"}));  // as written
  EXPECT_EQ(d["q"], Json::array({"1", "2"}));
  EXPECT_EQ(d["Lang"], Json::array({"en"}));  // cookie names are taken as written
  // "X-Extra" is not declared, so it comes back as an extra under the name "extra".
  EXPECT_EQ(d["extra"], Json::array({"kept"}));
}

// In the first case "V=form&v=again" gives both names the key "v", and the later pair replaces the
// earlier, leaving ["again"]; the DELETE, text/plain, bad content type, empty and null cases leave
// "v" absent.
TEST(ParseArgs, BodiesByMediaType) {
  struct Case {
    const char* name;
    std::string method;
    std::string type;
    std::string body;
    Json want;  // the "v" argument, null when absent
  } cases[] = {
      {"urlencoded", "POST", "application/x-www-form-urlencoded", "V=form&v=again", Json::array({"again"})},
      {"urlencoded for PUT", "PUT", "application/x-www-form-urlencoded", "v=put", Json::array({"put"})},
      {"json for PATCH", "PATCH", "application/json", R"({"v":"patched"})", Json::array({"patched"})},
      {"body of a DELETE is not read", "DELETE", "application/json", R"({"v":"x"})", nullptr},
      {"other media types are not read", "POST", "text/plain", "v=x", nullptr},
      {"unparsable content type", "POST", "application/json;;;", R"({"v":"x"})", nullptr},
      {"empty json body", "POST", "application/json", "", nullptr},
      {"json null", "POST", "application/json", "null", nullptr},
      {"array of mixed values", "POST", "application/json", R"({"v":["a",1]})", Json::array({R"(["a",1])"})},
      {"multipart", "POST", "multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"V\"\r\n\r\nmulti\r\n"
       "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nfile body\r\n--XX--\r\n",
       Json::array({"multi"})},
  };
  for (const Case& c : cases) {
    // A fresh endpoint for each case takes any method, so PUT, PATCH and DELETE reach argument
    // parsing; "file" is declared only so the test can show that the multipart file part still
    // doesn't become an argument.
    auto api = Echo("/api/b", {Text("v"), Text("file")}, "*");
    base::http::Request r(c.method, "/api/b", c.body);
    r.header.Set("Content-Type", c.type);
    const Json d = Call(api, r)["data"];
    EXPECT_EQ(d.value("v", Json()), c.want) << c.name;
    EXPECT_FALSE(d.contains("file")) << c.name;  // uploaded files are not arguments
  }
}

// n parameters "k0=&k1=&..." (the form of a query or a body).
std::string ManyParams(size_t n) {
  std::string out;
  // Example: ManyParams(3) gives "k0=&k1=&k2=", three names each with an empty value.
  for (size_t i = 0; i < n; ++i) out += (i ? "&k" : "k") + std::to_string(i) + "=";
  return out;
}

TEST(ParseArgs, UnreadableBodies) {
  std::string many_members = "{";
  // Members k0 to k10000 make 10001, one past the bound of 10000 named in too_many.
  for (int i = 0; i <= 10000; ++i) many_members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  many_members += "}";
  const std::string too_many = "http: too many parameters (more than 10000)";
  // Well within the read's bound, far past what their decode may hold.
  std::string empty_texts = "{\"user\":[\"\"";
  // 200000 empty strings in a single array; the body stays small, but decoding it is refused with
  // too_large.
  for (int i = 1; i < 200000; ++i) empty_texts += ",\"\"";
  empty_texts += "]}";
  std::string distinct_keys = "{";
  // 100000 distinct 16-digit keys, each with an empty text value.
  for (int i = 0; i < 100000; ++i) distinct_keys += (i ? ",\"" : "\"") + std::to_string(1000000000000000 + i) + "\":\"\"";
  distinct_keys += "}";
  const std::string too_large = "json: value too large to decode (more than 4194304 bytes decoded)";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string query;  // added to the target
    int code;
    std::string mesg;  // empty: any text
  } cases[] = {
      {"invalid json", "application/json", "{\"v\": ", "", 500, ""},
      {"json that is no object", "application/json", "[1]", "", 500, ""},
      // A form body that does not parse is the client's fault: 400 with the parser's text.
      {"bad form escape", "application/x-www-form-urlencoded", "v=%zz", "", 400, "invalid URL escape \"%zz\""},
      {"bad form key escape", "application/x-www-form-urlencoded", "a=1&%g=2", "", 400, "invalid URL escape \"%g\""},
      {"form with a semicolon", "application/x-www-form-urlencoded", "a=1;b=2", "", 400,
       "invalid semicolon separator in query"},
      {"json body too large", "application/json", "{\"v\":\"" + std::string(11 << 20, 'a') + "\"}", "", 413, ""},
      {"form body too large", "application/x-www-form-urlencoded", "v=" + std::string(11 << 20, 'a'), "", 413, ""},
      {"too many query parameters", "text/plain", "", "&" + ManyParams(10000), 400, too_many},
      {"too many form parameters", "application/x-www-form-urlencoded", ManyParams(10001), "", 400, too_many},
      {"too many with the query", "application/x-www-form-urlencoded", ManyParams(9000), "&" + ManyParams(1000), 400,
       too_many},
      {"too many json members", "application/json", many_members, "", 400, too_many},
      {"json of many empty texts", "application/json", empty_texts, "", 500, too_large},
      // Refused as it is decoded, before the members are counted.
      {"json of many distinct keys", "application/json", distinct_keys, "", 500, too_large},
      {"multipart header folded with a blank line", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nX-A: 1\r\n \r\n\r\nbody\r\n--XyZ--\r\n", "", 400,
       "malformed MIME header: blank continuation line"},
  };
  // Every target carries the extra "t" parameter, so the query counts one more than its suffix:
  // "&" + ManyParams(10000) makes 10001 query parameters, and 9000 form parameters plus 1001 query
  // parameters also make 10001, each one past the bound.
  for (const Case& c : cases) {
    auto api = Echo("/api/b", {Text("v")});
    base::http::Request r("POST", "/api/b?t=SECRET-TOKEN" + c.query, c.body);
    r.header.Set("Content-Type", c.type);
    base::http::ResponseRecorder w;
    api->ServeHTTP(w, r);
    const Json b = Body(w);
    EXPECT_EQ(b["code"], c.code) << c.name;
    // Even where no exact text is required, the refusal must carry some message.
    EXPECT_FALSE(b.value("mesg", "").empty()) << c.name;
    if (!c.mesg.empty()) {
      EXPECT_EQ(b.value("mesg", ""), c.mesg) << c.name;
    }
    // The envelope names the failing stage, the method and the path without its query, and the
    // check after it requires that nothing from the query's text is echoed in the body.
    EXPECT_EQ(b["data"], (Json{{"func", "parseArgs"}, {"method", "POST"}, {"uri", "/api/b"}})) << c.name;
    EXPECT_EQ(w.body.find("SECRET"), std::string::npos) << c.name;
  }
  // The bound itself is accepted.
  auto api = Echo("/api/b", {Text("v")}, "GET");
  // Exactly 10000 query parameters and no "t" parameter: at the bound, not over it, so the request
  // is served.
  base::http::Request r("GET", "/api/b?" + ManyParams(10000));
  EXPECT_EQ(Call(api, r)["code"], 200);
}

// The stage before the body leaves an OPTIONS request whole to ServeHTTP, its body read ahead
// by the server's bound (it is no source of arguments), as an admitted POST's is by its parser's.
TEST(ParseArgs, AnOptionsBodyIsReadAheadAsAnyOther) {
  auto api = New("/api/o")->WithHandlers(handler::New("OPTIONS"), handler::POST());
  constexpr uint64_t kServer = base::http::BodyPlan::kServerBound;
  // OPTIONS bodies of every media type are read ahead up to the server bound; a POST form body is
  // read to one byte past the form size limit, and a POST of text/plain, which no parser reads,
  // falls back to the server bound.
  for (const auto& [method, type, pre_read] : std::vector<std::tuple<std::string, std::string, uint64_t>>{
           {"OPTIONS", "application/x-www-form-urlencoded", kServer},
           {"OPTIONS", "application/json", kServer},
           {"OPTIONS", "text/plain", kServer},
           {"POST", "application/x-www-form-urlencoded", base::http::kMaxFormSize + 1},
           {"POST", "text/plain", kServer}}) {
    base::http::Request r(method, "/api/o", "x");
    r.header.Set("Content-Type", type);
    base::http::ResponseRecorder w;
    const base::http::BodyPlan plan = api->Prepare(w, r);
    // For all of these, Prepare neither answers nor writes a header, leaving the request to
    // ServeHTTP.
    EXPECT_FALSE(plan.answered || w.wrote_header) << method << " " << type;
    EXPECT_EQ(plan.pre_read, pre_read) << method << " " << type;
  }
}

TEST(ParseArgs, PathArguments) {
  auto api = Echo("/api/node/{ID}/{rest...}", {Text("id"), Text("rest"), Text("none")}, "GET");
  // PathArgs keeps the names as written in braces ("ID"), while the declared parameter "id" still
  // receives its value after normalisation.
  EXPECT_EQ(api->PathArgs(), (Strings{"ID", "rest"}));
  base::http::Request r("GET", "/api/node/7/a/b?id=query");
  // The path values are set by hand, as a mux match would set them; the query's "id=query" is then
  // overridden by the path's "7".
  r.SetPathValue("ID", "7");
  r.SetPathValue("rest", "a/b");
  const Json d = Call(api, r)["data"];
  EXPECT_EQ(d["id"], Json::array({"7"}));  // path arguments come last and win
  EXPECT_EQ(d["rest"], Json::array({"a/b"}));
}

TEST(ParseArgs, RefusalEnvelope) {
  // "n" must lie between 1 and 9999, so 12345 fails the checker.
  auto api = Echo("/api/r", {param::New<internal::Int>("n")->WithCheckers({param::ValueBetween<internal::Int>(1, 9999)})}, "GET");
  base::http::Request r("GET", "/api/r?n=12345");
  // With English chosen, the message groups digits ("12,345"); the envelope carries code 400, and
  // its data holds the checker's help text.
  r.header.Set("Accept-Language", "en");
  const Json b = Call(api, r);
  EXPECT_EQ(b["code"], 400);
  EXPECT_EQ(b["mesg"], "value (12,345) greater than max (9,999) (arg: n)");
  EXPECT_EQ(b["data"], "value between 1~9,999");
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { restiva::detail::ResetRegistry(); }
  void TearDown() override { restiva::detail::ResetRegistry(); }
};

TEST_F(Registry, SpecsFilterAndSort) {
  base::http::ServeMux mux;
  auto get = [] { return handler::GET()->WithActions([](auto&, auto&, auto&) -> Result { return {}; }); };
  // The hidden DELETE handler never appears in the listings below.
  Register(New("/api/ui/b")->WithHandlers(get(), handler::POST(), handler::New("DELETE")->IsHidden()), {&mux});
  // Written without a leading slash; the listing shows it as "/api/ui/a".
  Register(New("api/ui/a")->WithHandlers(handler::POST(), get()), {&mux});
  Register(New("/api/other")->WithHandlers(get()), {&mux});
  Register(New("/api/tree/?")->WithHandlers(get()), {&mux});
  auto list = [](std::string_view ep, std::string_view method) {
    Strings out;
    for (const ApiSpec& s : Specs(ep, method, nullptr)) out.push_back(s.Method + " " + s.Endpoint);
    return out;
  };
  // Filtering by the "/api/ui" prefix leaves out the other endpoints; entries come ordered by
  // endpoint and then by method.
  EXPECT_EQ(list("/api/ui", ""), (Strings{"GET /api/ui/a", "POST /api/ui/a", "GET /api/ui/b", "POST /api/ui/b"}));
  // The method filter ignores case ("get"), and the "/?" endpoint gives two GET entries.
  EXPECT_EQ(list("", "get"), (Strings{"GET /api/other", "GET /api/tree/?", "GET /api/tree/?", "GET /api/ui/a",
                                      "GET /api/ui/b"}));
  // "Post" matches POST, and the full path selects a single endpoint.
  EXPECT_EQ(list("/api/ui/a", "Post"), (Strings{"POST /api/ui/a"}));
  EXPECT_TRUE(list("/nothing", "").empty());
  // The "/?" endpoint answers both with and without its trailing slash.
  for (const char* path : {"/api/tree", "/api/tree/", "/api/tree/deeper"}) {
    base::http::Request r("GET", path);
    std::string pattern;
    // Match fills the pattern it chose, so a non-empty pattern means a registered pattern answered
    // that path.
    mux.Match(r, pattern);
    EXPECT_FALSE(pattern.empty()) << path;
  }
}

TEST_F(Registry, SamePathTwiceStopsStartUp) {
  base::http::ServeMux mux;
  Register(New("/api/dup")->WithHandlers(handler::GET()), {&mux});
  // Registering the same path a second time raises guardo::Panic.
  EXPECT_THROW(Register(New("/api/dup")->WithHandlers(handler::GET()), {&mux}), guardo::Panic);
}

TEST_F(Registry, SpecMarksPathParametersRequiredAndSortsReplies) {
  auto h = handler::GET(param::New<std::string>("id"), param::New<std::string>("rest"), param::New<std::string>("q"))
               ->WithReplySpec(Reply::Make(404, false), Reply::Make(200, true)->WithMimeType("text/csv"));
  auto specs = New("/api/x/{Id}/{rest...}")->WithHandlers(h)->Spec(nullptr);
  ASSERT_EQ(specs.size(), 1u);
  const Json j = specs[0].ToJson();
  // Parameters come back ordered by name (id, q, rest); "id" is required because it matches the
  // path argument "{Id}".
  EXPECT_EQ(j["params"][0]["name"], "id");
  EXPECT_EQ(j["params"][0]["required"], true);
  EXPECT_EQ(j["params"][1]["name"], "q");
  EXPECT_EQ(j["params"][1]["required"], false);
  EXPECT_EQ(j["params"][2]["required"], false);  // a "{name...}" wildcard does not count
  EXPECT_EQ(j["output"][0]["mime"], "text/csv");
  EXPECT_EQ(j["output"][0]["raw"], true);
  EXPECT_EQ(j["output"][1]["spec"]["code"], 404);
  // A reply with no MIME type set is listed as "application/json".
  EXPECT_EQ(j["output"][1]["mime"], "application/json");
}

class Global : public ::testing::Test {
 protected:
  void TearDown() override { restiva::detail::ResetGlobalActions(); }
};

TEST_F(Global, ActionsRunBeforeArgumentsAndCanStopTheRequest) {
  // Each call builds a fresh endpoint whose action answers with the context value "seen", which
  // only a global action can put there; access control limits the clients to the range.
  auto endpoint = [] {
    return New("/api/g")->WithHandlers(
        handler::GET(param::New<internal::Int>("n")->IsRequired())
            ->WithActions([](arg::Args& a, auto&, auto&) -> Result {
              return Reply::Make(200, false)->WithData(arg::GetContext<std::string>(a, "seen"));
            })
            ->WithAccessControl(NewNetRange(), false));
  };
  int runs = 0;
  struct Case {
    const char* name;
    Action second;  // null: none
    int status;
    std::string body_part;
  } cases[] = {
      {"goes on", nullptr, 200, "\"data\": \"global\""},
      {"raw reply keeps its flag", [](auto&, auto&, auto&) -> Result { return Reply::Make(418, true)->WithData("tea"); },
       418, "tea"},
      {"error", [](auto&, auto&, auto&) -> Result { return base::NewError("50% off"); }, 200, "\"mesg\": \"50% off\""},
      {"other value", [](auto&, auto&, auto&) -> Result { return 1.5; }, 200, "\"code\": 500"},
  };
  for (const Case& c : cases) {
    restiva::detail::ResetGlobalActions();
    runs = 0;
    // This first global action counts its runs, leaves the "seen" context value and returns the
    // argument set itself so that the request goes on.
    AddGlobalAction([&](arg::Args& a, auto&, auto&) -> Result {
      ++runs;
      a.WithContext("seen", std::string("global"));
      return a;
    });
    // The second action decides the outcome: a raw 418 reply goes out with its own status, an
    // error becomes a 200 envelope whose message keeps the "%" as written, and any other value
    // becomes an envelope with code 500 and a logged complaint naming its type.
    if (c.second) AddGlobalAction(c.second);
    auto api = endpoint();
    base::http::Request r("GET", "/api/g?n=1");
    r.remote_addr = "127.0.0.1:9";
    base::http::ResponseRecorder w;
    // Stderr is captured so the complaint about an invalid reply can be checked for the "other
    // value" case.
    testing::internal::CaptureStderr();
    api->ServeHTTP(w, r);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.code, c.status) << c.name;
    EXPECT_NE(w.body.find(c.body_part), std::string::npos) << c.name << ": " << w.body;
    // Whichever second action runs, the first runs exactly once per request.
    EXPECT_EQ(runs, 1) << c.name;
    if (std::string(c.name) == "other value") {
      EXPECT_TRUE(err.starts_with("invalid global action reply 'float64'")) << err;
    }
  }
  // Refused by the access control: no global action runs.
  runs = 0;
  auto api = endpoint();
  base::http::Request outside("GET", "/api/g?n=1");
  base::http::ResponseRecorder w;
  testing::internal::CaptureStderr();
  // This request has no remote address, unlike the admitted one above; it is refused with 404
  // before any global action runs, so runs stays 0.
  api->ServeHTTP(w, outside);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(runs, 0);
}

TEST(Recovery, FailureCarrying501IsAnsweredWithTheMock) {
  // The action raises a 501 reply instead of returning one; recovery answers with the reply spec's
  // sample data, code 200 and the mock message.
  auto api = New("/api/m")->WithHandlers(
      handler::GET()
          ->WithActions([](auto&, auto&, auto&) -> Result { guardo::Raise(Reply::Make(501, false)); })
          ->WithReplySpec(Reply::Make(200, false)->WithData("sample")));
  base::http::Request r("GET", "/api/m");
  const Json b = Call(api, r);
  EXPECT_EQ(b["code"], 200);
  EXPECT_EQ(b["data"], "sample");
  EXPECT_EQ(b["mesg"], "Mock data. Backend not implemented");
}

}  // namespace
}  // namespace restiva::api
