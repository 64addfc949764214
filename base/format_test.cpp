/*
 * Tests check Sprintf, ToString, Errorf, Unwrap and Is against exact expected strings. Most tests
 * are tables in which each row pairs a template and its arguments with the text wanted. RunTable
 * formats every row under one FormatOptions and names the template of any mismatch. Cases cover
 * integer, string and float verbs, flags, argument indexes, bounded widths, the "%!" error forms,
 * type names, errors and Formattable values, JSON values (one nested deeply and formatted on a
 * small-stack thread), thousands grouping and %w wrapping.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/strconv.h"

namespace base {
namespace {

// One table row: the template, its arguments and the exact text wanted.
struct Case {
  const char* format;
  Values args;
  const char* want;
};

// opts defaults to FormatOptions{}, so tables that pass none check ungrouped output. The streamed
// template names the failing row, since every row fails on the same source line.
void RunTable(const std::vector<Case>& cases, const FormatOptions& opts = {}) {
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf(opts, c.format, c.args), c.want) << "format: " << c.format;
  }
}

// The fixed String and TypeName let tests check that a Formattable prints through String under %s
// and %v. They also check that its TypeName shows in %T and in error forms such as
// "%!d(main.Point=(1,2))".
class Point : public Formattable {
 public:
  std::string String() const override { return "(1,2)"; }
  std::string TypeName() const override { return "main.Point"; }
};

// Notable rows: "%.0d" of 0 prints nothing, so "%5.0d" is five spaces. "%05d" of -7 zero-pads
// after the sign, giving "-0007". "%c" of -1 yields the UTF-8 bytes of the replacement character.
// "%O" prefixes "0o" where "%#o" prefixes only "0".
TEST(Sprintf, IntegerVerbs) {
  RunTable({
      {"%d", {42}, "42"},
      {"%d", {-42}, "-42"},
      {"%v", {int64_t{-9223372036854775807 - 1}}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%5d|%-5d|%05d", {7, 7, -7}, "    7|7    |-0007"},
      {"%+d % d %+d", {5, 5, -5}, "+5  5 -5"},
      {"%.3d|%.0d|%5.0d|", {7, 0, 0}, "007||     |"},
      {"%x %X %#x %o %#o %O %b", {255, 255, 255, 8, 8, 8, 5}, "ff FF 0xff 10 010 0o10 101"},
      {"%02x", {10}, "0a"},
      {"%x", {-255}, "-ff"},
      {"%c%c|%c", {72, 0x4E2D, -1}, "H中|\xEF\xBF\xBD"},
      {"%q %+q", {'x', 0x4E2D}, "'x' '\\u4e2d'"},
      {"%U %#U", {0x4E2D, 'x'}, "U+4E2D U+0078 'x'"},
      {"%+v", {5}, "5"},
  });
}

// Precision counts characters, not bytes: "%.2s" of three CJK characters keeps two. "% x" spaces
// each byte, "%#x" puts one 0x before the whole string, and an empty string under "%4x" is still
// padded.
TEST(Sprintf, StringVerbs) {
  RunTable({
      {"%s|%v", {"abc", std::string("x y")}, "abc|x y"},
      {"[%5s][%-5s][%.2s][%5.1s]", {"ab", "ab", "abc", "abc"}, "[   ab][ab   ][ab][    a]"},
      {"[%.2s][%3s]", {"中文字", "中"}, "[中文][  中]"},
      {"%05s", {"ab"}, "000ab"},
      {"%x %X % x %#x", {"hi", "hi", "hi", "hi"}, "6869 6869 68 69 0x6869"},
      {"[%x][%4x]", {"", ""}, "[][    ]"},
      {"%q", {"a\"b\\c\n\t\x01\x7f"}, R"("a\"b\\c\n\t\x01\x7f")"},
      {"%q %+q %#q", {"中", "中", "a`b"}, R"("中" "\u4e2d" "a`b")"},
      {"%#q", {"ab"}, "`ab`"},
      {"%q", {"\xff\u00a0\U0001F600"}, R"("\xff\u00a0😀")"},
      {"%#v", {"a"}, R"("a")"},
      {"%t %v", {true, false}, "true false"},
  });
}

// "%v" picks plain or exponent form by magnitude: 123456 stays plain but 1234567 becomes
// 1.234567e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05. Infinities ignore the zero flag,
// so "%05v" pads with spaces.
TEST(Sprintf, FloatVerbs) {
  const double inf = std::numeric_limits<double>::infinity();
  RunTable({
      {"%v", {1e6}, "1e+06"},
      {"%v", {1.5e-7}, "1.5e-07"},
      {"%v", {123456.0}, "123456"},
      {"%v", {1234567.0}, "1.234567e+06"},
      {"%v", {0.0001}, "0.0001"},
      {"%v", {0.00001}, "1e-05"},
      {"%v %v %v", {0.1, 2.5, 100.0}, "0.1 2.5 100"},
      {"%v", {1e21}, "1e+21"},
      {"%v", {0.0}, "0"},
      {"%v", {-0.0}, "-0"},
      {"%v", {0.1f}, "0.1"},
      {"%v %v %v", {inf, -inf, std::nan("")}, "+Inf -Inf NaN"},
      {"%f %.2f %.0f %e %.3e", {3.14159, 3.14159, 2.5, 1234.5678, 1234.5678},
       "3.141590 3.14 2 1.234568e+03 1.235e+03"},
      {"%g %.3g %.3g %G", {1e-7, 1.0, 1234567.0, 1e-7}, "1e-07 1 1.23e+06 1E-07"},
      {"%8.2f|%-8.2f|%08.2f|%+.1f", {3.14159, 3.14159, -3.14159, 2.0}, "    3.14|3.14    |-0003.14|+2.0"},
      {"%5v|%05v", {inf, inf}, " +Inf| +Inf"},
      {"%x", {1.0}, "0x1p+00"},
  });
}

// "#" keeps trailing zeros and the point: "%#g" of 2.5 gives six significant digits, "2.50000",
// and "%#.0f" gives "2.". A float under "%#d" is a bad verb, but its value is still printed with
// "#" applied.
TEST(Sprintf, SharpFlagOnFloats) {
  RunTable({
      {"%#g", {2.5}, "2.50000"},
      {"%#g", {100000.0}, "100000."},
      {"%#g", {1e6}, "1.00000e+06"},
      {"%#.3g", {1.0}, "1.00"},
      {"%#g", {0.0}, "0.00000"},
      {"%#.0f", {2.5}, "2."},
      {"%#.2f", {2.5}, "2.50"},
      {"%#.0e", {2.5}, "2.e+00"},
      {"%#x", {1.0}, "0x1.0000p+00"},
      {"%#X", {1.0}, "0X1.P+00"},
      {"%#b", {1.0}, "4503599627370496p-52"},
      {"%#v", {2.5}, "2.5"},  // Go syntax, not the alternate form
      {"%#8.1f|%-#6.0f|", {2.5, 3.0}, "     2.5|3.    |"},
      {"%#v", {std::numeric_limits<double>::infinity()}, "+Inf"},
      {"%#d", {2.5}, "%!d(float64=2.50000)"},
  });
}

// An explicit index moves the cursor: in "%[2]d %d" the plain verb takes argument 3. "%[2]*[1]d"
// takes width 5 from argument 2 and the value 12 from argument 1. A non-integer width prints
// "%!(BADWIDTH)", and the verb still consumes the next argument.
TEST(Sprintf, ArgumentIndexes) {
  RunTable({
      {"%[2]d %[1]d", {1, 2}, "2 1"},
      {"%[1]s %[1]q", {"x"}, "x \"x\""},
      {"%[2]d %d", {1, 2, 3}, "2 3"},
      {"%[3]d", {1, 2}, "%!d(BADINDEX)"},
      {"%[0]d", {1}, "%!d(BADINDEX)"},
      {"%[x]d", {1}, "%!d(BADINDEX)"},
      {"%[1]2d", {1}, "%!d(BADINDEX)"},
      {"%[2]*[1]d", {12, 5}, "   12"},
      {"%*d|%-*d|%.*f", {4, 1, 4, 1, 2, 3.14159}, "   1|1   |3.14"},
      {"%*d", {"x", 1}, "%!(BADWIDTH)1"},
      // Indexed templates never report extra arguments.
      {"%[1]s", {"a", "b"}, "a"},
  });
}

// Widths and precisions above 10^6 are refused, written out as well as taken from an argument:
// the text they ask for would cost their size in time and memory.
TEST(Sprintf, WidthsAndPrecisionsAreBounded) {
  // Each refused width or precision prints its marker, then the value is formatted without it. So
  // "%.1000001f" of 2.5 falls back to the default "2.500000", and a verb can carry both markers.
  RunTable({
      {"%*d|%.*d", {1000001, 1, 1000001, 2}, "%!(BADWIDTH)1|%!(BADPREC)2"},
      {"%1000001d|", {1}, "%!(BADWIDTH)1|"},
      {"%9999999d|", {1}, "%!(BADWIDTH)1|"},
      {"%99999999999999999999d|", {1}, "%!(BADWIDTH)1|"},
      {"%-1000001s|%01000001d", {"a", 2}, "%!(BADWIDTH)a|%!(BADWIDTH)2"},
      {"%.1000001f|%.1000001s|", {2.5, "ab"}, "%!(BADPREC)2.500000|%!(BADPREC)ab|"},
      {"%9999999.9999999f", {2.5}, "%!(BADWIDTH)%!(BADPREC)2.500000"},
  });
  // 10^6 itself is accepted: width 1000000 pads "1" with 999999 spaces. A precision of 1000000
  // only caps the text, so "ab" stays whole.
  EXPECT_EQ(Sprintf("[%1000000d]", {1}), "[" + std::string(999999, ' ') + "1]");
  EXPECT_EQ(Sprintf("[%.1000000s]", {"ab"}), "[ab]");
}

// A missing argument prints "%!verb(MISSING)", and leftovers follow the text as "%!(EXTRA
// type=value, ...)", with a nil leftover shown as "<nil>" alone. Width still applies inside a
// bad-verb form: "%5z" of 3 gives "    3". In "%!", '!' is read as a verb that finds no argument.
TEST(Sprintf, ErrorForms) {
  RunTable({
      {"%d", {}, "%!d(MISSING)"},
      {"%s %s", {"a"}, "a %!s(MISSING)"},
      {"%s", {"a", "x", 5}, "a%!(EXTRA string=x, int=5)"},
      {"x", {nullptr}, "x%!(EXTRA <nil>)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%s", {1.5}, "%!s(float64=1.5)"},
      {"%5z", {3}, "%!z(int=    3)"},
      {"%d", {nullptr}, "%!d(<nil>)"},
      {"%v %s", {nullptr, Value()}, "<nil> %!s(<nil>)"},
      {"%", {}, "%!(NOVERB)"},
      {"abc%-", {1}, "abc%!(NOVERB)%!(EXTRA int=1)"},
      {"%!", {}, "%!!(MISSING)"},
      {"100%% %d%%", {5}, "100% 5%"},
      {"%s", {Value(5).Named("int32")}, "%!s(int32=5)"},
  });
}

// "%T" prints the Value's stored type name, set by its constructor or by Named, not taken from the
// C++ type of the number. Width pads the name as it would any text.
TEST(Sprintf, TypeNames) {
  Error err = NewError("boom");
  RunTable({
      {"%T %T %T %T %T", {"s", 1, int64_t{1}, uint64_t{1}, true}, "string int int64 uint64 bool"},
      {"%T %T %T %T", {1.5, 1.5f, nullptr, err}, "float64 float32 <nil> *errors.errorString"},
      {"%T", {Value(std::make_shared<Point>())}, "main.Point"},
      {"%T", {Value(uint8_t{1}).Named("uint8")}, "uint8"},
      {"[%8T]", {"s"}, "[  string]"},
  });
}

// An error prints its text under %s and %v and its quoted text under %q, and a null Error formats
// as "<nil>". The last row shows that '%' inside an argument's text is copied as is, never read as
// a verb.
TEST(Sprintf, ErrorsAndFormattables) {
  Error err = NewError("bad \"thing\"");
  Error none;
  std::shared_ptr<const Formattable> point = std::make_shared<Point>();
  RunTable({
      {"%s|%v|%q", {err, err, err}, R"(bad "thing"|bad "thing"|"bad \"thing\"")"},
      {"%v", {none}, "<nil>"},
      {"%s %v [%7s]", {point, point, point}, "(1,2) (1,2) [  (1,2)]"},
      {"%d", {point}, "%!d(main.Point=(1,2))"},
      {"x", {err}, "x%!(EXTRA *errors.errorString=bad \"thing\")"},
      // A text that carries '%' is an argument, never a template.
      {"%s", {NewError("100% sure")}, "100% sure"},
  });
}

// Object keys print sorted ("map[a:1 b:x ...]") although the parsed order is b, a, c, d. Under
// "%d" the verb is applied to each key and element, so strings become bad-verb forms while the
// number 1 formats.
TEST(Sprintf, JsonValues) {
  using J = nlohmann::ordered_json;
  const J obj = J::parse(R"({"b":"x","a":1,"c":[1,2.5,null,true],"d":{"z":1e6,"y":{}}})");
  RunTable({
      {"%v", {Value::FromJson(obj)}, "map[a:1 b:x c:[1 2.5 <nil> true] d:map[y:map[] z:1e+06]]"},
      {"%v", {Value::FromJson(J::array())}, "[]"},
      {"%v %v %v", {Value::FromJson(J("s")), Value::FromJson(J(3)), Value::FromJson(J(nullptr))}, "s 3 <nil>"},
      {"%d", {Value::FromJson(J::parse(R"({"a":1,"b":"x"})"))}, "map[%!d(string=a):1 %!d(string=b):%!d(string=x)]"},
      {"%T|%T|%T|%T", {Value::FromJson(obj), Value::FromJson(J::array()), Value::FromJson(J(-1)),
                       Value::FromJson(J(18446744073709551615ull))},
       "map[string]interface {}|[]interface {}|int64|uint64"},
      {"%T", {Value::FromJson(J(1.5))}, "float64"},
  });
}

// JSON as deep as the reader takes (10,000 levels) is taken and printed without recursion: on a
// thread with a 256 KiB stack a walk per level overflows it.
TEST(Sprintf, DeepJsonOnASmallStack) {
  // The struct carries both input and output through the single void* the thread function
  // receives.
  struct Job {
    nlohmann::ordered_json v;
    std::string out;
  } job;
  job.v = 1;
  // Even levels are objects under key "k" and odd levels are arrays. Each step moves the inner
  // value in, so building makes no copies; the result nests 10000 levels around the number 1.
  for (int i = 0; i < 10000; ++i) {
    nlohmann::ordered_json outer = i % 2 ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
    if (i % 2)
      outer.push_back(std::move(job.v));
    else
      outer["k"] = std::move(job.v);
    job.v = std::move(outer);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A 256 KiB stack makes any per-level recursion in FromJson or in the printer overflow, which is
  // what the test guards.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  // Both the conversion and the formatting run on the small-stack thread.
                  j->out = Sprintf("%v", {Value::FromJson(j->v)});
                  return nullptr;
                },
                &job),
            0);
  // The join must come before job.out is read. job lives on this test's stack, which outlives the
  // thread.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  std::string want;
  // The outermost level was built last (i = 9999, odd, an array), so prefixes are written from
  // 9999 down to 0, then the innermost 1, then one ']' per level.
  for (int i = 9999; i >= 0; --i) want += i % 2 ? "[" : "map[k:";
  want += "1" + std::string(10000, ']');
  EXPECT_EQ(job.out, want);
}

// Only decimal %d and %v are grouped: 1000 becomes "1,000" but 999 does not. A float's integer
// part is grouped under %v (1234.5 gives "1,234.5"), but exponent form is not. Width counts
// separators, so "%5d" of 1000 gives "1,000" with no padding.
TEST(Sprintf, GroupThousands) {
  FormatOptions g;
  g.group_thousands = true;
  RunTable(
      {
          {"%d %d %d %d", {1, 999, 1000, 1001}, "1 999 1,000 1,001"},
          {"%v|%d|%d", {-12345, int64_t{1234567}, std::numeric_limits<uint64_t>::max()},
           "-12,345|1,234,567|18,446,744,073,709,551,615"},
          {"%v", {1234.5}, "1,234.5"},
          {"%v", {1e6}, "1e+06"},
          // Only decimal integers under %d and %v are grouped; texts stay as they are.
          {"%x %s %q %5d", {4096, "12345", 12345, 1000}, "1000 12345 '〹' 1,000"},
          {"value (%[2]v) greater than max (%[3]v) (arg: %[1]s)", {"limit", 5000, 1000},
           "value (5,000) greater than max (1,000) (arg: limit)"},
      },
      g);
}

TEST(Sprintf, Templates) {
  // Templates as the framework's messages use them.
  RunTable({
      {"argument '%[1]s' is not valid (%[2]v)", {"dl", NewError("bad")}, "argument 'dl' is not valid (bad)"},
      {"length (%[2]d) greater than max (%[3]d characters) (arg: %[1]s)", {"name", 33, 32},
       "length (33) greater than max (32 characters) (arg: name)"},
      {"value (%[2]v) not greater than min (%[3]v) (arg: %[1]s)", {"page", uint64_t{0}, uint64_t{0}},
       "value (0) not greater than min (0) (arg: page)"},
      {"arg.gets: type of '%s' is '%T', not '%T'", {"page", int64_t{1}, uint64_t{1}},
       "arg.gets: type of 'page' is 'int64', not 'uint64'"},
      {"%s: invalid action reply '%T'", {"/api/x", 5}, "/api/x: invalid action reply 'int'"},
      {"HTTP/%d %s", {404, "Not Found"}, "HTTP/404 Not Found"},
      {"(%s:%d) %s", {"/src/a.cpp", 12, "main"}, "(/src/a.cpp:12) main"},
      {"value (%[2]v) is not allowed (arg: %[1]s)", {"type", "Day"}, "value (Day) is not allowed (arg: type)"},
      {"'%[2]s' does not start with '%[3]s' (arg: %[1]s)", {"endpoint", "api/x", "/"},
       "'api/x' does not start with '/' (arg: endpoint)"},
      {"length between %[1]d~%[2]d characters", {1, 32}, "length between 1~32 characters"},
      {"one of: %s", {"'day', 'mon'"}, "one of: 'day', 'mon'"},
      {"参数'%[1]s'太长（%[2]d），不能超过%[3]d字符", {"name", 33, 32}, "参数'name'太长（33），不能超过32字符"},
      {"guardo:assert(): expect <error> or <bool>, got <%T>", {5}, "guardo:assert(): expect <error> or <bool>, got <int>"},
      {"Num: cannot cast '%T' into '%T'", {"x", int64_t{0}}, "Num: cannot cast 'string' into 'int64'"},
      {"Num: cannot cast '%T' into '%T'", {nullptr, int64_t{0}}, "Num: cannot cast '<nil>' into 'int64'"},
      {"anyInt: cannot cast '%T' into '%T'", {Value::FromJson(nlohmann::ordered_json::object()), uint64_t{0}},
       "anyInt: cannot cast 'map[string]interface {}' into 'uint64'"},
      {"[sqlino]   ARG%d (%T): %v", {0, "x", "x"}, "[sqlino]   ARG0 (string): x"},
      {"00-%s-%s-%02x", {"4bf92f35", "00f067aa", 1}, "00-4bf92f35-00f067aa-01"},
      {"%06x|%06x|%06d", {1, 0x800000, 42}, "000001|800000|000042"},
      {"cannot escape '%c'", {'q'}, "cannot escape 'q'"},
  });
}

// The errors returned by ParseBool and ParseUint are passed directly as arguments, and "%v" prints
// their text, including the quoted input. The last call passes Values, reaching the span overload
// that takes options.
TEST(Sprintf, ConversionFailuresInMessages) {
  // A refused text reaches the message through its error, quoted as strconv quotes it.
  EXPECT_EQ(Sprintf("argument '%[1]s' is not valid (%[2]v)", {"dl", ParseBool("yes").err}),
            R"(argument 'dl' is not valid (strconv.ParseBool: parsing "yes": invalid syntax))");
  EXPECT_EQ(Sprintf("argument '%[1]s' is not valid (%[2]v)", {"page", ParseUint("08", 0, 64).err}),
            R"(argument 'page' is not valid (strconv.ParseUint: parsing "08": invalid syntax))");
  FormatOptions zh;
  zh.group_thousands = true;
  EXPECT_EQ(Sprintf(zh, "参数'%[1]s'的值（%[2]d）太大，不能超过%[3]d", Values{"limit", 5000, 1000}),
            "参数'limit'的值（5,000）太大，不能超过1,000");
}

// ToString gives the "%v" form of one value. The last line shows that "%%" after a missing verb
// still prints a single '%'.
TEST(ToString, PlainForms) {
  EXPECT_EQ(ToString(Value(1e6)), "1e+06");
  EXPECT_EQ(ToString(Value()), "<nil>");
  EXPECT_EQ(ToString(Value(int64_t{1234567})), "1234567");
  EXPECT_EQ(Sprintf("%d%%"), "%!d(MISSING)%");
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Is follows wrapping through two levels and compares errors by identity, so a new error with
// equal text does not match. In "%w; %[1]w; %w" the first two verbs name the same argument, so
// Unwrap lists two errors, not three, and the type becomes the plural form.
TEST(Errorf, WrapsWithPercentW) {
  const Error cause = NewError("illegal base64 data at input byte 4");
  const Error err = Errorf("corrupted token: %w", {cause});
  EXPECT_EQ(err->Error(), "corrupted token: illegal base64 data at input byte 4");
  EXPECT_EQ(err->TypeName(), "*fmt.wrapError");
  ASSERT_EQ(Unwrap(err).size(), 1u);
  EXPECT_EQ(Unwrap(err)[0], cause);
  EXPECT_TRUE(Is(Errorf("outer: %w", {err}), cause));
  EXPECT_FALSE(Is(err, NewError("illegal base64 data at input byte 4")));  // identity, not text

  const Error plain = Errorf("no wrap %d", {1});
  EXPECT_EQ(plain->Error(), "no wrap 1");
  EXPECT_EQ(plain->TypeName(), "*errors.errorString");
  EXPECT_TRUE(Unwrap(plain).empty());

  const Error other = NewError("b");
  const Error two = Errorf("%w; %[1]w; %w", {cause, other});
  EXPECT_EQ(two->TypeName(), "*fmt.wrapErrors");
  EXPECT_EQ(Unwrap(two).size(), 2u);
  EXPECT_TRUE(Is(two, other));
}

// Under Errorf, %w of a non-error or nil prints a bad-verb form. Under Sprintf, %w is a bad verb
// even when the argument is an error.
TEST(Errorf, PercentWNeedsAnErrorAndErrorf) {
  EXPECT_EQ(Errorf("x: %w", {5})->Error(), "x: %!w(int=5)");
  EXPECT_EQ(Errorf("x: %w", {nullptr})->Error(), "x: %!w(<nil>)");
  EXPECT_EQ(Sprintf("x: %w", {NewError("e")}), "x: %!w(*errors.errorString=e)");
  // Only %v turns "#" and "+" into its Go-syntax forms; a bad %w keeps them as plain flags.
  RunTable({
      {"%+w", {1234567}, "%!w(int=+1234567)"},
      {"%#w", {255}, "%!w(int=255)"},
      {"%#w", {1.0}, "%!w(float64=1.00000)"},
  });
  // With error arguments in Errorf, "#" and "+" on %w still print the error's plain text.
  EXPECT_EQ(Errorf("%#w|%+w", {NewError("boom"), NewError("x")})->Error(), "boom|x");
}

// Only "%#v" prints an error in Go syntax, with its text quoted and escaped; "%+v" and "%s" print
// the plain text, as "%v" does.
TEST(Sprintf, GoSyntaxOfAnError) {
  RunTable({
      {"%#v", {NewError("boom")}, R"(&errors.errorString{s:"boom"})"},
      {"%#v", {NewError("a \"b\"\n")}, R"(&errors.errorString{s:"a \"b\"\n"})"},
      {"%v %+v %s", {NewError("boom"), NewError("boom"), NewError("boom")}, "boom boom boom"},
  });
}

}  // namespace
}  // namespace base
