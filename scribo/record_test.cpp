/*
 * Tests record text made through scribo::Log with a handler that keeps each record. They cover the
 * attribute form of each value kind, references read when the record is written, the head stamp
 * and its per-second cache, and template filling and argument pairing. They also cover call-stack
 * levels, debug loggers, fixed attributes and line cleaning. Each fixture test installs the
 * handler and resets debug and trace. The text is checked after the "- <stamp>: " head is
 * stripped.
 */
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "scribo/scribo.h"

namespace {

using namespace std::chrono_literals;

// Keeps every record it receives.
class KeepItems : public scribo::Handler {
 public:
  // Copies the record, so the test reads it as it was handed over.
  void Emit(scribo::LogItem& item) override { items.push_back(item); }
  std::vector<scribo::LogItem> items;
};

std::string Text(const scribo::LogItem& item) {
  std::string out;
  item.AppendTo(out);
  return out;
}

// The record text without its "- <stamp>: " head.
std::string Body(const scribo::LogItem& item) {
  // Eight date digits, an underscore, six time digits, three millisecond digits, then Z or a
  // signed four-digit offset.
  static const std::regex head(R"(^- \d{8}_\d{6}\.\d{3}(Z|[+-]\d{4}): )");
  std::string text = Text(item);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, head)) << text;
  return m.suffix();
}

// Installs a keeping handler for one test, with the settings at their start values.
class ScriboRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    scribo::SwapHandler(keep);
    scribo::Debug(false);
    scribo::Trace(0);
  }
  void TearDown() override {
    // Swapping in null sends later records to standard error; the kept handler lives on in
    // scribo's installed list.
    scribo::SwapHandler(nullptr);
    scribo::Debug(false);
    scribo::Trace(0);
  }
  const scribo::LogItem& Last() {
    if (keep->items.empty()) {
      ADD_FAILURE() << "nothing was recorded";
      // An empty static item lets the caller carry on after the failure is reported.
      static const scribo::LogItem none;
      return none;
    }
    return keep->items.back();
  }
  std::shared_ptr<KeepItems> keep = std::make_shared<KeepItems>();
};

struct Shown {
  // The tab in this text form is cleaned to a blank, as the "own text form" case expects.
  std::string String() const { return "shown\tby String"; }
};

