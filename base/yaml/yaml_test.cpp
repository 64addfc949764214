/*
 * Exercises the YAML helpers: Field on known, unknown and absent keys, KeyLog's report of unread
 * keys, and DecodeError for wrong types. It also covers LoadFirst ignoring whatever follows the
 * first document, the exact messages for refused texts, and repeated-key checks scoped per
 * mapping.
 */
#include "base/yaml/yaml.h"

#include <gtest/gtest.h>

namespace {

using base::yaml::DecodeError;
using base::yaml::Field;
using base::yaml::LoadFirst;

TEST(Yaml, DecodesKnownKeysAndIgnoresOthers) {
  // The map's keys 1 and 2 go through the integer decoder into uint8_t, and the port of 1 in the
  // second document is never read.
  auto n = LoadFirst("port: 8080\nname: hub\nflags: [a, b]\nmap: {1: x, 2: y}\nunknown: {deep: [1]}\ndebug: true\n---\nport: 1\n");
  int port = 0;
  std::string name;
  std::vector<std::string> flags;
  std::map<uint8_t, std::string> m;
  bool debug = false;
  std::string absent = "kept";
  Field(n, "port", &port);
  Field(n, "name", &name);
  Field(n, "flags", &flags);
  Field(n, "map", &m);
  Field(n, "debug", &debug);
  Field(n, "absent", &absent);
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(name, "hub");
  EXPECT_EQ(flags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.at(2), "y");
  EXPECT_TRUE(debug);
  EXPECT_EQ(absent, "kept");
}

// The keys no Field asked for, in records only: a map decoded whole reads all of its keys.
TEST(Yaml, KeyLogNamesWhatNoFieldRead) {
  auto n = LoadFirst("a: 1\nb: 2\nitems:\n  - {x: 1, y: 2}\n  - {x: 3}\nany: {k: v}\nlater: {z: 1}\n");
  base::yaml::KeyLog log;
  int a = 0, x = 0;
  std::map<std::string, std::string> any;
  Field(n, "a", &a);
  Field(n, "any", &any);
  for (const auto& item : base::yaml::Member(n, "items")) Field(item, "x", &x);
  std::vector<std::pair<int, std::string>> got;
  for (const auto& u : log.UnreadKeys(n)) got.emplace_back(u.line, u.path);
  // b is unread; each item's x was asked but y of item 0 was not; later is reported without its z.
  // any was decoded whole with no lookups, so its k is no record key.
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{2, "b"}, {4, "items[0].y"}, {7, "later"}}));
}

TEST(Yaml, WrongTypesFail) {
  // 300 does not fit uint8_t, and "maybe" is no bool spelling.
  auto n = LoadFirst("port: abc\nname: [x]\nsmall: 300\nflag: maybe\n");
  int port = 0;
  std::string name;
  uint8_t small = 0;
  bool flag = false;
  EXPECT_THROW(Field(n, "port", &port), DecodeError);
  EXPECT_THROW(Field(n, "name", &name), DecodeError);
  EXPECT_THROW(Field(n, "small", &small), DecodeError);
  EXPECT_THROW(Field(n, "flag", &flag), DecodeError);
  try {
    Field(n, "name", &name);
  } catch (const DecodeError& e) {
    // Fail names the kind of the node found and the wanted type.
    EXPECT_EQ(std::string(e.what()), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string");
  }
}

TEST(Yaml, OnlyTheFirstDocumentCounts) {
  // Each text has a valid first document, followed by a broken one, a repeated key, a "..." end or
  // a directive; every text must yield port 8080.
  const char* const texts[] = {
      "port: 8080\n---\nport: [1\n",
      "port: 8080\n--- ]\n",
      "port: 8080\n---\n,\n",
      "port: 8080\n---\nport: 1\nport: 2\n",  // a repeated key there is not looked at either
      "port: 8080\n...\n# next\nport: {\n",
      "%YAML 1.2\n---\nport: 8080\n...\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    int port = 0;
    ASSERT_NO_THROW(Field(LoadFirst(text), "port", &port));
    EXPECT_EQ(port, 8080);
  }
}

TEST(Yaml, RefusedTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "," gives an empty first document, and its next start has neither "---" nor a "..." line
  // before it; "[1] x" stops at x the same way.
  const Case cases[] = {
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"a: [1, 2", "yaml: end of sequence flow not found (line 1)"},
      {",", "yaml: line 1: unexpected \",\""},
      {"--- ,\n", "yaml: line 1: unexpected \",\""},
      {"[1]\n, 2\n", "yaml: line 2: unexpected \", 2\""},
      {"[1] x\n", "yaml: line 1: unexpected \"x\""},
      {"port: 1\nname: x\nport: 2\n", "yaml: line 3: key \"port\" given twice in one mapping (first at line 1)"},
      {"logging:\n  path: a\n  split: 1\n  'path': b\n",
       "yaml: line 4: key \"path\" given twice in one mapping (first at line 2)"},
      {"list:\n  - {a: 1, b: 2, a: 3}\n", "yaml: line 2: key \"a\" given twice in one mapping (first at line 2)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    try {
      LoadFirst(tc.text);
      ADD_FAILURE() << "no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), tc.error);
    }
  }
}

TEST(Yaml, SameKeyInDifferentMappingsIsNoRepeat) {
  // name appears in four mappings, each checked by its own Level, so there is no repeat.
  auto n = LoadFirst("a: {name: x}\nb: {name: y}\nlist: [{name: 1}, {name: 2}]\nname: z\n");
  std::string name;
  Field(n, "name", &name);
  EXPECT_EQ(name, "z");
}

}  // namespace
