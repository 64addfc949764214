/*
 * Tests the two loading steps. Most tests call completeConfig on generated text and check the
 * refusals and their order, the decoding errors, the unread-key report and the filled, clamped and
 * resolved fields. They also check that completing a record creates nothing on disk. Conf builds a
 * valid file from five required sections that a test can override or extend, and Refusal turns a
 * raised panic into its text. The last two tests run loadConfig itself: once on a missing file,
 * which must end the process, and once against a temporary database, where the hub's tables and
 * folders must appear.
 */
#include "korvane/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "guardo/guardo.h"
#include "korvane/testing.h"
#include "sqlino/testing.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own with one configuration file.
class ConfDir {
 public:
  ConfDir() {
    char tmpl[] = "/tmp/korvane-conf-XXXXXX";
    // mkdtemp replaces the X's with a unique suffix and creates the folder, so each fixture has a
    // folder of its own, removed whole by the destructor.
    dir_ = mkdtemp(tmpl);
  }
  ~ConfDir() { fs::remove_all(dir_); }
  std::string Write(const std::string& text) {
    // The file goes into "etc", so relative paths in it resolve under <dir>/etc and not under
    // <dir> itself.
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
  // std::map writes its sections in key order (ccs, dsn, token_seed, upload_cfg, user_mgr), one
  // per line, with the extra lines appended after them.
  std::map<std::string, std::string> sections = {
      {"dsn", "{host: db.example, user: u, name: n}"},
      {"user_mgr", "{}"},
      {"token_seed", "00112233445566778899AABBCCDDEEFF"},
      {"ccs", "{ident: hub}"},
      {"upload_cfg", "{queue: q, store: s}"},
  };
  // An override replaces a default section whole; a key not among the defaults is added in key
  // order.
  for (auto& [k, v] : over) sections[k] = v;
  std::string out;
  for (auto& [k, v] : sections) out += k + ": " + v + "\n";
  return out + extra;
}

std::string ExampleText() {
  std::ifstream example(std::string(KORVANE_SOURCE_DIR) + "/korvane.example.yaml");
  return std::string((std::istreambuf_iterator<char>(example)), std::istreambuf_iterator<char>());
}

// The example with a key of its own in place of the placeholder.
std::string ExampleWithAKey() {
  std::string text = ExampleText();
  const size_t at = text.find("\ntoken_seed: ");
  if (at == std::string::npos) return "";
  // The replaced length runs from just after the newline up to the next newline, which is the
  // token_seed line without its line break.
  text.replace(at + 1, text.find('\n', at + 1) - at - 1, "token_seed: 0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  return text;
}

// The text completeConfig raises for a file at /etc/hub/hub.yaml, "" when it completes.
std::string Refusal(const std::string& text) {
  try {
    korvane::completeConfig(text, "/etc/hub/hub.yaml");
  } catch (const guardo::Panic& p) {
    // Only guardo::Panic is caught, so any other exception fails the test rather than counting as
    // a refusal.
    return p.error()->Error();
  }
  return "";
}

// Each case adds the next required section to the one before, so each message shows which check
// runs next. The token_seed cases cover 31 digits, 33 digits and a non-hex 'g'.
TEST(CompleteConfig, RefusalsInTheirOrder) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"user_mgr: {}\n", "missing 'dsn'"},
      {"token_seed: x\n", "missing 'dsn'"},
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
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeeff\nccs: {ident: i}\nupload_cfg: {store: s}\n",
       "invalid upload_cfg"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeeff\nccs: {ident: i}\n"
       "upload_cfg: {queue: q, store: s}\nspool_bytes: 0\nupload_spool_bytes: 0\n",
       "/etc/hub/hub.yaml:6: 'spool_bytes' must be above 0, given 0"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeeff\nccs: {ident: i}\n"
       "upload_cfg: {queue: q, store: s}\n\nspool_bytes: -5\n",
       "/etc/hub/hub.yaml:7: 'spool_bytes' must be above 0, given -5"},
      {"dsn: {name: x}\nuser_mgr: {}\ntoken_seed: 00112233445566778899aabbccddeeff\nccs: {ident: i}\n"
       "upload_cfg: {queue: q, store: s}\nspool_bytes: 1\nupload_spool_bytes: -1\n",
       "/etc/hub/hub.yaml:7: 'upload_spool_bytes' must be above 0, given -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.text), c.message) << c.text;
}

