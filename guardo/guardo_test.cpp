/*
 * Tests guardo's failure handling. Assert, Ensure and Scan are checked by catching the raised
 * Panic directly, so nothing is reported. Catch, Log, HoldReports and the report levels are
 * checked through a capturing Writer that the GuardoReports fixture installs; each captured entry
 * is one Write call. Counting entries shows that a report is one write, that filters can silence
 * it, and that held output arrives in order. A process-wide count of symbolizer states, fed by an
 * interposed libbacktrace entry point, shows whether threads share one symbolizer.
 */
#include "guardo/guardo.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/capture.h"

// Counts every libbacktrace state this process makes, whoever makes it: this definition stands in
// front of the library's and hands the call on to it.
namespace {
// Atomic because reporting threads may create states concurrently. It counts for the whole
// process, including states made by earlier tests.
std::atomic<int> symbolizer_states{0};
}
extern "C" {
// Left incomplete: only pointers to it pass through here, so its layout is never needed.
struct backtrace_state;
using backtrace_error_callback = void (*)(void*, const char*, int);
// Being defined in the executable, this is found before the shared library's definition of the
// same name. It counts the call, then forwards it.
backtrace_state* backtrace_create_state(const char* filename, int threaded, backtrace_error_callback on_error,
                                        void* data) {
  using Create = backtrace_state* (*)(const char*, int, backtrace_error_callback, void*);
  // RTLD_NEXT finds the next definition in search order, which is the library's. As a
  // function-local static it is looked up once, on the first call, with thread-safe
  // initialization.
  static auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "backtrace_create_state"));
  // The call is counted before forwarding, so an attempt counts even if the library then fails.
  symbolizer_states.fetch_add(1);
  return next(filename, threaded, on_error, data);
}
}

namespace {

using guardo::Error;

// Each Write becomes its own entry, so tests can check both the number of writes and the exact
// bytes of each.
class Capture : public guardo::Writer {
 public:
  Error Write(std::string_view data) override {
    // Writers must accept concurrent calls, and the many-threads test writes from 48 threads at
    // once.
    std::lock_guard lock(mu);
    writes.emplace_back(data);
    return nullptr;
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

// Installs a capturing report writer (level 2) and restores standard error afterwards.
class GuardoReports : public ::testing::Test {
 protected:
  // A writer other than Stderr() or Stdout() sets report level 2, so captured reports include
  // stack frames.
  void SetUp() override { guardo::SetLogWriter(cap); }
  // The writer is process-wide. Without this, later tests would keep reporting into this fixture's
  // capture.
  void TearDown() override { guardo::SetLogWriter(guardo::Stderr()); }
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
};

// The error a body raised, or null when it raised nothing; nothing is reported.
Error Raised(const std::function<void()>& body) {
  // Only Panic is caught; any other exception escapes to gtest and fails the test.
  try {
    body();
  } catch (const guardo::Panic& p) {
    return p.error();
  }
  return nullptr;
}

std::string RaisedText(const std::function<void()>& body) {
  Error e = Raised(body);
  // The placeholder keeps "nothing raised" distinct from a raised empty text, as in the "false
  // with empty text" case.
  return e ? e->Error() : "(nothing raised)";
}

// A null shared_ptr of this derived type checks that is_error_ptr accepts subclasses of
// ErrorValue, not only Error itself.
class NullableError : public base::ErrorValue {
 public:
  std::string Error() const override { return "nullable"; }
};

TEST(GuardoAssert, FailureTexts) {
  Error boom = guardo::NewError("boom");
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string want;
  } cases[] = {
      {"false", [] { guardo::Assert(false); }, "assertion failed"},
      {"false with verb and arg", [] { guardo::Assert(false, "got %d items", 3); }, "got 3 items"},
      {"single text keeps %", [] { guardo::Assert(false, "100% sure %d"); }, "100% sure %d"},
      {"false with empty text", [] { guardo::Assert(false, ""); }, ""},
      {"error with text and arg", [&] { guardo::Assert(boom, "wrapped %s", "x"); }, "wrapped x"},
      {"error with single text", [&] { guardo::Assert(boom, "replaced 5%"); }, "replaced 5%"},
      {"int", [] { guardo::Assert(42); }, "guardo:assert(): expect <error> or <bool>, got <int>"},
      {"int64", [] { guardo::Assert(int64_t{1}, "ignored"); },
       "guardo:assert(): expect <error> or <bool>, got <int64>"},
      {"int8", [] { guardo::Assert(int8_t{1}); }, "guardo:assert(): expect <error> or <bool>, got <int8>"},
      {"text", [] { guardo::Assert(std::string("x")); }, "guardo:assert(): expect <error> or <bool>, got <string>"},
  };
  // Each case runs alone through Raised, so no report is made; c.name identifies a failing row.
  for (const Case& c : cases) EXPECT_EQ(RaisedText(c.body), c.want) << c.name;
}

TEST(GuardoAssert, ErrorItselfAndPasses) {
  Error boom = guardo::NewError("boom");
  // With no message, or an empty one, the original error object is raised itself; equality here is
  // pointer identity.
  EXPECT_EQ(Raised([&] { guardo::Assert(boom); }), boom);
  EXPECT_EQ(Raised([&] { guardo::Assert(boom, ""); }), boom);

  std::shared_ptr<NullableError> null_concrete;
  Error null_error;
  // A null error of a derived type passes, and its message is never formatted.
  EXPECT_EQ(Raised([&] { guardo::Assert(null_concrete); }), nullptr);
  EXPECT_EQ(Raised([&] { guardo::Assert(null_concrete, "msg %d", 1); }), nullptr);
  EXPECT_EQ(Raised([&] { guardo::Assert(null_error); }), nullptr);
  EXPECT_EQ(Raised([] { guardo::Assert(true, "msg"); }), nullptr);
  EXPECT_EQ(Raised([] { guardo::Assert(nullptr); }), nullptr);
  EXPECT_EQ(Raised([] { guardo::Assert(nullptr, "msg"); }), nullptr);
}

TEST(GuardoEnsure, JudgesLastAndReturnsTheRest) {
  // The last value, a null Error, passes. The rest come back as Vals<int, long>, unpacked through
  // the tuple_size and tuple_element specializations.
  auto [a, b] = guardo::Ensure(1, 2L, Error());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2L);