TEST_F(ScriboRecord, ValuesOfEachKind) {
  // A fixed +08:00 zone makes the time case print the same on every machine.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  scribo::Bytes hello{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'};
  scribo::Bytes seventeen;
  // 17 bytes, one more than a dump row, so the second row holds a single byte at offset 10.
  for (int i = 0; i < 17; ++i) seventeen.push_back(static_cast<std::uint8_t>('A' + i));
  int pointee = 5;
  int* null_int = nullptr;
  std::vector<std::string> xy{"x", "y"};
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1765675812)) + 45ms;
  const void* addr = reinterpret_cast<const void*>(std::uintptr_t{0xc000123});

  // Each case logs one attribute "v" under message "m". Text is cleaned into a block when it spans
  // lines, and integers print in decimal. The HexN types and addresses are zero-padded to their
  // width, and floats use their shortest form, with a float widened to double. Bytes become a hex
  // dump, errors split into lines, null values show "<nil>", and references are followed.
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string want;  // the attribute line(s) of "v"
  } cases[] = {
      {"text", [] { scribo::Log("m", "v", "plain text"); }, "  v: plain text\n"},
      {"text cleaned", [] { scribo::Log("m", "v", std::string("a\tb\rc\x01" "d\r\ne\n\n")); },
       "  v: |\n    a b\n    cd\n    e\n"},
      {"unicode spaces and controls",
       [] { scribo::Log("m", "v", std::string("a\u00a0b\u200bc\u3000d \xff")); }, "  v: a bc d \ufffd\n"},
      {"empty text", [] { scribo::Log("m", "v", ""); }, "  v: \n"},
      {"bool", [] { scribo::Log("m", "v", false); }, "  v: false\n"},
      {"int", [] { scribo::Log("m", "v", -17); }, "  v: -17\n"},
      {"uint64", [] { scribo::Log("m", "v", UINT64_MAX); }, "  v: 18446744073709551615\n"},
      {"Hex8", [] { scribo::Log("m", "v", scribo::Hex8{0xab}); }, "  v: ab\n"},
      {"Hex16", [] { scribo::Log("m", "v", scribo::Hex16{10}); }, "  v: 000a\n"},
      {"Hex32", [] { scribo::Log("m", "v", scribo::Hex32{0xbeef}); }, "  v: 0000beef\n"},
      {"Hex64", [] { scribo::Log("m", "v", scribo::Hex64{1}); }, "  v: 0000000000000001\n"},
      {"address", [&] { scribo::Log("m", "v", addr); }, "  v: 000000000c000123\n"},
      {"float64", [] { scribo::Log("m", "v", 0.1); }, "  v: 0.1\n"},
      {"float64 large", [] { scribo::Log("m", "v", 1234567.0); }, "  v: 1.234567e+06\n"},
      {"float64 small", [] { scribo::Log("m", "v", 0.00001); }, "  v: 1e-05\n"},
      {"float32 widened", [] { scribo::Log("m", "v", 0.1f); }, "  v: 0.10000000149011612\n"},
      {"complex128", [] { scribo::Log("m", "v", std::complex<double>(1, -2)); }, "  v: (1-2i)\n"},
      {"complex64", [] { scribo::Log("m", "v", std::complex<float>(0.5f, 3)); }, "  v: (0.5+3i)\n"},
      {"bytes", [&] { scribo::Log("m", "v", hello); },
       "  v: |\n    00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 0a              |hello world.|\n"},
      {"bytes over a line", [&] { scribo::Log("m", "v", seventeen); },
       "  v: |\n"
       "    00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
       "    00000010  51                                                |Q|\n"},
      {"time", [&] { scribo::Log("m", "v", when); }, "  v: 2025-12-14T09:30:12.045+08:00\n"},
      {"error", [] { scribo::Log("m", "v", base::NewError("connection refused\nby peer")); },
       "  v: |\n    connection refused\n    by peer\n"},
      {"null error", [] { scribo::Log("m", "v", base::Error()); }, "  v: <nil>\n"},
      {"absent", [] { scribo::Log("m", "v", nullptr); }, "  v: <nil>\n"},
      {"duration", [] { scribo::Log("m", "v", 90min); }, "  v: 1h30m0s\n"},
      {"own text form", [] { scribo::Log("m", "v", Shown{}); }, "  v: shown by String\n"},
      {"list of texts", [&] { scribo::Log("m", "v", xy); }, "  v: [x y]\n"},
      {"map", [] { scribo::Log("m", "v", std::map<std::string, int>{{"b", 2}, {"a", 1}}); }, "  v: map[a:1 b:2]\n"},
      {"json text", [] { scribo::Log("m", "v", nlohmann::ordered_json("j")); }, "  v: j\n"},
      {"json number", [] { scribo::Log("m", "v", nlohmann::ordered_json(12)); }, "  v: 12\n"},
      {"reference", [&] { scribo::Log("m", "v", &pointee); }, "  v: 5\n"},
      {"null reference", [&] { scribo::Log("m", "v", null_int); }, "  v: <nil>\n"},
      {"reference to list", [&] { scribo::Log("m", "v", &xy); }, "  v: &[x y]\n"},
  };
  for (const Case& c : cases) {
    // Cleared for each case so exactly one record must appear and Last is that case's record.
    keep->items.clear();
    c.log();
    ASSERT_EQ(keep->items.size(), 1u) << c.name;
    EXPECT_EQ(Body(Last()), "m\n" + c.want) << c.name;
  }
  // Restores the environment's zone so other tests see local time again.
  unsetenv("TZ");
  tzset();
}

