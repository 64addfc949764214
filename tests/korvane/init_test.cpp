// The first-administrator dialogue of the hub's binary: prompts, refusals, exit statuses.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sqlino/sqlino.h"
#include "sqlino/testing.h"
#include "usermgr/usermgr.h"

// Passed to the spawned binary, so it runs with the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// status stays -1 when the child did not exit normally, for example when a signal killed it.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class InitDialogue : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = sqlino::testing::TestDSN();
    // Without a database server to point at, every test here is skipped rather than failed.
    if (!server) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
    tdb_ = std::make_unique<sqlino::testing::TempDatabase>("korvane_e2e_init");
    // The process id keeps the folders of test binaries that run side by side apart.
    dir_ = fs::temp_directory_path() / ("korvane-init-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs "korvane -init" with the answers on standard input (a file: not a terminal).
  Outcome Init(const std::string& answers, const std::string& extra_yaml = "") {
    auto dsn = tdb_->dsn();
    // Rewritten before each run; extra_yaml comes last, so a test can add settings such as the
    // default administrator password.
    std::ofstream(dir_ / "hub.yaml") << "token_seed: 0123456789abcdef0123456789ABCDEF\n"
                                     << "dsn: {host: '" << dsn.Host << "', port: " << dsn.Port
                                     << ", user: root, pass: '', name: " << tdb_->name() << "}\n"
                                     << "user_mgr: {}\n"
                                     << "ccs: {ident: e2e, url1: '127.0.0.1:9'}\n"
                                     << "upload_cfg: {queue: q, store: s}\n"
                                     << "logging: {path: logs}\n"
                                     << extra_yaml;
    // This file becomes standard input, so the prompts read it line by line and reach end of file
    // after the last answer instead of waiting.
    std::ofstream(dir_ / "in") << answers;
    const std::string in = (dir_ / "in").string(), out = (dir_ / "out").string(), err = (dir_ / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    // Output and error go to files that each run truncates. Because the test reads them only after
    // the child exits, long output cannot block the child the way a full pipe could.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {KORVANE_BIN, "-init", "-conf", (dir_ / "hub.yaml").string()};
    std::vector<char*> argv;
    // posix_spawn needs a null-terminated array of mutable char pointers; the strings in args back
    // them and must outlive the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome r;
    EXPECT_EQ(posix_spawn(&pid, KORVANE_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    // WEXITSTATUS means something only after a normal exit; any other end is reported as -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    auto slurp = [](const std::string& p) {
      std::ostringstream s;
      s << std::ifstream(p).rdbuf();
      return s.str();
    };
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::unique_ptr<sqlino::testing::TempDatabase> tdb_;
  fs::path dir_;
};

// What the hub itself prints while its tables are made comes first; the dialogue follows.
std::string Dialogue(const std::string& out) {
  // Without the marker, the whole text is returned, so a failed comparison shows everything that
  // was printed.
  const size_t at = out.find("Creating a new administrator...");
  return at == std::string::npos ? out : out.substr(at);
}

TEST_F(InitDialogue, RefusesAnythingButElevenDigits) {
  // An empty line, ten digits, twelve digits, letters and a leading minus are each refused with
  // status 1, and the refusal is the last thing written.
  for (const char* answer : {"", "1380013800", "138001380001", "abc", "-13800138000"}) {
    // The answers after the number are never read: the expected output has no user-name prompt.
    Outcome r = Init(std::string(answer) + "\nname\n\n");
    EXPECT_EQ(r.status, 1) << answer;
    EXPECT_EQ(Dialogue(r.out), "Creating a new administrator...\n\nmobile number (optional): \nERROR: '" +
                                   std::string(answer) + "' is not a valid mobile number\n")
        << answer;
  }
  auto db = tdb_->Open();
  // Starts at 1, so a Scan that leaves it untouched cannot pass for zero rows.
  uint64_t n = 1;
  ASSERT_TRUE(sqlino::Scan(sqlino::Row(sqlino::Query(*db, "SELECT COUNT(*) FROM _um_users")), n));
  EXPECT_EQ(n, 0u);
}

TEST_F(InitDialogue, CreatesTheAdministratorWithTheDefaultPassword) {
  Outcome r = Init("13800138000\n\n\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Dialogue(r.out),
            "Creating a new administrator...\n\nmobile number (optional): user name (optional): "
            "password (default 'Qwerty2024#'): created admin user: id=1; login=13800138000\n");
  auto db = tdb_->Open();
  sqlino::Records rows = sqlino::FetchRows(sqlino::Query(*db, "SELECT name,passwd,role FROM _um_users WHERE login=?", "13800138000"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("name"), "");
  // The administrator role is a single bit at position 40.
  EXPECT_EQ(rows[0].Uint("role"), 1ULL << 40);
  EXPECT_TRUE(usermgr::VerifyPassword("Qwerty2024#", rows[0].Str("passwd")));
  // The dialogue never listens nor stores the hub's message table.
  uint64_t texts = 1;
  // texts starts at 1 for the same reason as the count in the first test.
  ASSERT_TRUE(sqlino::Scan(sqlino::Row(sqlino::Query(*db, "SELECT COUNT(*) FROM lang WHERE tag='label:sn'")), texts));
  EXPECT_EQ(texts, 0u);

  // The same number again: the store's refusal ends the process with status 2.
  Outcome again = Init("13800138000\nx\n\n");
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("用户'13800138000'已存在"), std::string::npos) << again.err;
}

TEST_F(InitDialogue, AnAnswerOverTheLineLimitIsAFailureNotCutShort) {
  // One byte over 64 KiB is a read failure (status 2), not a refusal of a cut answer (status 1).
  const std::string over = "13800138002" + std::string(64 * 1024 - 10, '0');
  Outcome r = Init(over + "\nName\n\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("longer than 64 KiB"), std::string::npos) << r.err;
  // The refusal text is absent, which shows that no shortened answer was ever checked.
  EXPECT_EQ(r.out.find("is not a valid mobile number"), std::string::npos);
  auto db = tdb_->Open();
  uint64_t n = 1;
  ASSERT_TRUE(sqlino::Scan(sqlino::Row(sqlino::Query(*db, "SELECT COUNT(*) FROM _um_users")), n));
  // The failed read leaves the user table empty, just as a refusal does.
  EXPECT_EQ(n, 0u);
}

TEST_F(InitDialogue, TheDefaultPasswordIsASetting) {
  // Text after a space on the number's line is dropped, as the login 13800138001 in the expected
  // output shows; the second answer becomes the user name.
  Outcome r = Init("13800138001 ignored\nRoot\n\n", "default_admin_password: 'Other2025#'\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("password (default 'Other2025#'): created admin user: id=1; login=13800138001\n"),
            std::string::npos)
      << r.out;
  auto db = tdb_->Open();
  sqlino::Records rows = sqlino::FetchRows(sqlino::Query(*db, "SELECT name,passwd FROM _um_users"));
  ASSERT_EQ(rows.size(), 1u);
  // The name is stored as typed, capital letter included.
  EXPECT_EQ(rows[0].Str("name"), "Root");
  EXPECT_TRUE(usermgr::VerifyPassword("Other2025#", rows[0].Str("passwd")));
}

}  // namespace