  std::shared_ptr<NullableError> null_concrete;
  auto [s] = guardo::Ensure(std::string("v"), null_concrete);
  EXPECT_EQ(s, "v");

  // All results of a call at once.
  auto call = [] { return std::tuple<int, std::string, bool>(7, "x", true); };
  // The single tuple is spread by std::apply into Ensure(7, "x", true). The true passes, and 7 and
  // "x" are returned.
  auto [n, t] = guardo::Ensure(call());
  EXPECT_EQ(n, 7);
  EXPECT_EQ(t, "x");

  Error boom = guardo::NewError("boom");
  EXPECT_EQ(Raised([&] { guardo::Ensure(1, boom); }), boom);
  EXPECT_EQ(RaisedText([] { guardo::Ensure(); }), "guardo:ensure(): missing values");
  EXPECT_EQ(RaisedText([] { guardo::Ensure(1, false); }), "ensure not ok");
  // A string literal is neither bool nor error, so Judge raises the misuse text instead of judging
  // it.
  EXPECT_EQ(RaisedText([] { guardo::Ensure(1, "text"); }), "guardo:ensure(): last value must be of type bool or error");
  // With one value, that value is judged and an empty Vals<> is returned.
  EXPECT_EQ(Raised([] { guardo::Ensure(true); }), nullptr);
}

TEST(GuardoScan, ConvertsAndRefuses) {
  int32_t narrow = 0;
  double wide = 0;
  // int64 40000 fits int32, and int64 3 becomes 3.0. Arithmetic-to-arithmetic pairs pass
  // convertible, and static_cast does each store.
  guardo::Ensure(int64_t{40000}, int64_t{3}, nullptr).Scan(&narrow, &wide);
  EXPECT_EQ(narrow, 40000);
  EXPECT_EQ(wide, 3.0);

  enum class Code : int { A = 0, B = 5 };
  Code code = Code::A;
  // Arithmetic to enum is allowed, so static_cast turns 5 into Code::B.
  guardo::Ensure(5, true).Scan(&code);
  EXPECT_EQ(code, Code::B);

  int x = 0;
  int y = 0;
  std::string str;
  // Two values against one pointer: the count check raises at run time before any store, and the
  // constexpr guard keeps ScanAt from being instantiated.
  EXPECT_EQ(RaisedText([&] { guardo::Ensure(1, 2, nullptr).Scan(&x); }),
            "guardo:vals.scan(): number of arguments mismatch");
  // A string source with an arithmetic target fails convertible.
  EXPECT_EQ(RaisedText([&] { guardo::Ensure(std::string("7"), nullptr).Scan(&x); }),
            "guardo:vals.scan(): argument type mismatch");
  // x is passed by value, so ScanAt sees a non-pointer P.
  EXPECT_EQ(RaisedText([&] { guardo::Ensure(1, nullptr).Scan(x); }), "guardo:vals.scan(): argument must be pointer");
  // bool is refused on either side, even into int.
  EXPECT_EQ(RaisedText([&] { guardo::Ensure(true, nullptr).Scan(&x); }), "guardo:vals.scan(): argument type mismatch");
  // Positions before the failing one are stored.
  EXPECT_EQ(RaisedText([&] { guardo::Ensure(9, 1, nullptr).Scan(&y, &str); }),
            "guardo:vals.scan(): argument type mismatch");
  // ScanAt stores position 0 before recursing, so y holds 9 when position 1 (int into string) is
  // refused.
  EXPECT_EQ(y, 9);
}

// A thrown value with a text of its own, and one without.
struct Pt : base::Formattable {
  Pt(int x, int y) : x(x), y(y) {}
  // This text becomes the error text when a Pt is thrown; Opaque has none, so its demangled type
  // name is used.
  std::string String() const override { return base::Sprintf("{%d %d}", {x, y}); }
  std::string TypeName() const override { return "Pt"; }
  int x, y;
};
struct Opaque {};

TEST_F(GuardoReports, CatchTurnsPanicsIntoErrors) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string want;
  } cases[] = {
      {"raised text", [] { guardo::Raise("plain text"); }, "plain text"},
      {"thrown string", [] { throw std::string("thrown text"); }, "thrown text"},
      {"thrown integer", [] { throw 7; }, "7"},
      {"thrown double", [] { throw 2.5; }, "2.5"},
      {"thrown float", [] { throw 1e6f; }, "1e+06"},
      {"thrown value with a text", [] { throw Pt(1, 2); }, "{1 2}"},
      {"thrown any-value", [] { throw nlohmann::ordered_json{{"a", 1}}; }, "map[a:1]"},
      {"thrown value without a text", [] { throw Opaque{}; }, "(anonymous namespace)::Opaque"},
      {"library exception", [] { throw std::out_of_range("index 9 out of range"); }, "index 9 out of range"},
  };
  for (const Case& c : cases) {
    Error err;
    // &err is an Error*, so Apply stores the trapped error there only when it is non-null.
    Error ret = guardo::Catch(c.body, &err);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Error(), c.want) << c.name;
    EXPECT_EQ(ret, err) << c.name;
  }
  // One report per case, each rendered as text plus frames in a single write.
  EXPECT_EQ(cap->writes.size(), std::size(cases));
}

