/*
 * Tests Param::Parse through a table of inputs and expected outcomes, each rendered as one line of
 * text by Outcome with the English printer. Further tests check the raw message structure, the
 * description and manifest output, and that IsRequired refuses two messages. On every call,
 * Outcome also checks that a refusal carries no values.
 */
#include "restiva/param/param.h"

#include <gtest/gtest.h>

namespace restiva::param {
namespace {

// "ok: v1|v2", "none", or the refusal: the first message, then " // " and the second when
// there is one, both formatted as the dispatcher does (English printer).
std::string Outcome(const ParamPtr& p, const ArgMap& values) {
  // Only the first two messages are rendered; Parse gives at most two.
  const ParseResult r = p->Parse(values);
  // The English printer groups digits, which the grouped numbers case expects: 1001 shows as
  // 1,001.
  const auto printer = internal::NewPrinter("en");
  if (!r.messages.empty()) {
    EXPECT_TRUE(r.values.empty());
    std::string out = printer->Sprintf(r.messages[0].Text, r.messages[0].Args);
    if (r.messages.size() > 1) out += " // " + printer->Sprintf(r.messages[1].Text, r.messages[1].Args);
    return out;
  }
  // An absent optional parameter without a default gives neither values nor messages.
  if (r.values.empty()) return "none";
  std::string out = "ok: ";
  for (size_t i = 0; i < r.values.size(); ++i) {
    if (i) out += '|';
    // Each value shows its stored type, so the table also checks that an Int does not turn into an
    // int64.
    out += internal::ArgTypeName(r.values[i]);
    out += '=';
    out += base::ToString(internal::FormatValue(r.values[i]));
  }
  return out;
}

// Builds multibyte texts: 网 is three bytes in UTF-8, so 33 repetitions are 99 bytes yet 33
// characters.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Param, ParseTable) {
  // Passes every value while replacing it with its double, to show that replacements reach later
  // checkers and the result.
  auto doubling = NewChecker<uint64_t>([](const uint64_t& v) -> Verdict<uint64_t> { return {v * 2, "", {}}; });
  // Raises instead of returning, to show that a checker's failure becomes the not-valid message
  // rather than escaping Parse.
  auto failing = NewChecker<std::string>([](const std::string&) -> Verdict<std::string> {
    guardo::Raise("checker blew up");
  });
  // Each case gives a parameter, the texts collected under each name, and the expected Outcome
  // line.
  struct Case {
    const char* name;
    ParamPtr p;
    ArgMap values;
    std::string want;
  };
  // Grouped as absent texts, booleans, integer syntax and checkers. In the prefix case 0x10 is 16,
  // 010 is octal 8, 1_0 is 10, 0b11 is 3 and 0o17 is 15; 08 is refused because its leading 0 means
  // octal.
  const Case cases[] = {
      // absent and empty values
      {"empty text is absent", New<std::string>("name"), {{"name", {""}}}, "none"},
      {"empty text, default", New<std::string>("name")->WithDefault("d"), {{"name", {""}}}, "ok: string=d"},
      {"empty text, required", New<std::string>("name")->IsRequired(), {{"name", {""}}},
       "missing required argument 'name'"},
      {"required ignores default", New<std::string>("t")->WithDefault("x")->IsRequired(), {}, "missing required argument 't'"},
      {"custom missing text", New<std::string>("t")->IsRequired("  please give %s "), {}, "please give t"},
      {"blank missing text keeps default text", New<std::string>("t")->IsRequired("  "), {}, "missing required argument 't'"},
      {"names match exactly", New<uint64_t>(" Page "), {{"Page", {"2"}}}, "none"},
      {"blank text is a value", New<std::string>("q"), {{"q", {" "}}}, "ok: string= "},
      // booleans
      {"bool without value", New<bool>("dl"), {{"dl", {""}}}, "ok: bool=true"},
      {"bool texts", New<bool>("dl"), {{"dl", {"T", "False", "1", "f"}}}, "ok: bool=true|bool=false|bool=true|bool=false"},
      {"bool refused", New<bool>("dl"), {{"dl", {"yes"}}},
       "argument 'dl' is not valid (strconv.ParseBool: parsing \"yes\": invalid syntax)"},
      // integers
      {"empty number runs the checkers", New<uint64_t>("page")->WithCheckers({ValueGreaterThan<uint64_t>(0)}),
       {{"page", {""}}}, "value (0) not greater than min (0) (arg: page) // value greater than 0"},
      {"empty number takes the default", New<uint64_t>("page")->WithDefault(1)->WithCheckers({ValueGreaterThan<uint64_t>(0)}),
       {{"page", {""}}}, "ok: uint64=1"},
      {"absent number takes the default unchecked",
       New<uint64_t>("page")->WithDefault(0)->WithCheckers({ValueGreaterThan<uint64_t>(0)}), {}, "ok: uint64=0"},
      {"prefixes and underscores", New<uint64_t>("page"), {{"page", {"0x10", "010", "1_0", "0b11", "0o17", "0"}}},
       "ok: uint64=16|uint64=8|uint64=10|uint64=3|uint64=15|uint64=0"},
      {"signed", New<int64_t>("n"), {{"n", {"-1", "+0X_fF", "-9223372036854775808"}}},
       "ok: int64=-1|int64=255|int64=-9223372036854775808"},
      {"int keeps its own type", New<Int>("n"), {{"n", {"-7"}}}, "ok: int=-7"},
      {"08 refused", New<uint64_t>("page"), {{"page", {"08"}}},
       "argument 'page' is not valid (strconv.ParseUint: parsing \"08\": invalid syntax)"},
      {"sign refused for unsigned", New<uint64_t>("page"), {{"page", {"+1"}}},
       "argument 'page' is not valid (strconv.ParseUint: parsing \"+1\": invalid syntax)"},
      {"negative refused for unsigned", New<uint64_t>("page"), {{"page", {"-1"}}},
       "argument 'page' is not valid (strconv.ParseUint: parsing \"-1\": invalid syntax)"},
      {"texts are not trimmed", New<int64_t>("n"), {{"n", {" 5"}}},
       "argument 'n' is not valid (strconv.ParseInt: parsing \" 5\": invalid syntax)"},
      {"misplaced underscore", New<int64_t>("n"), {{"n", {"1__0"}}},
       "argument 'n' is not valid (strconv.ParseInt: parsing \"1__0\": invalid syntax)"},
      {"above uint64", New<uint64_t>("id"), {{"id", {"18446744073709551616"}}},
       "argument 'id' is not valid (strconv.ParseUint: parsing \"18446744073709551616\": value out of range)"},
      {"above int64", New<Int>("id"), {{"id", {"9223372036854775808"}}},
       "argument 'id' is not valid (strconv.ParseInt: parsing \"9223372036854775808\": value out of range)"},
      // checkers
      {"second value refused", New<uint64_t>("limit")->WithCheckers({ValueBetween<uint64_t>(1, 100)}),
       {{"limit", {"5", "500"}}}, "value (500) greater than max (100) (arg: limit) // value between 1~100"},
      {"below min", New<int64_t>("limit")->WithCheckers({ValueBetween<int64_t>(-5, 100)}), {{"limit", {"-6"}}},
       "value (-6) less than min (-5) (arg: limit) // value between -5~100"},
      {"grouped numbers", New<uint64_t>("limit")->WithCheckers({ValueBetween<uint64_t>(1, 1000)}),
       {{"limit", {"1001"}}}, "value (1,001) greater than max (1,000) (arg: limit) // value between 1~1,000"},
      {"own rule text", New<uint64_t>("limit")->WithCheckers({ValueBetween<uint64_t>(1, 100)->WithHelp("1 to %d rows", {100})}),
       {{"limit", {"0"}}}, "value (0) less than min (1) (arg: limit) // 1 to 100 rows"},
      {"empty rule gives one message", New<uint64_t>("limit")->WithCheckers({ValueBetween<uint64_t>(1, 100)->WithHelp("")}),
       {{"limit", {"0"}}}, "value (0) less than min (1) (arg: limit)"},
      {"exact choice", New<std::string>("type")->WithCheckers({ValueIsOneOf<std::string>({"day", "mon"})}),
       {{"type", {"Day"}}}, "value (Day) is not allowed (arg: type) // one of: 'day', 'mon'"},
      {"numeric choice", New<int64_t>("type")->WithCheckers({ValueIsOneOf<int64_t>({0, 2})}), {{"type", {"1"}}},
       "value (1) is not allowed (arg: type) // one of: '0', '2'"},
      {"case-insensitive choice keeps the value",
       New<std::string>("method")->WithCheckers({TextIsOneOf({"GET", "POST", "DELETE"})}), {{"method", {"get"}}},
       "ok: string=get"},
      {"case-insensitive choice refused", New<std::string>("method")->WithCheckers({TextIsOneOf({"GET", "POST"})}),
       {{"method", {"put"}}},
       "case-insensitive text 'put' is not allowed (arg: method) // one of: 'GET', 'POST' (case-insensitive)"},
      {"33 characters", New<std::string>("name")->WithCheckers({CharLengthBetween(1, 32)}), {{"name", {Repeat("网", 33)}}},
       "length (33) greater than max (32 characters) (arg: name) // length between 1~32 characters"},
      {"32 characters", New<std::string>("name")->WithCheckers({CharLengthBetween(1, 32)}), {{"name", {Repeat("网", 32)}}},
       "ok: string=" + Repeat("网", 32)},
      {"malformed bytes count one each", New<std::string>("name")->WithCheckers({CharLengthBetween(4, 8)}),
       {{"name", {"\xe7\xbd\xff"}}}, "length (3) less than min (4 characters) (arg: name) // length between 4~8 characters"},
      {"prefix", New<std::string>("endpoint")->WithCheckers({TextHasPrefix("/")}), {{"endpoint", {"api/x"}}},
       "'api/x' does not start with '/' (arg: endpoint) // has prefix: /"},
      {"prefix ignoring case", New<std::string>("endpoint")->WithCheckers({TextHasPrefix("/API", true)}),
       {{"endpoint", {"/api/x"}}}, "ok: string=/api/x"},
      {"prefix ignoring case refused", New<std::string>("endpoint")->WithCheckers({TextHasPrefix("/API", true)}),
       {{"endpoint", {"/ap"}}}, "'/ap' does not start with '/API' (arg: endpoint) // has prefix: /API (case insensitive)"},
      {"replacement reaches later checkers",
       New<uint64_t>("n")->WithCheckers({doubling, ValueBetween<uint64_t>(1, 10)}), {{"n", {"3", "6"}}},
       "value (12) greater than max (10) (arg: n) // value between 1~10"},
      {"replacement is stored", New<uint64_t>("n")->WithCheckers({doubling}), {{"n", {"3"}}}, "ok: uint64=6"},
      {"failing checker", New<std::string>("x")->WithCheckers({failing}), {{"x", {"v"}}},
       "argument 'x' is not valid (checker blew up)"},
  };
  // All cases share one loop, so the case name goes into the failure output.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.p, c.values), c.want) << c.name;
}

TEST(Param, MessagesNameTheParameterFirst) {
  // Checks the messages before formatting, in the structure a dispatcher formats.
  const ParseResult r = New<uint64_t>("limit")->WithCheckers({ValueBetween<uint64_t>(1, 100)})->Parse({{"limit", {"500"}}});
  ASSERT_EQ(r.messages.size(), 2u);
  // The checker's own placeholders start at %[2], and the appended suffix names %[1].
  EXPECT_EQ(r.messages[0].Text, "value (%[2]v) greater than max (%[3]v) (arg: %[1]s)");
  ASSERT_EQ(r.messages[0].Args.size(), 3u);
  // The first argument is the normalised parameter name.
  EXPECT_EQ(r.messages[0].Args[0].as_string(), "limit");
  // The rule keeps its own numbering from %[1], since it is formatted with its own arguments
  // alone.
  EXPECT_EQ(r.messages[1].Text, "value between %[1]v~%[2]v");
}

TEST(Param, Description) {
  // Help lines lose their leading blanks and a blank line splits paragraphs, as the expected Help
  // shows.
  auto p = New<uint64_t>("Page")
               ->WithHelp("  page number,\n  from %d\n\nsecond paragraph", {1})
               ->WithDefault(1)
               ->WithCheckers({ValueGreaterThan<uint64_t>(0), NewChecker<uint64_t>(nullptr)});
  // The mixed-case name is stored lowercased.
  EXPECT_EQ(p->Name(), "page");
  EXPECT_EQ(p->Type(), "uint64");
  EXPECT_EQ(p->Default(), "1");
  EXPECT_FALSE(p->Required());
  // A null printer still formats: %d with 1 gives "from 1".
  EXPECT_EQ(p->Help(nullptr), (std::vector<std::string>{"page number,\nfrom 1", "second paragraph"}));
  // The checker with no function and no rule still has its entry, an empty list.
  EXPECT_EQ(p->Rules(nullptr), (std::vector<std::vector<std::string>>{{"value greater than 0"}, {}}));
  // Keys follow the ParamSpec field order.
  EXPECT_EQ(MakeParamSpec(*p, nullptr).ToJson().dump(),
            R"({"default":"1","name":"page","type":"uint64","rules":[["value greater than 0"],[]],"help":["page number,\nfrom 1","second paragraph"],"required":false})");

  // An empty default is still a default.
  EXPECT_EQ(New<std::string>("s")->WithDefault("")->Default(), std::optional<std::string>(""));
  EXPECT_EQ(New<std::string>("s")->Default(), std::nullopt);
  EXPECT_EQ(New<bool>("b")->WithDefault(false)->Default(), "false");
  EXPECT_EQ(New<Int>("i")->WithDefault(-3)->Default(), "-3");
  // A required parameter with no default, help or checkers writes only name, type and required.
  EXPECT_EQ(MakeParamSpec(*New<std::string>("t")->IsRequired(), nullptr).ToJson().dump(),
            R"({"name":"t","type":"string","required":true})");
  const auto big = New<uint64_t>("n")->WithHelp("at most %d", {10000})->WithCheckers({ValueBetween<uint64_t>(1, 10000)});
  const auto en = internal::NewPrinter("en");
  // With the English printer, 10000 appears as 10,000 in both help and rules.
  EXPECT_EQ(big->Help(en.get()), std::vector<std::string>{"at most 10,000"});
  EXPECT_EQ(big->Rules(en.get()), (std::vector<std::vector<std::string>>{{"value between 1~10,000"}}));
}

TEST(Param, IsRequiredWithTooManyMessages) {
  std::string text;
  try {
    // Two messages make IsRequired raise a guardo::Panic at run time; the test reads its error
    // text.
    New<std::string>("t")->IsRequired("a", "b");
  } catch (const guardo::Panic& p) {
    text = p.error()->Error();
  }
  EXPECT_EQ(text, "IsRequired(): too many arguments");
}

}  // namespace
}  // namespace restiva::param