// The example is a template: its key is a placeholder, refused, and with a key of one's own
// it loads.
TEST(CompleteConfig, TheExampleCarriesNoUsableKey) {
  EXPECT_EQ(Refusal(ExampleText()), "missing or invalid 'token_seed'");
  EXPECT_EQ(Refusal(ExampleWithAKey()), "");
}

TEST(CompleteConfig, DecodingFailures) {
  // The empty text decodes to a null root, and the record is then refused for its first missing
  // section.
  EXPECT_NE(Refusal(""), "");
  // A list cannot decode into the string field gui_path, nor "http" into the integer port.
  EXPECT_NE(Refusal(Conf({}, "gui_path: [a, b]\n")).find("cannot unmarshal"), std::string::npos);
  EXPECT_NE(Refusal(Conf({}, "port: http\n")).find("cannot unmarshal"), std::string::npos);
}

TEST(CompleteConfig, DecodingFailuresNameTheFile) {
  for (const char* text : {"dsn: [1\n", "a: b\n  c: d\n", "port: http\n"}) {
    // rfind with position 0 checks a prefix: every message must begin with the file name as given,
    // then "yaml: ".
    EXPECT_EQ(Refusal(text).rfind("/etc/hub/hub.yaml: yaml: ", 0), 0u) << Refusal(text);
  }
}

// Keys that nothing reads, at every depth, each with its line; maps of any keys (routes, id_mgr)
// are taken whole, and nothing below an unknown key is named again.
TEST(CompleteConfig, NamesTheKeysNothingReads) {
  std::vector<std::string> unknown;
  const korvane::Config c = korvane::completeConfig(
      "prot: 8080\n"
      "dsn: {host: db.example, user: u, name: n, conn: {max_open: 2, life_tim: 3s}}\n"
      "user_mgr:\n"
      "  email: {server: s, usr: u}\n"
      "  routes: {any: thing}\n"
      "  all_roles: [{name: r, memo: m}, {name: q, idd: 3}]\n"
      "token_seed: 00112233445566778899AABBCCDDEEFF\n"
      "ccs: {ident: hub, url3: x}\n"
      "upload_cfg: {queue: q, store: s, limt: 5}\n"
      "logging:\n"
      "  pth: logs\n"
      "api_log: {filter: [{expr: '*', rat: 1}]}\n"
      "unknown_key: {a: [1, 2]}\n"
      "id_mgr: {1: k}\n"
      "erp: {adr: x}\n",
      "hub.yaml", &unknown);
  // Each entry gives the key's own line and its full path, with list items indexed from 0. Keys
  // under "routes" and "id_mgr" are absent because those maps are taken whole.
  EXPECT_EQ(unknown, (std::vector<std::string>{
                         R"(hub.yaml:1: unknown key "prot")",
                         R"(hub.yaml:2: unknown key "dsn.conn.life_tim")",
                         R"(hub.yaml:4: unknown key "user_mgr.email.usr")",
                         R"(hub.yaml:6: unknown key "user_mgr.all_roles[1].idd")",
                         R"(hub.yaml:8: unknown key "ccs.url3")",
                         R"(hub.yaml:9: unknown key "upload_cfg.limt")",
                         R"(hub.yaml:11: unknown key "logging.pth")",
                         R"(hub.yaml:12: unknown key "api_log.filter[0].rat")",
                         R"(hub.yaml:13: unknown key "unknown_key")",
                         R"(hub.yaml:15: unknown key "erp.adr")",
                     }));
  // "prot" is reported and nothing else happens, so the record keeps its default port.
  EXPECT_EQ(c.Port, 2482);  // the misspelt key changed nothing
  // "pth" was not read, so the empty path resolves to the folder of the relative "hub.yaml", which
  // is the working folder.
  EXPECT_EQ(c.Logging.Path, fs::current_path().string());

  // Every key of the example configuration is read.
  unknown.clear();
  korvane::completeConfig(ExampleWithAKey(), "/etc/hub/hub.yaml", &unknown);
  EXPECT_EQ(unknown, std::vector<std::string>{});

  // A refused file still names them: the misspelt section is why it was refused.
  unknown.clear();
  // "dns" is unread, so "dsn" is missing and the record is refused; the misspelt key is still
  // reported.
  EXPECT_THROW(korvane::completeConfig("dns: {name: n}\nuser_mgr: {}\n", "hub.yaml", &unknown), guardo::Panic);
  EXPECT_EQ(unknown, std::vector<std::string>{R"(hub.yaml:1: unknown key "dns")"});
}

