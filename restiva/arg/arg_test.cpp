/*
 * Tests for the argument set: declared values found by a normalised name and never converted,
 * comma-separated splitting, context values matched by exact type, the JSON text for the call log,
 * and a released set coming back empty from the pool.
 */
#include "restiva/arg/arg.h"

#include <gtest/gtest.h>

namespace restiva::arg {
namespace {

// Runs f and returns the text of the guardo::Panic it raised, or an empty string when it returned
// normally; type mismatches surface only as panics.
std::string FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const guardo::Panic& p) {
    return p.error()->Error();
  }
  return "";
}

TEST(Args, DeclaredValuesByNormalisedName) {
  ArgsPtr a = Acquire();
  a->Set("page", {uint64_t{2}});
  // Names are trimmed and lower-cased before lookup, so each spelling reaches the value set under
  // "page".
  for (const char* name : {"PAGE", "page", " page "}) {
    EXPECT_TRUE(a->Has(name)) << name;
    EXPECT_EQ(Get<uint64_t>(*a, name), 2u) << name;
  }
  a->Set("id", {uint64_t{1}, uint64_t{2}});
  EXPECT_EQ(Gets<uint64_t>(*a, "id"), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Get<uint64_t>(*a, "id"), 1u);
  // Absent names and undeclared arguments give zero values.
  a->SetExtras({{"x", {"1"}}});
  // Extras are kept apart from declared values, so Has and Get do not see "x".
  EXPECT_FALSE(a->Has("x"));
  EXPECT_EQ(Get<std::string>(*a, "x"), "");
  EXPECT_EQ(Get<uint64_t>(*a, "missing"), 0u);
  EXPECT_TRUE(Gets<bool>(*a, "missing").empty());
}

TEST(Args, TypesAreNeverConverted) {
  ArgsPtr a = Acquire();
  a->Set("page", {int64_t{3}});
  a->Set("n", {Int{3}});
  a->Set("mixed", {uint64_t{1}, std::string("two")});
  // The message names the stored, normalised name; Int and int64 count as different types; for
  // "mixed" the first value is a uint64, so the failure comes from the second, a string.
  EXPECT_EQ(FailureOf([&] { Get<uint64_t>(*a, "Page"); }), "arg.gets: type of 'page' is 'int64', not 'uint64'");
  EXPECT_EQ(FailureOf([&] { Gets<int64_t>(*a, "n"); }), "arg.gets: type of 'n' is 'int', not 'int64'");
  EXPECT_EQ(FailureOf([&] { Get<uint64_t>(*a, "mixed"); }), "arg.gets: type of 'mixed' is 'string', not 'uint64'");
  EXPECT_EQ(Get<Int>(*a, "n"), 3);
}

TEST(Args, GetCSV) {
  ArgsPtr a = Acquire();
  a->Set("tags", {std::string("a,,b")});
  a->Set("trail", {std::string(" a, b,")});
  a->Set("nums", {std::string("1,2,x")});
  a->Set("ids", {std::string("7,8")});
  a->Set("flags", {std::string("true,0")});
  // Fields are kept as written: empty fields stay, spaces are not trimmed, and a trailing comma
  // yields a last empty field.
  EXPECT_EQ(GetCSV<std::string>(*a, "tags").first, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(GetCSV<std::string>(*a, "trail").first, (std::vector<std::string>{" a", " b", ""}));
  auto [none, nerr] = GetCSV<std::string>(*a, "absent");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(nerr, nullptr);
  // One unparsable field fails the whole list: no values and the parse error.
  auto [bad, err] = GetCSV<int64_t>(*a, "nums");
  EXPECT_TRUE(bad.empty());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(GetCSV<uint64_t>(*a, "ids").first, (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(GetCSV<bool>(*a, "flags").first, (std::vector<bool>{true, false}));
  a->Set("num", {uint64_t{5}});
  // Only string values are split; any other stored type panics with the same message as Get.
  EXPECT_EQ(FailureOf([&] { GetCSV<std::string>(*a, "num"); }), "arg.gets: type of 'num' is 'uint64', not 'string'");
}

struct User {
  std::string login;
};

TEST(Args, ContextValuesByExactType) {
  ArgsPtr a = Acquire();
  a->WithContext("_uid", int64_t{42});
  a->WithContext("_User", std::make_shared<User>(User{"bob"}));
  EXPECT_EQ(GetContext<uint64_t>(*a, "_uid"), 0u);  // stored as another type
  // Context names ignore case like argument names; a missing name yields the type's zero value, a
  // null pointer here.
  EXPECT_EQ(GetContext<int64_t>(*a, "_UID"), 42);
  EXPECT_EQ(GetContext<std::shared_ptr<User>>(*a, "_user")->login, "bob");
  EXPECT_EQ(GetContext<std::shared_ptr<User>>(*a, "_data"), nullptr);
  a->WithContext("_uid", int64_t{43});
  EXPECT_EQ(GetContext<int64_t>(*a, "_uid"), 43);
}

TEST(Args, StringForTheCallLog) {
  ArgsPtr a = Acquire();
  a->SetExtras({{"x", {"1"}}, {"q", {"<a&b>"}}, {"name", {"extra"}}});
  a->Set("page", {uint64_t{2}});
  a->Set("name", {std::string("abc")});
  a->Set("neg", {Int{-18}, Int{9007199254740993}});
  a->Set("dl", {true});
  // Declared values and extras share one object with sorted keys; the declared "name" hides the
  // extra of that name, <, & and > are escaped, and the large integer is printed digit for digit.
  EXPECT_EQ(a->String(),
            R"({"dl":[true],"name":["abc"],"neg":[-18,9007199254740993],"page":[2],"q":["\u003ca\u0026b\u003e"],"x":["1"]})");
}

TEST(Args, ReleasedSetComesBackEmpty) {
  Args* raw = nullptr;
  {
    ArgsPtr a = Acquire();
    raw = a.get();
    a->Set("page", {uint64_t{2}});
    a->WithContext("_uid", int64_t{1});
    a->SetExtras({{"x", {"1"}}});
    a->WithLocalizer(internal::NewPrinter("en"));
  }
  ArgsPtr b = Acquire();
  EXPECT_EQ(b.get(), raw);  // reused from the pool
  EXPECT_FALSE(b->Has("page"));
  EXPECT_EQ(b->FindContext("_uid"), nullptr);
  EXPECT_FALSE(b->Extras().has_value());
  EXPECT_EQ(b->Localizer(), nullptr);
  EXPECT_EQ(b->String(), "{}");
}

}  // namespace
}  // namespace restiva::arg
