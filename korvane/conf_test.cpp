#include "korvane/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "guardo/guardo.h"
#include "sqlino/testing.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own with one configuration file.
class ConfDir {
 public:
  ConfDir() {
    char tmpl[] = "/tmp/korvane-conf-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~ConfDir() { fs::remove_all(dir_); }
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/etc/hub.yaml";
    fs::create_directories(dir_ + "/etc");
    std::ofstream(path) << text;
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The required sections, each replaceable, plus extra top-level lines.
std::string Conf(std::map<std::string, std::string> over = {}, const std::string& extra = "") {
  std::map<std::string, std::string> sections = {
      {"dsn", "{host: db.example, user: u, name: n}"},
      {"user_mgr", "{}"},
      {"token_seed", "00112233445566778899AABBCCDDEEFF"},
      {"ccs", "{ident: hub}"},
      {"upload_cfg", "{queue: q, store: s}"},
  };
  for (auto& [k, v] : over) sections[k] = v;
  std::string out;
  for (auto& [k, v] : sections) out += k + ": " + v + "\n";
  return out + extra;
}

std::string LoadError(const std::string& path) {
  try {
    korvane::loadConfig(path);
  } catch (const guardo::Panic& p) {
    return p.error()->Error();
  }
  return "";
}

TEST(LoadConfig, RefusalsInTheirOrder) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"user_mgr: {}\n", "missing 'dsn'"},
      {"dsn: {name: x}\n", "missing 'user_mgr"},
      {"dsn: {name: x}\nuser_mgr: {}\n", "missing or invalid 'token_seed'"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeef\n", "missing or invalid 'token_seed'"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeeff0\n", "missing or invalid 'token_seed'"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeefg\n", "missing or invalid 'token_seed'"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeeff\n", "missing 'ccs'"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeeff\nccs: {url1: x}\n", "missing 'ccs'"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeeff\nccs: {ident: i}\ncidr: [10.0.0.0/33]\n",
       "invalid CIDR address: 10.0.0.0/33"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeeff\nccs: {ident: i}\n", "invalid upload_cfg"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeeff\nccs: {ident: i}\nupload_cfg: {queue: q}\n",
       "invalid upload_cfg"},
  };
  for (const auto& c : cases) {
    ConfDir d;
    EXPECT_EQ(LoadError(d.Write(c.text)), c.message) << c.text;
  }
}

TEST(LoadConfig, DecodingFailures) {
  ConfDir d;
  EXPECT_NE(LoadError(d.Write("")), "");
  EXPECT_NE(LoadError(d.Write(Conf({}, "gui_path: [a, b]\n"))).find("cannot unmarshal"), std::string::npos);
  EXPECT_NE(LoadError(d.Write(Conf({}, "port: http\n"))).find("cannot unmarshal"), std::string::npos);
}

// Everything up to the database: the host does not resolve, so loading stops at the connection,
// after paths, clamps and folders are in place.
TEST(LoadConfig, CompletesTheRecordBeforeTheDatabase) {
  ConfDir d;
  std::string path = d.Write(Conf({{"ccs", "{ident: hub, url1: '10.0.0.1:8080', url2: 'HTTPS://ccs.example'}"},
                                   {"upload_cfg", "{queue: data/q, store: " + d.dir() + "//abs/./s, limit: 0, cors: false}"},
                                   {"user_mgr", "{template_dir: tpl}"},
                                   {"dsn", "{host: 127.0.0.1, port: 1, user: u, name: n}"}},
                                  "unknown_key: {a: [1, 2]}\n"
                                  "domain_prefix: https://x.example///\n"
                                  "logging: {split: 100, keep: 0, trace: 7}\n"
                                  "su_users: [alice, bob]\n"));
  LoadError(path);
  const auto& c = korvane::config;
  EXPECT_EQ(c.Port, 2482);
  EXPECT_EQ(c.file, d.dir() + "/etc/hub.yaml");
  EXPECT_EQ(c.GUIPath, d.dir() + "/ui");
  EXPECT_EQ(c.DomainPfx, "https://x.example");
  EXPECT_EQ(c.CCS->Url1, "http://10.0.0.1:8080");
  EXPECT_EQ(c.CCS->Url2, "HTTPS://ccs.example");
  EXPECT_EQ(c.Upload.Queue, d.dir() + "/etc/data/q");
  EXPECT_EQ(c.Upload.Store, d.dir() + "//abs/./s");  // absolute paths stay as written
  EXPECT_TRUE(fs::is_directory(c.Upload.Queue));
  EXPECT_TRUE(fs::is_directory(d.dir() + "/abs/s/fw"));
  EXPECT_EQ(fs::status(c.Upload.Queue).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(c.Upload.Limit, 1048576);
  EXPECT_TRUE(c.Upload.CORS);
  EXPECT_EQ(c.Logging.Split, 1048576);
  EXPECT_EQ(c.Logging.Keep, 1);
  EXPECT_EQ(c.Logging.Trace, 2);
  EXPECT_EQ(c.Logging.Path, d.dir() + "/etc");
  EXPECT_EQ(c.UserMgr->TemplateDir, d.dir() + "/etc/tpl");
  EXPECT_EQ(korvane::superUsers.count("bob"), 1u);
  ASSERT_EQ(c.SafeNets().size(), 2u);
  EXPECT_EQ(c.SafeNets()[1].String(), "::1/128");
}

TEST(LoadConfig, UpperClamps) {
  ConfDir d;
  LoadError(d.Write(Conf({{"dsn", "{host: 127.0.0.1, port: 1, user: u, name: n}"}},
                         "logging: {split: 314572800, keep: 500}\ncidr: [192.168.1.9/24]\n")));
  EXPECT_EQ(korvane::config.Logging.Split, 104857600);
  EXPECT_EQ(korvane::config.Logging.Keep, 100);
  ASSERT_EQ(korvane::config.SafeNets().size(), 3u);
  EXPECT_EQ(korvane::config.SafeNets()[2].String(), "192.168.1.0/24");
}

TEST(LoadConfig, MissingFileEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(korvane::loadConfig("no/such/hub.yaml"), ::testing::ExitedWithCode(1),
              "^ERROR: configuration 'no/such/hub.yaml' not found\n$");
}

TEST(LoadConfig, AgainstTheDatabase) {
  auto server = sqlino::testing::TestDSN();
  if (!server) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
  sqlino::testing::TempDatabase tdb("korvane_conf_load");
  auto dsn = tdb.dsn();
  ConfDir d;
  std::string path = d.Write(Conf({{"dsn", "{host: '" + dsn.Host + "', port: " + std::to_string(dsn.Port) +
                                              ", user: root, name: " + tdb.name() + ", conn: {max_open: 2}}"}},
                                  "service: {environ: staging, name: other}\n"));
  ASSERT_EQ(LoadError(path), "");
  EXPECT_EQ(korvane::config.Service.Name, "korvane");
  EXPECT_EQ(korvane::config.Service.Version, "V463.2275b5b");
  EXPECT_EQ(korvane::config.Service.Environ, "staging");
  ASSERT_TRUE(korvane::db);
  auto rows = sqlino::FetchRows(sqlino::Query(*korvane::db, "SELECT COUNT(*) AS n FROM menu"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Int("n"), 4);
}

}  // namespace