// Defaults, clamps, replacements and absolute paths, and nothing created on the way.
TEST(CompleteConfig, CompletesTheRecordWithoutSideEffects) {
  ConfDir d;
  // The file name holds "/./" and is expected back cleaned. The record is completed without Write,
  // so the fixture's folder stays empty. Limit 0, keep 0, trace 7 and stop_grace 0 each take their
  // floor or default, and "cors: false" is still forced to true.
  const korvane::Config c = korvane::completeConfig(
      Conf({{"ccs", "{ident: hub, url1: '10.0.0.1:8080', url2: 'HTTPS://ccs.example'}"},
            {"upload_cfg", "{queue: data/q, store: " + d.dir() + "//abs/./s, limit: 0, cors: false}"},
            {"user_mgr", "{template_dir: tpl}"},
            {"service", "{name: other, environ: staging, address: a.example}"}},
           "unknown_key: {a: [1, 2]}\n"
           "domain_prefix: https://x.example///\n"
           "logging: {split: 100, keep: 0, trace: 7}\n"
           "stop_grace: 0\n"
           "spool_bytes:\n"  // written empty: the default
           "su_users: [alice, bob]\n"),
      d.dir() + "/etc/./hub.yaml");
  EXPECT_EQ(c.Port, 2482);
  EXPECT_EQ(c.file, d.dir() + "/etc/hub.yaml");
  EXPECT_EQ(c.GUIPath, d.dir() + "/ui");
  EXPECT_EQ(c.DomainPfx, "https://x.example");
  EXPECT_EQ(c.CCS->Url1, "http://10.0.0.1:8080");
  EXPECT_EQ(c.CCS->Url2, "HTTPS://ccs.example");
  EXPECT_EQ(c.Upload.Queue, d.dir() + "/etc/data/q");
  EXPECT_EQ(c.Upload.Store, d.dir() + "//abs/./s");  // absolute paths stay as written
  EXPECT_EQ(c.fwDir, d.dir() + "//abs/./s/fw");
  EXPECT_EQ(c.Upload.Limit, 1048576);
  EXPECT_TRUE(c.Upload.CORS);
  EXPECT_EQ(c.Logging.Split, 1048576);
  EXPECT_EQ(c.Logging.Keep, 1);
  EXPECT_EQ(c.Logging.Trace, 2);
  EXPECT_EQ(c.Logging.Path, d.dir() + "/etc");
  EXPECT_EQ(c.StopGrace, 10);
  EXPECT_EQ(c.SpoolDir, d.dir() + "/etc/data/q/.spool");
  EXPECT_EQ(c.SpoolBytes, int64_t{1} << 30);
  EXPECT_EQ(c.UploadSpoolBytes, int64_t{1} << 30);
  EXPECT_EQ(c.UserMgr->TemplateDir, d.dir() + "/etc/tpl");
  EXPECT_EQ(c.SuperUsers, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(c.Service.Name, "korvane");
  EXPECT_EQ(c.Service.Version, "V463.2275b5b");
  EXPECT_EQ(c.Service.Environ, "staging");
  EXPECT_EQ(c.Service.Address, "a.example");
  ASSERT_EQ(c.SafeNets().size(), 2u);
  EXPECT_EQ(c.SafeNets()[0].String(), "127.0.0.0/8");
  EXPECT_EQ(c.SafeNets()[1].String(), "::1/128");
  // Only the configuration folder of the fixture exists: no folder made, no log opened.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.dir()), fs::directory_iterator()), 0);
}

TEST(CompleteConfig, UpperClampsAndSafeNetworks) {
  // Here "/var/log/hub" is already absolute and stays as written, while spool_dir "spool" resolves
  // against /etc/hub.
  const korvane::Config c = korvane::completeConfig(
      Conf({}, "port: 8080\nlogging: {split: 314572800, keep: 500, path: /var/log/hub}\nstop_grace: 900\n"
               "cidr: [192.168.1.9/24, 'fd00::/8']\ndomain_prefix: https://y.example\n"
               "spool_dir: spool\nspool_bytes: 5000\nupload_spool_bytes: 7000\n"),
      "/etc/hub/hub.yaml");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.Logging.Split, 104857600);
  EXPECT_EQ(c.Logging.Keep, 100);
  EXPECT_EQ(c.StopGrace, 300);
  EXPECT_EQ(c.SpoolDir, "/etc/hub/spool");
  EXPECT_EQ(c.SpoolBytes, 5000);
  EXPECT_EQ(c.UploadSpoolBytes, 7000);
  EXPECT_EQ(c.Logging.Path, "/var/log/hub");
  EXPECT_EQ(c.DomainPfx, "https://y.example");
  EXPECT_EQ(c.Upload.Queue, "/etc/hub/q");
  ASSERT_EQ(c.SafeNets().size(), 4u);
  EXPECT_EQ(c.SafeNets()[2].String(), "192.168.1.0/24");
  EXPECT_EQ(c.SafeNets()[3].String(), "fd00::/8");
}

