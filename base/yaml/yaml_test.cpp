#include "base/yaml/yaml.h"

#include <gtest/gtest.h>

namespace {

using base::yaml::DecodeError;
using base::yaml::Field;
using base::yaml::LoadFirst;

TEST(Yaml, DecodesKnownKeysAndIgnoresOthers) {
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

TEST(Yaml, WrongTypesFail) {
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
    EXPECT_EQ(std::string(e.what()), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string");
  }
}

TEST(Yaml, EmptyDocumentAndSyntaxErrors) {
  EXPECT_THROW(LoadFirst(""), DecodeError);
  EXPECT_THROW(LoadFirst("a: [1, 2"), DecodeError);
}

}  // namespace
