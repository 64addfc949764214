/*
 * Tests the handler: how Exec turns each action result into a sent reply and an outcome, the mock
 * served for 501, the start-up builders, argument validation with extras, and the manifest help
 * and parameter list.
 */
#include "restiva/handler/handler.h"

#include <gtest/gtest.h>

#include "base/http/recorder.h"
#include "base/json.h"
#include "guardo/guardo.h"

namespace restiva::handler {
namespace {

using internal::Json;
using internal::Reply;

// What Serve observed: the recorded status, the body parsed as JSON, and the reply Exec returned.
struct Sent {
  int status = 0;
  Json body;
  ReplyPtr outcome;
};

// Runs Exec once for a GET with a pooled argument set carrying an "en" printer; body stays default
// when nothing was written.
Sent Serve(const HandlerPtr& h, const std::string& path = "/api/t") {
  base::http::ResponseRecorder w;
  base::http::Request r("GET", path);
  arg::ArgsPtr a = arg::Acquire();
  a->WithLocalizer(internal::NewPrinter("en"));
  Sent s;
  s.outcome = h->Exec(*a, w, r);
  s.status = w.code;
  if (!w.body.empty()) s.body = base::json::Parse(w.body);
  return s;
}

// Returning the argument set tells Exec to go on to the next action with it.
Result Next(arg::Args& a, base::http::ResponseWriter&, base::http::Request&) { return a; }

TEST(Exec, ActionOutcomes) {
  struct Case {
    const char* name;
    std::vector<Action> chain;
    int code;
    std::string mesg;
  } cases[] = {
      {"args then reply", {Next, [](auto&, auto&, auto&) -> Result { return Reply::Make(200, false)->WithData("ok"); }}, 200, ""},
      {"every action goes on", {Next, Next}, 500, "action chain broken"},
      {"error text is final", {[](auto&, auto&, auto&) -> Result { return base::NewError("disk 100% full %d"); }}, 500,
       "disk 100% full %d"},
      {"other value", {[](auto&, auto&, auto&) -> Result { return 42; }}, 500, "/api/t: invalid action reply 'int'"},
      {"an error that is a reply", {[](auto&, auto&, auto&) -> Result {
         return base::Error(Reply::Make(403, false)->WithHelp("no"));
       }}, 403, "no"},
  };
  // An error's text is sent literally, its '%' not read as a verb; an error that wraps a reply is
  // answered with that reply, code 403 and its help.
  for (Case& c : cases) {
    Sent s = Serve(New("GET")->WithActions(c.chain));
    // Every reply leaves with HTTP status 200; the reply's own code travels in the JSON body.
    EXPECT_EQ(s.status, 200) << c.name;
    EXPECT_EQ(s.body["code"], c.code) << c.name;
    EXPECT_EQ(s.body.value("mesg", ""), c.mesg) << c.name;
    ASSERT_NE(s.outcome, nullptr);
    EXPECT_EQ(s.outcome->Code, c.code) << c.name;
  }
}

// An action that writes the response itself and returns an empty Result ends the chain: Exec
// returns null and the counting action never runs.
TEST(Exec, TheChainStopsAtTheFirstAnswer) {
  int later = 0;
  auto count = [&](arg::Args& a, base::http::ResponseWriter&, base::http::Request&) -> Result {
    ++later;
    return a;
  };
  Sent s = Serve(New("GET")->WithActions(
      [](arg::Args&, base::http::ResponseWriter& w, base::http::Request&) -> Result {
        w.WriteHeader(202);
        return {};
      },
      count));
  EXPECT_EQ(s.status, 202);
  EXPECT_EQ(s.outcome, nullptr);
  EXPECT_EQ(later, 0);
}

// Returning another argument set swaps it in, so the second action reads the context of "other",
// not of the set Serve acquired.
TEST(Exec, ArgsHandedOnReachTheNextAction) {
  arg::ArgsPtr other = arg::Acquire();
  other->WithContext("who", std::string("second set"));
  Sent s = Serve(New("GET")->WithActions(
      [&](arg::Args&, auto&, auto&) -> Result { return *other; },
      [](arg::Args& a, auto&, auto&) -> Result {
        return Reply::Make(200, false)->WithData(arg::GetContext<std::string>(a, "who"));
      }));
  EXPECT_EQ(s.body["data"], "second set");
}

// Raw replies from actions take the handler's raw flag, false here, so the body is still the JSON
// envelope.
TEST(Exec, RawRepliesOfActionsAreSentAsJSON) {
  Sent s = Serve(New("GET")->WithActions([](auto&, auto&, auto&) -> Result {
    return Reply::Make(202, true)->WithData("body text");
  }));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body["code"], 202);
  EXPECT_FALSE(s.outcome->Raw);
}

TEST(Mock, NotImplementedAndDocumentedReplies) {
  auto doc = [] { return Reply::Make(200, false)->WithData(Json{{"id", 7}})->WithHelp("found %d items", {base::Value(3)}); };
  auto returns501 = [](auto&, auto&, auto&) -> Result { return Reply::Make(501, false); };
  struct Case {
    const char* name;
    HandlerPtr h;
    int code;
    Json data;
    std::string mesg;
  } cases[] = {
      {"nothing declared", New("GET"), 501, nullptr, "Not Implemented"},
      {"action answers 501", New("GET")->WithActions(returns501)->WithReplySpec(doc()), 200, Json{{"id", 7}},
       "found 3 items (Mock data. Backend not implemented)"},
      {"no actions, documented reply without message", New("GET")->WithReplySpec(Reply::Make(201, false)->WithData("x")),
       201, "x", "Mock data. Backend not implemented"},
  };
  // Without a documented reply the 501 goes out as is; with one, the first documented reply's
  // code, data and message are sent, the message followed by the mock mark in parentheses, or the
  // mark alone.
  for (Case& c : cases) {
    Sent s = Serve(c.h);
    EXPECT_EQ(s.body["code"], c.code) << c.name;
    EXPECT_EQ(s.body.value("data", Json()), c.data) << c.name;
    EXPECT_EQ(s.body.value("mesg", ""), c.mesg) << c.name;
    ASSERT_NE(s.outcome, nullptr);
    EXPECT_EQ(s.outcome->Code, 501) << c.name;  // the outcome is the 501, not the mock
  }
}

// A raw documented reply is sent as its bytes with its own status, and the message moves to the
// X-Restiva-Mesg header.
TEST(Mock, RawDocumentedReplyServesItsBytes) {
  base::http::ResponseRecorder w;
  auto h = New("GET")->WithReplySpec(Reply::Make(200, true)->WithData("<svg/>")->WithMimeType("image/svg+xml"));
  h->TryServeMock(w, Reply::Make(501, false));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "<svg/>");
  EXPECT_EQ(w.header_map.Get("X-Restiva-Mesg"), "Mock data. Backend not implemented");
}