TEST(CompleteConfig, RelativeFileIsTakenFromTheWorkingFolder) {
  const korvane::Config c = korvane::completeConfig(Conf(), "etc/../conf/hub.yaml");
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(c.file, cwd + "/conf/hub.yaml");
  EXPECT_EQ(c.Upload.Queue, cwd + "/conf/q");
}

TEST(LoadConfig, MissingFileEndsWithStatusOne) {
  // The threadsafe style runs the death test in a fresh run of the test binary, so the child's
  // exit does not depend on the parent's other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(korvane::loadConfig("no/such/hub.yaml"), ::testing::ExitedWithCode(1),
              "^ERROR: configuration 'no/such/hub.yaml' not found\n$");
}

// The whole load from a file: read, completed, brought up.
TEST(LoadConfig, AgainstTheDatabase) {
  // Skipped unless a test database is configured.
  KORVANE_NEEDS_TEST_DB();
  sqlino::testing::TempDatabase tdb("korvane_conf_load");
  auto dsn = tdb.dsn();
  ConfDir d;
  std::string path = d.Write(Conf({{"dsn", "{host: '" + dsn.Host + "', port: " + std::to_string(dsn.Port) +
                                              ", user: root, name: " + tdb.name() + ", conn: {max_open: 2}}"}},
                                  "service: {environ: staging, name: other}\n"));
  ASSERT_NO_THROW(korvane::loadConfig(path));
  EXPECT_EQ(korvane::config.Service.Name, "korvane");
  EXPECT_EQ(korvane::config.file, path);
  ASSERT_TRUE(korvane::db);
  auto rows = sqlino::FetchRows(sqlino::Query(*korvane::db, "SELECT COUNT(*) AS n FROM menu"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Int("n"), 4);
  EXPECT_TRUE(fs::is_directory(d.dir() + "/etc/s/fw"));
  // Drops the pool handle that loadConfig opened before the temporary database is torn down at the
  // end of the scope.
  korvane::db.reset();
}

}  // namespace