TEST_F(GuardoReports, OutParameterKeepsEarlierValueWhenNothingFailed) {
  Error earlier = guardo::NewError("earlier");
  Error err = earlier;
  // Nothing failed, so *h is left untouched and Report is never called.
  EXPECT_EQ(guardo::Catch([] {}, &err), nullptr);
  EXPECT_EQ(err, earlier);
  EXPECT_TRUE(cap->writes.empty());
}

TEST_F(GuardoReports, Filters) {
  // A filter that clears the error silences the report.
  Error seen;
  EXPECT_EQ(guardo::Catch([] { guardo::Raise("ignored"); },
                          [&](Error e) {
                            seen = e;
                            // Returning a null Error makes Recover skip Report.
                            return Error();
                          }),
            nullptr);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Error(), "ignored");
  EXPECT_TRUE(cap->writes.empty());

  // Without a panic the filter still runs, with no error, and may supply one.
  int calls = 0;
  Error out = guardo::Catch([] {},
                            [&](Error e) {
                              ++calls;
                              EXPECT_EQ(e, nullptr);
                              // Catch caught nothing, so the trapped stack is empty and the report
                              // captures its stack at report time.
                              return guardo::NewError("from filter");
                            });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(out);
  ASSERT_EQ(cap->writes.size(), 1u);
  EXPECT_TRUE(cap->writes[0].starts_with("from filter\n"));
}

