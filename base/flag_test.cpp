/*
 * Tests FlagSet with three flags. It covers the accepted forms and their leftover arguments, the
 * exact message plus usage on each refusal, -h giving the usage alone, and the usage layout for
 * value names, defaults and one-letter names.
 */
#include "base/flag.h"

#include <gtest/gtest.h>

namespace {

struct Opts {
  std::string conf;
  bool version = false;
  bool init = false;
};

base::FlagSet Make(Opts* o) {
  base::FlagSet fs("korvane");
  fs.String("conf", &o->conf, "configuration file");
  fs.Bool("version", &o->version, "show version info");
  fs.Bool("init", &o->init, "add admin user");
  return fs;
}

TEST(FlagSet, AcceptsTheWrittenForms) {
  struct Case {
    std::vector<std::string> args;
    std::string conf;
    bool version;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-conf", "a.yaml"}, "a.yaml", false, {}},
      {{"--conf", "a.yaml"}, "a.yaml", false, {}},
      {{"-conf=a.yaml", "-version"}, "a.yaml", true, {}},
      {{"--conf=", "--version=true"}, "", true, {}},
      {{"-version=0", "x", "-conf", "b"}, "", false, {"x", "-conf", "b"}},
      {{"-conf", "c", "--", "-version"}, "c", false, {"-version"}},
      {{"-conf", "-version"}, "-version", false, {}},
  };
  // Each case gets a fresh FlagSet, because parsing writes into the Opts fields and rest() keeps
  // the last result.
  for (const auto& c : cases) {
    Opts o;
    auto fs = Make(&o);
    // In the "-version=0" case, 0 is read as false, and parsing stops at "x", so the later "-conf
    // b" ends up in rest.
    ASSERT_EQ(fs.Parse(c.args), base::FlagSet::Outcome::Ok) << c.args[0];
    EXPECT_EQ(o.conf, c.conf);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(fs.rest(), c.rest);
  }
}

TEST(FlagSet, RefusalsCarryTheMessageAndUsage) {
  const std::string usage =
      "Usage of korvane:\n"
      "  -conf string\n    \tconfiguration file\n"
      "  -init\n    \tadd admin user\n"
      "  -version\n    \tshow version info\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--conf"}, "flag needs an argument: -conf"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-version=\"x\""}, "invalid boolean value \"\\\"x\\\"\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Opts o;
    auto fs = Make(&o);
    ASSERT_EQ(fs.Parse(c.args), base::FlagSet::Outcome::Error);
    // Every refusal ends with the full usage. The empty value in "-version=" still counts as a
    // value and fails as a boolean.
    EXPECT_EQ(fs.error_text(), c.message + "\n" + usage);
  }
  Opts o;
  auto fs = Make(&o);
  EXPECT_EQ(fs.Parse({"-h"}), base::FlagSet::Outcome::Help);
  EXPECT_EQ(fs.error_text(), usage);
}

TEST(FlagSet, UsageNamesValuesAndQuotesDefaults) {
  std::string conf = "a \"b\".yaml", name, empty;
  bool verbose = true, v = false;
  base::FlagSet fs("korvane");
  fs.String("config", &conf, "path to `file`");
  fs.String("n", &name, "the `who` and `why`");
  fs.String("tpl", &empty, "one `unclosed");
  fs.Bool("verbose", &verbose, "say more\nabout `level`");
  fs.Bool("v", &v, "short");
  // config's default contains quotes, so it is shown quoted with escapes. n takes only the first
  // back-quoted word. tpl's unclosed quote leaves its usage as written and its value name as
  // "string". v is short enough to stay on one line, and verbose shows its true default.
  EXPECT_EQ(fs.Usage(),
            "Usage of korvane:\n"
            "  -config file\n    \tpath to file (default \"a \\\"b\\\".yaml\")\n"
            "  -n who\n    \tthe who and `why`\n"
            "  -tpl string\n    \tone `unclosed\n"
            "  -v\tshort\n"
            "  -verbose level\n    \tsay more\n    \tabout level (default true)\n");
}

}  // namespace
