/*
 * Checks the trait schema loader. The two built-in schemas in Traits() must parse and keep fixed
 * shapes. Malformed definitions must be refused with a TraitError that names the broken rule. Each
 * property's Read must turn text into a JSON value of its declared type. Count walks a parsed
 * trait and tallies its properties, asserting on the way that a property has a reader exactly when
 * it has a getter and that no property lacks help text.
 */
#include "basilo/devprops.h"

#include <gtest/gtest.h>

#include <set>

namespace basilo {
namespace {

using Json = nlohmann::ordered_json;

// Tallies of one trait's properties: the total, how many name a getter, counts per type name, and
// the keys of the properties that carry a setter.
struct Counts {
  size_t props = 0, getters = 0;
  std::map<std::string, size_t> types;
  std::set<std::string> setters;
};

Counts Count(const trait& t) {
  Counts c;
  for (const auto& [key, p] : t.Props()) {
    ++c.props;
    c.getters += p.Getter.empty() ? 0 : 1;
    ++c.types[p.Type];
    if (p.Setter) c.setters.insert(key);
    // Read and Getter go together: a property without a getter gets no reader, as the int64
    // property 'n' in ValueReadersByType also shows.
    EXPECT_EQ(static_cast<bool>(p.Read), !p.Getter.empty()) << key;
    EXPECT_FALSE(p.Help.empty()) << key;
  }
  return c;
}

TEST(Traits, BuiltInSchemasAreRegistered) {
  const auto& reg = Traits();
  // Exactly two schemas are registered, so adding a built-in schema changes this count along with
  // the shape figures below.
  ASSERT_EQ(reg.size(), 2u);
  const TraitInfo& a = reg.at("NetaDeviceTrait");
  const TraitInfo& b = reg.at("NetbNodeTrait");
  EXPECT_EQ(a.Help, "A网设备属性");
  EXPECT_EQ(b.Help, "B网节点属性");
  EXPECT_EQ(Json(a)["name"], "NetaDeviceTrait");

  trait ta, tb;
  // A null error means the spec parsed; after a refusal Props() stays empty and Count would report
  // zeros.
  ASSERT_EQ(ta.init(a.Spec), nullptr);
  ASSERT_EQ(tb.init(b.Spec), nullptr);
  const Counts ca = Count(ta), cb = Count(tb);
  EXPECT_EQ(ca.props, 50u);
  EXPECT_EQ(ca.getters, 31u);
  EXPECT_EQ(ca.types, (std::map<std::string, size_t>{{"bool", 2}, {"float64", 3}, {"int64", 35}, {"string", 10}}));
  EXPECT_EQ(ca.setters, (std::set<std::string>{"err_sd", "freeDisk", "usersn"}));
  EXPECT_EQ(cb.props, 36u);
  EXPECT_EQ(cb.getters, 9u);
  EXPECT_EQ(cb.types, (std::map<std::string, size_t>{{"bool", 4}, {"int64", 12}, {"string", 20}}));
  EXPECT_EQ(cb.setters, (std::set<std::string>{"online", "sys_ver", "worktime", "worktime_sum"}));
  for (const char* key : {"ip_type", "node_name", "node_type", "online", "worktime"}) EXPECT_TRUE(tb.Props().count(key)) << key;
}

TEST(Traits, RefusedSchemas) {
  struct Case {
    std::string spec;
    std::string ref;
  } cases[] = {
      {"- key: a\n- key: a\n", "key 'a' already defined"},
      {"- key: 1a\n", "key must match '^[A-Za-z]\\w{0,31}$' (1a)"},
      {"- key: a-b\n", "key must match '^[A-Za-z]\\w{0,31}$' (a-b)"},
      {"- key: a" + std::string(32, 'b') + "\n", "key must match '^[A-Za-z]\\w{0,31}$' (a" + std::string(32, 'b') + ")"},
      {"- key: a\n  type: int32\n", "invalid property type 'int32'"},
      {"- key: a\n  getter: GetA\n", "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (GetA)"},
      {"- key: a\n  getter: a_\n", "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (a_)"},
      {"- key: a\n  getter: a\n", "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (a)"},
      {"- help: one\n- help: two\n", "trait help already defined"},
      {"key: a\n", "a trait definition must be a list"},
  };
  for (const auto& c : cases) {
    trait t;
    base::Error err = t.init(c.spec);
    ASSERT_NE(err, nullptr) << c.spec;
    EXPECT_EQ(err->Error(), "invalid trait definition");
    // Error() gives only the generic ErrInvalidTrait message, while the specific rule broken is in
    // Ref and the offending text in Src.
    auto te = std::dynamic_pointer_cast<const TraitError>(err);
    ASSERT_TRUE(te);
    EXPECT_EQ(te->Err, ErrInvalidTrait);
    EXPECT_EQ(te->Ref->Error(), c.ref) << c.spec;
    EXPECT_EQ(te->Src, c.spec);
    // A refused definition leaves the trait without properties, so no partial schema survives.
    EXPECT_TRUE(t.Props().empty());
  }
  trait broken;
  // Text that is not valid YAML is also returned as a TraitError, and its JSON form carries the
  // generic message under 'err'.
  auto err = std::dynamic_pointer_cast<const TraitError>(broken.init("- [unclosed"));
  ASSERT_TRUE(err);
  EXPECT_EQ(Json(*err)["err"], "invalid trait definition");
}

TEST(Traits, ValueReadersByType) {
  trait t;
  ASSERT_EQ(t.init("- help: test\n"
                   "- {key: b, type: bool, getter: get_b}\n"
                   "- {key: i, type: int64, getter: get_i}\n"
                   "- {key: f, type: float64, getter: get_f}\n"
                   "- {key: s, getter: get_s}\n"
                   "- {key: n, type: int64}\n"),
            nullptr);
  EXPECT_EQ(t.Help(), "test");
  // 'n' has no getter, so it gets no reader even though its type is int64.
  EXPECT_FALSE(t.Props().at("n").Read);
  struct Case {
    std::string key, text;
    Json want;
    std::string err;
  } cases[] = {
      {"b", "T", true, ""},
      {"b", "False", false, ""},
      {"b", "yes", false, "value of 'b' (bool) is not yes"},
      {"i", "0x10", 16, ""},
      {"i", "010", 8, ""},
      {"i", "0b11", 3, ""},
      {"i", "-42", -42, ""},
      {"i", "4.2", 0, "value of 'i' (int64) is not 4.2"},
      {"f", "1.5", 1.5, ""},
      {"f", "x", 0.0, "value of 'f' (float64) is not x"},
      {"s", "any text", "any text", ""},
  };
  // Integers are read with base prefixes: '0x10' gives 16, a leading 0 means octal so '010' gives
  // 8, and '0b11' gives 3. Bool accepts 'T' and 'False' but not 'yes'. In these cases a failed
  // read yields a zero-like value and an error naming the key, type and text.
  for (const auto& c : cases) {
    auto [v, err] = t.Props().at(c.key).Read(c.text);
    EXPECT_EQ(v, c.want) << c.key << " " << c.text;
    EXPECT_EQ(err ? err->Error() : "", c.err) << c.key << " " << c.text;
  }
  // Parsed once: a second definition is not read.
  EXPECT_EQ(t.init("- key: a\n- key: a\n"), nullptr);
  // The five keys of the first init remain, and the duplicate-key spec that RefusedSchemas rejects
  // was ignored here without an error.
  EXPECT_EQ(t.Props().size(), 5u);
}

}  // namespace
}  // namespace basilo