TEST_F(ScriboRecord, ReferencesRenderWhenWritten) {
  int n = 1;
  scribo::Log("m", "n", &n);
  // Changed after the call but before Body formats the record, so "2" shows that the reference is
  // read at write time.
  n = 2;
  EXPECT_EQ(Body(Last()), "m\n  n: 2\n");
}

TEST_F(ScriboRecord, HeadStamp) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  scribo::LogItem item;
  // 45999 microseconds, which the stamp truncates to .045.
  item.When = std::chrono::system_clock::time_point(std::chrono::seconds(1765675812)) + 45999us;
  item.Mesg = "b2s login failed";
  item.Attr.emplace("netid", scribo::Value(std::string("17")));
  EXPECT_EQ(Text(item), "- 20251214_093012.045+0800: b2s login failed\n  netid: 17\n");
  setenv("TZ", "UTC", 1);
  tzset();
  item.When += std::chrono::seconds(1);  // another second: the cached head is rebuilt
  // In UTC the same instant is eight hours earlier, hence "013013" and "Z".
  EXPECT_EQ(scribo::Stamp(item.When), "20251214_013013.045Z");
  unsetenv("TZ");
  tzset();
}

TEST_F(ScriboRecord, TemplatesAndPairs) {
  // A missing name keeps its placeholder, and only word-character names match. A non-text key
  // becomes !BADKEY and ends the pairs, and a dangling argument is dropped. A repeated key keeps
  // the later value, and multi-line messages become blocks. Bytes fill in as plain hex, and
  // attributes print in byte order, upper case first.
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string want;
  } cases[] = {
      {"both filled, no attributes",
       [] { scribo::Log("korvane: port={{port}}; log={{path}}", "port", 2482, "path", "/var/log/korvane"); },
       "korvane: port=2482; log=/var/log/korvane\n"},
      {"missing stays, repeated filled", [] { scribo::Log("{{a}}-{{b}}-{{a}}", "a", "x"); }, "x-{{b}}-x\n"},
      {"percent unchanged", [] { scribo::Log("100% of {{n}} %d", "n", 3); }, "100% of 3 %d\n"},
      {"not a placeholder", [] { scribo::Log("{{a-b}} {{}} {{{a}}}", "a", 1); }, "{{a-b}} {{}} {1}\n"},
      {"non-text key drops the rest", [] { scribo::Log("m", "a", 1, 42, "b", "c", 2); }, "m\n  !BADKEY: \n  a: 1\n"},
      {"odd trailing argument", [] { scribo::Log("m", "a", 1, "dangling"); }, "m\n  a: 1\n"},
      {"later pair replaces", [] { scribo::Log("m", "a", 1, "a", 2); }, "m\n  a: 2\n"},
      {"empty message", [] { scribo::Log(""); }, "\n"},
      {"three-line message", [] { scribo::Log("one\ntwo\r\nthree\n"); }, "|\n  one\n  two\n  three\n"},
      {"lines filled in", [] { scribo::Log("got {{v}}", "v", "a\nb"); }, "|\n  got a\n  b\n"},
      {"bytes filled in", [] { scribo::Log("raw={{v}}", "v", scribo::Bytes{0x00, 0xfe}); }, "raw=00fe\n"},
      {"sorted by byte order", [] { scribo::Log("m", "b", 1, "a", 2, "Z", 3); }, "m\n  Z: 3\n  a: 2\n  b: 1\n"},
      {"trace out of range is dropped", [] { scribo::Log("m", "trace", 5, "x", 1); }, "m\n  x: 1\n"},
  };
  for (const Case& c : cases) {
    keep->items.clear();
    c.log();
    ASSERT_EQ(keep->items.size(), 1u) << c.name;
    EXPECT_EQ(Body(Last()), c.want) << c.name;
  }

  // A reference used as a placeholder stays in the text and leaves the attributes.
  int n = 3;
  scribo::Log("n={{n}}", "n", &n);
  // Fill handles only text, lines and bytes, so the reference's placeholder is left unfilled.
  EXPECT_EQ(Body(Last()), "n={{n}}\n");
}