TEST_F(GuardoReports, InvalidHandlerRaisesPastCatch) {
  // 5 is neither nullptr, an Error* nor an Error(Error) callable. InvalidHandler raises a new
  // panic from Catch's handler, which escapes Catch, so the trapped "lost" is never reported.
  EXPECT_EQ(RaisedText([] { guardo::Catch([] { guardo::Raise("lost"); }, 5); }),
            "guardo.Catch(): invalid arg type <int>");
  EXPECT_TRUE(cap->writes.empty());
}

TEST_F(GuardoReports, CatchInsideAHandlerSeesOnlyItsOwnBody) {
  try {
    throw std::runtime_error("outer");
  } catch (...) {
    // On success Catch passes a null exception_ptr to Recover rather than
    // std::current_exception(), which here would be the outer runtime_error.
    EXPECT_EQ(guardo::Catch([] {}), nullptr);
  }
  EXPECT_TRUE(cap->writes.empty());
}

// noinline keeps RaiseDeep a frame of its own, so the report's innermost frame can name it.
[[gnu::noinline]] void RaiseDeep() { guardo::Assert(false, "deep %s", "failure"); }

TEST_F(GuardoReports, ReportWithFramesIsOneWrite) {
  guardo::Catch(RaiseDeep);
  ASSERT_EQ(cap->writes.size(), 1u);
  std::string report = cap->writes[0];
  ASSERT_TRUE(report.starts_with("deep failure\n")) << report;
  ASSERT_EQ(report.back(), '\n');

  std::vector<std::string> lines;
  // Skips the error-text line. Every later line ends in '\n' (see the back() check), so find never
  // returns npos inside the loop.
  size_t pos = report.find('\n') + 1;
  while (pos < report.size()) {
    size_t nl = report.find('\n', pos);
    lines.push_back(report.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_GE(lines.size(), 2u) << report;
  // Innermost first: the function that raised, with its file and line.
  EXPECT_TRUE(lines[0].starts_with("- (")) << lines[0];
  EXPECT_NE(lines[0].find("guardo_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("::RaiseDeep()")) << lines[0];
  bool saw_test_body = false;
  for (const std::string& l : lines) {
    EXPECT_TRUE(l.starts_with("- (")) << l;
    size_t name_at = l.find(") ") + 2;
    std::string name = l.substr(name_at);
    // The kept frames must exclude the runtime, the standard library, boost and guardo.
    for (const char* p : {"std::", "boost::", "guardo::", "__gnu_cxx::"}) EXPECT_FALSE(name.starts_with(p)) << l;
    if (name.find("ReportWithFramesIsOneWrite") != std::string::npos) saw_test_body = true;
  }
  EXPECT_TRUE(saw_test_body) << report;
}

// Debug information read for each new thread that reports was kept for good: memory grew with
// every thread that ever reported.
TEST_F(GuardoReports, ReportsFromManyNewThreadsShareOneSymbolizer) {
  constexpr int kThreads = 48;
  std::vector<std::thread> threads;
  // Each thread is new, so each report is rendered on a thread that has not reported before.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([] { guardo::Catch(RaiseDeep); });
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(cap->writes.size(), static_cast<size_t>(kThreads));
  for (const std::string& w : cap->writes) {
    EXPECT_TRUE(w.starts_with("deep failure\n- (")) << w;
    EXPECT_NE(w.find("guardo_test.cpp:"), std::string::npos) << w;
    EXPECT_NE(w.find("::RaiseDeep()\n"), std::string::npos) << w;
  }
  EXPECT_LE(symbolizer_states.load(), 1);
}

TEST_F(GuardoReports, HeldReportsAreWrittenInOrderWhenTheHoldEnds) {
  {
    guardo::HoldReports hold;
    guardo::Catch(RaiseDeep);
    {
      guardo::HoldReports inner;  // joins the outer hold
      guardo::Log("line %d", 2);
    }
    // Holds apply only to the calling thread, so this Log is written at once and is the only write
    // while the hold lives.
    std::thread([] { guardo::Log("other thread"); }).join();
    guardo::Catch([] { guardo::Raise("third"); });
    ASSERT_EQ(cap->writes, std::vector<std::string>{"other thread\n"});
  }
  // The inner hold joined the outer one, so its Log line waits in the same queue, between the two
  // reports.
  ASSERT_EQ(cap->writes.size(), 4u);
  EXPECT_TRUE(cap->writes[1].starts_with("deep failure\n- (")) << cap->writes[1];
  EXPECT_NE(cap->writes[1].find("::RaiseDeep()\n"), std::string::npos) << cap->writes[1];
  EXPECT_EQ(cap->writes[2], "line 2\n");
  EXPECT_TRUE(cap->writes[3].starts_with("third\n- (")) << cap->writes[3];
  // The stack is captured when the panic is built inside this test body, but rendered only when
  // the hold ends.
  EXPECT_NE(cap->writes[3].find("HeldReportsAreWrittenInOrderWhenTheHoldEnds"), std::string::npos) << cap->writes[3];

  // Once the hold ends, reports are written immediately again.
  guardo::Catch([] { guardo::Raise("after"); });
  ASSERT_EQ(cap->writes.size(), 5u);
}

TEST(GuardoReport, StandardErrorGetsTextOnly) {
  // Stderr() sets level 1: text only, without frames. Report text is never formatted, so '%' and
  // '%d' stay.
  guardo::SetLogWriter(guardo::Stderr());
  EXPECT_EQ(guardo::ReportLevel(), 1);
  base::testing::Capture redirect;
  guardo::Catch([] { guardo::Raise("disk 100% full %d"); });
  EXPECT_EQ(redirect.Text(), "disk 100% full %d\n");
}

// Each level is seen in what reaches the writer and the two standard streams.
TEST_F(GuardoReports, LevelsFollowTheWriter) {
  // Level 2 comes from the fixture's capturing writer.
  EXPECT_EQ(guardo::ReportLevel(), 2);
  guardo::Catch([] { guardo::Raise("two"); });
  ASSERT_EQ(cap->writes.size(), 1u);
  EXPECT_TRUE(cap->writes[0].starts_with("two\n- (")) << cap->writes[0];

  guardo::SetLogWriter(guardo::Stdout());
  EXPECT_EQ(guardo::ReportLevel(), 1);
  {
    base::testing::Capture out(STDOUT_FILENO);
    guardo::Catch([] { guardo::Raise("one"); });
    EXPECT_EQ(out.Text(), "one\n");
  }

  // A null writer sets level 0: neither reports nor Log reach the standard streams or the capture,
  // which keeps only its first write.
  guardo::SetLogWriter(nullptr);
  EXPECT_EQ(guardo::ReportLevel(), 0);
  base::testing::Capture out(STDOUT_FILENO), err(STDERR_FILENO);
  guardo::Catch([] { guardo::Raise("silent"); });
  guardo::Log("silent too");
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(cap->writes.size(), 1u);
}

TEST_F(GuardoReports, ErrorTextWithPercentIsReportedUnchanged) {
  guardo::Catch([] { guardo::Raise(guardo::NewError("rate 50% of %s")); });
  ASSERT_EQ(cap->writes.size(), 1u);
  EXPECT_TRUE(cap->writes[0].starts_with("rate 50% of %s\n")) << cap->writes[0];
}

TEST_F(GuardoReports, LogWritesOneLine) {
  guardo::Log("port=%d; log=%s", 2482, "/var/log");
  guardo::Log("ends with newline\n");
  guardo::Log("");
  guardo::Log("100%");  // Log always formats; reports never do
  ASSERT_EQ(cap->writes.size(), 4u);
  EXPECT_EQ(cap->writes[0], "port=2482; log=/var/log\n");
  EXPECT_EQ(cap->writes[1], "ends with newline\n");
  // An empty text does not end with a newline, so one is added.
  EXPECT_EQ(cap->writes[2], "\n");
  // The expected text shows that a lone trailing '%' is rendered with the "!(NOVERB)" marker.
  EXPECT_EQ(cap->writes[3], "100%!(NOVERB)\n");
}

// noinline keeps both frames distinct. Trace starts at its caller's caller, so called from
// TraceHere its first frame is CallsTraceHere.
[[gnu::noinline]] std::vector<std::string> TraceHere() { return guardo::Trace(); }
[[gnu::noinline]] std::vector<std::string> CallsTraceHere() { return TraceHere(); }

TEST(GuardoTrace, StartsAtTheCallersCaller) {
  std::vector<std::string> frames = CallsTraceHere();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].ends_with("::CallsTraceHere()")) << frames[0];
  // Unlike report lines, Trace frames have no "- " prefix.
  EXPECT_TRUE(frames[0].starts_with("(")) << frames[0];
  EXPECT_NE(frames[0].find("guardo_test.cpp:"), std::string::npos) << frames[0];
}

}  // namespace