// Names are normalised before the duplicate check, so "Name" and " name " collide; the panic is
// raised while building, not per request.
TEST(Builders, DuplicatedParamIsAStartUpFault) {
  try {
    GET(param::New<std::string>("Name"), param::New<internal::Int>(" name "));
    FAIL() << "no failure";
  } catch (const guardo::Panic& p) {
    EXPECT_EQ(p.error()->Error(), "duplicated param: name");
  }
}

// A later WithTags replaces all earlier tags; types are trimmed and lower-cased, and texts of one
// type stay in call order.
TEST(Builders, TagsOfTheLastCallOnly) {
  auto h = New("GET")->WithTags({{"old", "x"}});
  h->WithTags({{" Category ", "用户管理"}, {"category", "more"}, {"STATUS", "obsoleted"}});
  EXPECT_EQ(h->Tags(), (TagMap{{"category", {"用户管理", "more"}}, {"status", {"obsoleted"}}}));
}

TEST(Validate, FirstFailingParameterOnlyAndExtras) {
  auto h = POST(param::New<internal::Int>("a")->IsRequired(), param::New<internal::Int>("b")->IsRequired(),
                param::New<std::string>("s")->WithDefault("dflt"));
  {
    arg::ArgsPtr a = arg::Acquire();
    auto msgs = h->ValidateArgs({}, *a);
    ASSERT_EQ(msgs.size(), 1u);  // one parameter's message, whichever failed first
    EXPECT_EQ(msgs[0].Text, "missing required argument '%s'");
    // Validation stops before extras are stored, so a failed set has none.
    EXPECT_FALSE(a->Extras().has_value());
  }
  {
    arg::ArgsPtr a = arg::Acquire();
    auto msgs = h->ValidateArgs({{"a", {"1"}}, {"b", {"2", "3"}}, {"other", {"x"}}, {"Lang", {"en"}}}, *a);
    EXPECT_TRUE(msgs.empty());
    EXPECT_EQ(arg::Gets<internal::Int>(*a, "b"), (std::vector<internal::Int>{2, 3}));
    EXPECT_EQ(arg::Get<std::string>(*a, "s"), "dflt");
    ASSERT_TRUE(a->Extras().has_value());
    // Consumed names leave the map; undeclared ones such as "Lang" stay as extras with their
    // spelling unchanged, and s takes its default.
    EXPECT_EQ(*a->Extras(), (internal::ArgMap{{"Lang", {"en"}}, {"other", {"x"}}}));
  }
}

TEST(Manifest, HelpAndParamsSortedByName) {
  auto h = GET(param::New<std::string>("zeta"), param::New<bool>("Alpha")->WithHelp("first"))
               ->WithHelp("Line one %s.\n\nSecond paragraph.", {base::Value("here")});
  // The help is formatted with its arguments and split at the blank line into paragraphs; a null
  // printer is allowed.
  EXPECT_EQ(h->Help(nullptr), (std::vector<std::string>{"Line one here.", "Second paragraph."}));
  auto ps = h->ParamSpec(nullptr);
  ASSERT_EQ(ps.size(), 2u);
  // Parameters come sorted by lower-cased name, so "Alpha" comes first as "alpha".
  EXPECT_EQ(ps[0].Name, "alpha");
  EXPECT_EQ(ps[0].Type, "bool");
  EXPECT_EQ(ps[1].Name, "zeta");
}

}  // namespace
}  // namespace restiva::handler