// noinline keeps this function as a frame of its own, so the stack checks can find it by name.
[[gnu::noinline]] void LogWithTrace(int level) { scribo::Log("traced", "trace", level); }

TEST_F(ScriboRecord, CallStackLevels) {
  LogWithTrace(2);
  std::string two = Body(Last());
  // Level 2 consumes the trace attribute; frames start at this helper, the first frame outside
  // scribo, and reach the test body.
  ASSERT_TRUE(two.starts_with("traced\n  callstack:\n  - (")) << two;
  EXPECT_NE(two.find("LogWithTrace(int)\n  - ("), std::string::npos) << two;
  EXPECT_NE(two.find("CallStackLevels"), std::string::npos) << two;
  EXPECT_EQ(two.find("scribo::"), std::string::npos) << two;
  EXPECT_EQ(two.find("trace:"), std::string::npos) << two;

  LogWithTrace(1);
  std::string one = Body(Last());
  // Level 1 prints exactly one frame: this file and line, then the helper's name.
  std::regex single(R"(^traced\n  callstack:\n  - \([^\n]*record_test\.cpp:\d+\) [^\n]*LogWithTrace\(int\)\n$)");
  EXPECT_TRUE(std::regex_match(one, single)) << one;

  scribo::Trace(2);
  // A per-record trace of 0 overrides the process level of 2, so no stack is printed.
  LogWithTrace(0);
  EXPECT_EQ(Body(Last()), "traced\n");
  scribo::Trace(7);  // stored as 2
  EXPECT_EQ(scribo::TraceLevel(), 2);
}

TEST_F(ScriboRecord, LoggersAndDebugSwitch) {
  scribo::Logger debug = scribo::NewDebugger({scribo::WithBaseName("usermgr")});
  debug("hidden");
  scribo::Dbg("hidden too");
  // Debug loggers and Dbg write nothing until debug mode is on.
  EXPECT_TRUE(keep->items.empty());
  scribo::Debug(true);
  debug("shown");
  scribo::Dbg("shown too");
  ASSERT_EQ(keep->items.size(), 2u);
  // A base name other than "log" is carried as a "basename" attribute; Dbg adds none.
  EXPECT_EQ(Body(keep->items[0]), "shown\n  basename: usermgr\n");
  EXPECT_EQ(Body(keep->items[1]), "shown too\n");

  // "log" is the default base name and is not carried; a pair overrides a fixed attribute.
  keep->items.clear();
  scribo::Logger plain = scribo::NewLogger({scribo::WithBaseName("log"), scribo::WithAttr("svc", "hub")});
  plain("a");
  plain("b", "svc", "other");
  ASSERT_EQ(keep->items.size(), 2u);
  EXPECT_EQ(Body(keep->items[0]), "a\n  svc: hub\n");
  EXPECT_EQ(Body(keep->items[1]), "b\n  svc: other\n");
}

TEST(ScriboClean, Lines) {
  // Blanks at the end are cut, and empty input gives one empty line. "\r\n" and "\r" each break a
  // line. DEL and ESC are dropped while the rest of an escape sequence stays. Tab, vertical tab
  // and form feed become blanks. Valid multibyte UTF-8 is kept, and each byte of an overlong
  // sequence becomes U+FFFD.
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {" \t\r\n", {""}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\rb", {"a", "b"}},
      {"\x7f" "a\x1b[0m", {"a[0m"}},
      {"tab\there\vand\fform", {"tab here and form"}},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", {"\xe4\xbd\xa0\xe5\xa5\xbd"}},
      {"over\xc0\xaflong", {"over\ufffd\ufffdlong"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scribo::CleanLines(c.in), c.want) << c.in;
}

}  // namespace
