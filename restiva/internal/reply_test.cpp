/*
 * Tests Reply through what it writes to a recorder: exact envelope texts, where fixed fields fall,
 * message formatting, raw rendering with headers and streams, reading peer envelopes back, and
 * write failures on standard error. It also tests the panic path with its frames and apology. A
 * global environment installs the fixed fields once for the binary, including "code" and "mesg"
 * entries that must never reach the output. The one test that changes those fields reinstalls them
 * before it ends.
 */
#include "restiva/internal/reply.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/http/recorder.h"
#include "guardo/guardo.h"
#include "restiva/internal/panic.h"

namespace restiva::internal {
namespace {

// Replies come from Make, so they are owned by a shared pointer and the chained With* calls can
// use shared_from_this.
ReplyPtr JsonReply(int code) { return Reply::Make(code, false); }
ReplyPtr RawReply(int code) { return Reply::Make(code, true); }

// Every envelope of this binary carries these fields; "code" and "mesg" must never win.
class FixedFieldsEnv : public ::testing::Environment {
 public:
  // "code" and "mesg" here are reserved names. Every expected text shows the reply's real code and
  // never a fixed "mesg".
  void SetUp() override {
    FixedReplyFields({{"service", "korvane"}, {"version", "V1"}, {"code", "fixed"}, {"mesg", "fixed"}});
  }
};
// Registered during static initialisation; gtest calls SetUp before the first test runs.
const auto* const env = ::testing::AddGlobalTestEnvironment(new FixedFieldsEnv);

struct Sent {
  int status;
  std::string type;
  std::string body;
};

// Emits into a fresh recorder and keeps only the status, Content-Type and body.
Sent EmitTo(const ReplyPtr& r) {
  base::http::ResponseRecorder w;
  r->Emit(w);
  return {w.code, w.header_map.Get("Content-Type"), w.body};
}

TEST(ReplyEnvelope, ExactTexts) {
  struct Case {
    const char* name;
    ReplyPtr reply;
    const char* want;
  };
  // Every expected body has members in name order, four-space indentation and a trailing newline.
  const Case cases[] = {
      {"data without message", JsonReply(200)->WithData(7),
       "{\n    \"code\": 200,\n    \"data\": 7,\n    \"service\": \"korvane\",\n    \"version\": \"V1\"\n}\n"},
      {"bare 404", JsonReply(404), "{\n    \"code\": 404,\n    \"service\": \"korvane\",\n    \"version\": \"V1\"\n}\n"},
      {"empty text data is still written", JsonReply(500)->WithData("")->WithHelp("broken"),
       "{\n    \"code\": 500,\n    \"data\": \"\",\n    \"mesg\": \"broken\",\n    \"service\": \"korvane\",\n"
       "    \"version\": \"V1\"\n}\n"},
      {"html escaped", JsonReply(400)->WithHelp("<b>%s</b> & co", {"x"}),
       "{\n    \"code\": 400,\n    \"mesg\": \"\\u003cb\\u003ex\\u003c/b\\u003e \\u0026 co\",\n    \"service\": "
       "\"korvane\",\n    \"version\": \"V1\"\n}\n"},
      {"nested data keeps record order",
       JsonReply(200)->WithData(Json::parse(R"({"z":1,"list":[{"b":2,"a":[]},{}],"e":{}})")),
       "{\n    \"code\": 200,\n    \"data\": {\n        \"z\": 1,\n        \"list\": [\n            {\n"
       "                \"b\": 2,\n                \"a\": []\n            },\n            {}\n        ],\n"
       "        \"e\": {}\n    },\n    \"service\": \"korvane\",\n    \"version\": \"V1\"\n}\n"},
      {"raw reply sent as JSON shows its bytes in Base64",
       [] {
         // Built raw so "hi" is stored as Bytes, then switched to JSON. The envelope then shows
         // those bytes as Base64 instead of as text.
         auto r = RawReply(200)->WithData("hi");
         r->Raw = false;
         return r;
       }(),
       "{\n    \"code\": 200,\n    \"data\": \"aGk=\",\n    \"service\": \"korvane\",\n    \"version\": \"V1\"\n}\n"},
  };
  for (const auto& c : cases) {
    const Sent s = EmitTo(c.reply);
    EXPECT_EQ(s.body, c.want) << c.name;
    EXPECT_EQ(s.status, 200) << c.name;  // whatever the code
    EXPECT_EQ(s.type, "application/json") << c.name;
  }
}

TEST(ReplyEnvelope, EnvironSortsBetweenDataAndMesg) {
  // environ sorts between data and mesg, so it must be merged between the two reserved members.
  FixedReplyFields({{"environ", "test"}});
  const Sent s = EmitTo(JsonReply(200)->WithData(1)->WithHelp("ok"));
  // Put back the environment's fields before asserting, so a failure here cannot change the
  // envelopes of later tests.
  detail::ResetFixedReplyFields();
  FixedFieldsEnv().SetUp();
  EXPECT_EQ(s.body,
            "{\n    \"code\": 200,\n    \"data\": 1,\n    \"environ\": \"test\",\n    \"mesg\": \"ok\",\n"
            "    \"service\": \"korvane\",\n    \"version\": \"V1\"\n}\n");
}

TEST(Reply, ErrorAndJsonForms) {
  // With no message, the status text for 404 fills the message.
  EXPECT_EQ(JsonReply(404)->Error(), "HTTP/404 Not Found");
  EXPECT_EQ(JsonReply(403)->WithHelp("no %s", {"way"})->Error(), "HTTP/403 no way");
  EXPECT_EQ(JsonReply(299)->Error(), "HTTP/299 ");
  EXPECT_EQ(JsonReply(200)->WithData(Json::array({1, "<"}))->String(),
            R"({"code":200,"data":[1,"\u003c"],"service":"korvane","version":"V1"})");
  // Raw replies serialise without their data; mime appears only when set.
  EXPECT_EQ(RawReply(200)->MarshalJSON(), R"({"code":200,"raw":true})");
  EXPECT_EQ(RawReply(403)->WithHelp("denied")->WithMimeType("image/*")->WithData("bytes")->MarshalJSON(),
            R"({"code":403,"mesg":"denied","mime":"image/*","raw":true})");
  // String returns the encoder's error text when the data cannot be encoded.
  EXPECT_EQ(JsonReply(200)->WithData(std::nan(""))->String(), "json: unsupported value: NaN");
}

TEST(Reply, MessageFormatting) {
  auto r = JsonReply(400)->WithHelp("value (%[2]v) greater than max (%[3]v) (arg: %[1]s)",
                                         {"limit", uint64_t{1001}, uint64_t{1000}});
  // Positional verbs pick arguments by index: %[2]v is 1001, %[3]v is 1000 and %[1]s is "limit".
  EXPECT_EQ(r->Mesg(), "value (1001) greater than max (1000) (arg: limit)");
  r->WithLocalizer(NewPrinter("zh-Hans"));
  // The printer groups 1001 as 1,001 but translates nothing.
  EXPECT_EQ(r->Mesg(), "value (1,001) greater than max (1,000) (arg: limit)");
  // The template is formatted even without arguments.
  EXPECT_EQ(JsonReply(400)->WithHelp("100%")->Mesg(), "100%!(NOVERB)");
  // Passed as an argument of %s, the percent sign prints literally.
  EXPECT_EQ(JsonReply(400)->WithHelp("%s", {"100%"})->Mesg(), "100%");
}

TEST(Reply, IsAnErrorValue) {
  base::Error err;
  try {
    // The raised panic carries the Reply as its error; AsReply recovers it, while a plain error
    // gives null.
    guardo::Raise(JsonReply(403)->WithHelp("forbidden"));
  } catch (const guardo::Panic& p) {
    err = p.error();
  }
  ReplyPtr r = AsReply(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 403);
  EXPECT_EQ(AsReply(base::NewError("plain")), nullptr);
}

TEST(RawReply, Rendering) {
  {
    base::http::ResponseRecorder w;
    // Below 400 with no message, the type defaults to octet-stream and no message header is sent.
    RawReply(200)->WithData("hello")->Emit(w);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "hello");
    EXPECT_EQ(w.header_map.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(w.header_map.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.header_map.Has("X-Restiva-Mesg"));
  }
  {
    base::http::ResponseRecorder w;
    // An error code without data sends the formatted message both as the body and in
    // X-Restiva-Mesg.
    auto r = RawReply(403)->WithHelp("no access for %s", {"bob"});
    r->Emit(w);
    EXPECT_EQ(w.code, 403);
    EXPECT_EQ(w.body, "no access for bob");
    EXPECT_EQ(w.header_map.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header_map.Get("X-Restiva-Mesg"), "no access for bob");
    EXPECT_EQ(r->MimeType(), "text/plain; charset=utf-8");  // the reply keeps the default it was given
  }
  {
    base::http::ResponseRecorder w;
    // The message holds invalid UTF-8, so the header and the body carry the same Base64 text.
    RawReply(500)->WithHelp("%s", {"bad \xff\xfe bytes"})->Emit(w);
    EXPECT_EQ(w.header_map.Get("X-Restiva-Mesg"), "YmFkIP/+IGJ5dGVz");
    EXPECT_EQ(w.body, "YmFkIP/+IGJ5dGVz");
  }
  {
    base::http::ResponseRecorder w;
    // In the header the line break becomes two spaces, so no Set-Cookie header appears. The body
    // keeps the original bytes.
    RawReply(502)->WithHelp("%s", {"peer said\r\nSet-Cookie: x=1"})->Emit(w);
    EXPECT_EQ(w.header_map.Get("X-Restiva-Mesg"), "peer said  Set-Cookie: x=1");
    EXPECT_FALSE(w.header_map.Has("Set-Cookie"));
    EXPECT_EQ(w.body, "peer said\r\nSet-Cookie: x=1");
  }
  {
    base::http::ResponseRecorder w;
    // More than three times the 32 KiB buffer, so several reads must be joined in order to rebuild
    // the body.
    const std::string big(100000, 'x');
    RawReply(201)->WithMimeType("text/csv")->WithData(std::make_shared<base::http::StringReader>(big))->Emit(w);
    EXPECT_EQ(w.code, 201);
    EXPECT_EQ(w.body, big);
    EXPECT_EQ(w.header_map.Get("Content-Type"), "text/csv");
  }
}

TEST(RawReply, RefusesDataThatIsNoBytes) {
  std::string text;
  try {
    // A JSON object is not a text, so WithData raises before storing anything.
    RawReply(200)->WithData(Json::object());
  } catch (const guardo::Panic& p) {
    text = p.error()->Error();
  }
  EXPECT_EQ(text, "data for raw Reply must be string, []byte or io.Reader");
}

TEST(Reply, UnmarshalPeerEnvelope) {
  struct Case {
    const char* json;
    const char* err;  // empty: success
    int64_t code;
    const char* mesg;
  };
  // Rows cover 64-bit codes at and just beyond the int64 bounds, a float cut toward zero and a
  // non-string message being ignored. They also check percent signs kept literally and decode
  // errors passed through.
  const Case cases[] = {
      // 64-bit codes read exactly (2^32 + 200 must not pass for 200); what does not fit is refused.
      {R"({"code":4294967496})", "", 4294967496, ""},
      {R"({"code":-9223372036854775808})", "", INT64_MIN, ""},
      {R"({"code":9223372036854775808})", "reply.Unmarshal: code missing or invalid", 0, ""},
      {R"({"code":1e30})", "reply.Unmarshal: code missing or invalid", 0, ""},
      {R"({"code":"200"})", "reply.Unmarshal: code missing or invalid", 0, ""},
      {R"({"mesg":"x"})", "reply.Unmarshal: code missing or invalid", 0, ""},
      {R"({"code":401.9,"mesg":7})", "", 401, ""},
      {R"({"code":403,"mesg":"100% %d sure"})", "", 403, "100% %d sure"},
      {R"([1])", "json: cannot unmarshal array into Go value of type map[string]interface {}", 0, ""},
      {R"({"code":)", "unexpected end of JSON input", 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh Reply for each row, so no earlier code, data or message carries over.
    internal::Reply r;
    const base::Error err = r.UnmarshalJSON(c.json);
    if (*c.err) {
      ASSERT_NE(err, nullptr) << c.json;
      EXPECT_EQ(err->Error(), c.err) << c.json;
      continue;
    }
    ASSERT_EQ(err, nullptr) << c.json << ": " << err->Error();
    EXPECT_EQ(r.Code, c.code) << c.json;
    EXPECT_EQ(r.Mesg(), c.mesg) << c.json;
    // Reading an envelope never makes a reply raw.
    EXPECT_FALSE(r.Raw);
  }
}

TEST(Reply, UnmarshalKeepsIntegersExact) {
  internal::Reply r;
  // id is 2^64-1 and uid is 2^53+1, neither of which a double holds exactly. Both must survive the
  // read and be written back unchanged.
  ASSERT_EQ(r.UnmarshalJSON(R"({"code":200,"data":{"id":18446744073709551615,"uid":9007199254740993,"f":1.5}})"),
            nullptr);
  const Json& d = std::get<Json>(r.Data);
  EXPECT_EQ(d["id"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(d["uid"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(r.String(),
            R"({"code":200,"data":{"id":18446744073709551615,"uid":9007199254740993,"f":1.5},"service":"korvane","version":"V1"})");
  // Without "data" the payload stays absent.
  internal::Reply none;
  ASSERT_EQ(none.UnmarshalJSON(R"({"code":404})"), nullptr);
  EXPECT_FALSE(none.HasData());
}

// A writer whose every write fails, to see how failures are reported.
class BrokenWriter : public base::http::ResponseRecorder {
 public:
  base::Error Write(std::string_view) override { return base::NewError("broken pipe"); }
};

// Covers all three report paths: a failed JSON write, a failed raw write and an encoder failure,
// which stops before any write.
TEST(Reply, WriteFailuresGoToStandardError) {
  BrokenWriter w;
  testing::internal::CaptureStderr();
  JsonReply(200)->Emit(w);
  RawReply(200)->WithData("x")->Emit(w);
  JsonReply(200)->WithData(std::nan(""))->Emit(w);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "restiva.Reply.Emit: broken pipe\nrestiva.RawReply: broken pipe\n"
            "restiva.Reply.Emit: json: unsupported value: NaN\n");
}

TEST(PanicHandler, ApologyInEnvelope) {
  // Covers an empty, a registered and an unparsable language. The body is the same English apology
  // each time; only the printer's tag differs.
  for (const char* lang : {"", "zh-Hans", "%%bogus"}) {
    base::http::ResponseRecorder w;
    if (*lang) w.header_map.Set("Content-Language", lang);
    ReplyPtr r = ApiPanicHandler(w, base::NewError("db down"));
    EXPECT_EQ(r->Code, 500);
    // The envelope goes out with HTTP 200 although the reply's code is 500.
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body,
              "{\n    \"code\": 500,\n    \"data\": \"\",\n    \"mesg\": \"Request failed due to a technical issue. "
              "Please retry later or contact support.\",\n    \"service\": \"korvane\",\n    \"version\": \"V1\"\n}\n");
    EXPECT_EQ(r->Localizer()->Tag(), *lang == 'z' ? "zh-Hans" : "en");
  }
}

// noinline keeps each function as a frame of its own, so the frame list can begin with its name.
[[gnu::noinline]] void FailDeepInside() { guardo::Raise("disk on fire"); }
[[gnu::noinline]] void ThrowFromALibrary() { throw std::length_error("vector too long"); }

TEST(PanicHandler, ReportsTextAndOwnFrames) {
  // A panic lists the frames where it was raised; a library exception, which carries no stack,
  // those of the place where it was trapped (the test body here).
  struct Case {
    void (*fail)();
    std::string text, first_frame;
  } cases[] = {
      {FailDeepInside, "disk on fire", "FailDeepInside()"},
      {ThrowFromALibrary, "vector too long", "PanicHandler_ReportsTextAndOwnFrames_Test::TestBody()"},
  };
  for (const Case& c : cases) {
    std::string text;
    std::vector<std::string> frames;
    // Captures the sink's input and restores the previous sink afterwards, so the default
    // standard-error sink serves the other tests.
    PanicSink old = SetPanicSink([&](const std::string& t, const std::vector<std::string>& f) {
      text = t;
      frames = f;
    });
    base::http::ResponseRecorder w;
    ReplyPtr r;
    try {
      c.fail();
    } catch (...) {
      r = HandlePanic(w, std::current_exception());
    }
    SetPanicSink(old);
    EXPECT_EQ(r->Code, 500);
    EXPECT_EQ(text, c.text);
    ASSERT_FALSE(frames.empty()) << c.text;
    // The first frame must point into this file and end with the expected function. No frame may
    // name the error trap, TakeFailure or HandlePanic, and each must start with "(".
    EXPECT_NE(frames.front().find("reply_test.cpp:"), std::string::npos) << frames.front();
    EXPECT_TRUE(frames.front().ends_with(c.first_frame)) << frames.front();
    for (const auto& f : frames) {
      EXPECT_EQ(f.find("guardo::"), std::string::npos) << f;
      EXPECT_EQ(f.find("HandlePanic"), std::string::npos) << f;
      EXPECT_EQ(f.find("TakeFailure"), std::string::npos) << f;
      EXPECT_EQ(f.rfind("(", 0), 0u) << f;
    }
  }
}

TEST(PanicHandler, DefaultSinkWritesLines) {
  testing::internal::CaptureStderr();
  // The default sink prints the text, then each frame prefixed with "- ", one per line.
  LogPanic("boom", {"(a.cpp:1) f()", "(b.cpp:2) g()"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "boom\n- (a.cpp:1) f()\n- (b.cpp:2) g()\n");
}

}  // namespace
}  // namespace restiva::internal
