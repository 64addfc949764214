// The hub's binary from the outside: command line, configuration refusals, and a full start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/http_test_util.h"
#include "base/http/url.h"
#include "base/testing/eventually.h"
#include "sqlino/sqlino.h"
#include "sqlino/testing.h"
#include "tests/fakes/fakes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A running (or finished) korvane process with its standard output and error captured.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& args, const std::string& in = "/dev/null") {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    std::vector<std::string> all = {KORVANE_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KORVANE_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Proc() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(out_);
    close(err_);
  }

  // Reads what is available within ms milliseconds.
  void Pump(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      char buf[4096];
      bool eof = true;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) {
          eof = false;
          continue;
        }
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
          eof = false;
        }
      }
      if (eof) return;
    }
  }
  // Waits until standard output holds text (true) or ms pass.
  bool WaitFor(const std::string& text, int ms) {
    for (int i = 0; i < ms / 50; ++i) {
      if (stdout_.find(text) != std::string::npos) return true;
      Pump(50);
    }
    return stdout_.find(text) != std::string::npos;
  }
  int Wait() {
    Pump(10000);
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = -1;
  std::string stdout_, stderr_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvane-e2e-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name) << text;
    return path_ + "/" + name;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A port the hub can listen on, taken outside the kernel's ephemeral range: the client sockets
// of every test running beside this one take their ports from that range, and one of them could
// take this port between the check here and the hub's own bind.
int FreePort() {
  int low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  const auto [from, to] = low > 11000 ? std::pair{10000, low - 1} : std::pair{high + 1, 65535};
  static std::mt19937 rng(std::random_device{}());
  for (;;) {
    const int port = std::uniform_int_distribution<int>(from, to)(rng);
    // The hub listens on every interface, both families where the machine has them.
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    bool ok;
    if (s >= 0) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    close(s);
    if (ok) return port;
  }
}

// True once a connection to the loopback port succeeds (want) or is refused (!want), within ms.
bool AwaitConnect(int port, int ms, bool want) {
  return base::testing::Eventually([&] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok == want;
  }, std::chrono::milliseconds(ms), std::chrono::milliseconds(20));
}

// The hub listens before it writes the start line; a connection may still wait for serving to begin.
bool WaitListening(int port, int ms) { return AwaitConnect(port, ms, true); }

// After a stop has begun: true once a connection to the port is refused.
bool StopsListening(int port, int ms) { return AwaitConnect(port, ms, false); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The sections every hub here needs, on port: the token seed, the database, user management, the
// CCS and the upload folders.
std::string RequiredConf(const sqlino::testing::TempDatabase& tdb, int port) {
  auto dsn = tdb.dsn();
  return "port: " + std::to_string(port) + "\n"
         "token_seed: 0123456789abcdef0123456789ABCDEF\n"
         "dsn: {host: '" + dsn.Host + "', port: " + std::to_string(dsn.Port) +
         ", user: root, pass: '', name: " + tdb.name() + "}\n"
         "user_mgr: {}\n"
         "ccs: {ident: e2e, url1: '127.0.0.1:9'}\n"
         "upload_cfg: {queue: data/q, store: data/s}\n";
}

TEST(Startup, CommandLine) {
  {
    Proc p({"-version", "-conf", "/no/such/file.yaml"});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), "V463.2275b5b\n");
    EXPECT_EQ(p.err(), "");
  }
  {
    Proc p({});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "ERROR: missing configuration (-conf)\n");
  }
  {
    Proc p({"--conf", "missing/hub.yaml"});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.err(), "ERROR: configuration 'missing/hub.yaml' not found\n");
  }
  {
    Proc p({"-verbose"});
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_EQ(p.err().rfind("flag provided but not defined: -verbose\nUsage of ", 0), 0u) << p.err();
    EXPECT_NE(p.err().find("  -init\n    \tadd admin user\n"), std::string::npos);
  }
}

TEST(Startup, RefusedConfigurationEndsWithStatusTwo) {
  TempDir d;
  std::string conf = d.Write("hub.yaml", "port: 1\nuser_mgr: {}\n");
  Proc p({"-conf", conf});
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.err().find("missing 'dsn'"), std::string::npos) << p.err();
  EXPECT_FALSE(fs::exists(d.path() + "/log"));
}

// A database that cannot be reached: start-up ends naming the server's host and port.
TEST(Startup, UnreachableDatabaseIsNamedWithItsPort) {
  TempDir d;
  const int port = FreePort();  // nothing listens there
  std::string conf = d.Write("hub.yaml", "token_seed: 0123456789abcdef0123456789ABCDEF\n"
                                         "dsn: {host: 127.0.0.1, port: " + std::to_string(port) + ", user: root, name: x}\n"
                                         "user_mgr: {}\nccs: {ident: e2e}\nupload_cfg: {queue: q, store: s}\n");
  Proc p({"-conf", conf});
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.err().find("ERROR: database at 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos) << p.err();
}

// The first administrator of the hub on conf, with the default password.
void MakeAdmin(const TempDir& d, const std::string& conf) {
  Proc init({"-init", "-conf", conf}, d.Write("answers", "13800138000\n\n\n"));
  ASSERT_EQ(init.Wait(), 0) << init.out() << init.err();
}

// A token of that administrator from the hub at base; empty when the login failed.
std::string AdminToken(const std::string& base) {
  base::http::Client client;
  base::http::ClientResponse resp;
  base::http::ClientRequest login("POST", base + "/api/login", "user=13800138000&pass=Qwerty2024%23");
  login.header.Set("Content-Type", "application/x-www-form-urlencoded");
  if (client.Do(login, resp)) return "";
  const auto reply = fakes::Json::parse(resp.body, nullptr, false);
  return reply.contains("data") && reply["data"].contains("token") ? reply["data"]["token"].get<std::string>() : "";
}

// A spool folder that cannot be made, or takes no file, stops the start before the hub listens,
// with status 2 and the folder named.
TEST(Startup, ASpoolFolderThatCannotBeWrittenStopsTheStart) {
  if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
  sqlino::testing::TempDatabase tdb("korvane_e2e_spool");
  TempDir d;
  const std::string file = d.Write("plain", "x");
  // Root passes permissions, but not a read-only file system.
  const bool root = geteuid() == 0;
  const std::string locked = root ? "/sys" : d.path() + "/locked";
  if (!root) {
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  }
  struct Case {
    std::string folder, error;
  } cases[] = {
      {file + "/spool", "ERROR: spool folder " + file + "/spool: mkdir " + file + "/spool: not a directory\n"},
      {locked, "ERROR: spool folder " + locked + ": create a file: "},
  };
  for (const Case& c : cases) {
    const int port = FreePort();
    Proc p({"-conf", d.Write("hub.yaml", RequiredConf(tdb, port) + "spool_dir: '" + c.folder + "'\n")});
    EXPECT_EQ(p.Wait(), 2) << p.out() << p.err();
    EXPECT_NE(p.err().find(c.error), std::string::npos) << p.err();
    EXPECT_EQ(p.out().find("korvane: port="), std::string::npos) << p.out();
  }
}

// A spool that fails while the hub runs: an upload gets its fault reply with the cross-origin
// headers, the reply names no folder, and the service log names it with the reason.
TEST(Startup, ASpoolThatFailsWhileRunningIsLoggedAndUploadsGetTheirFaultReply) {
  if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
  sqlino::testing::TempDatabase tdb("korvane_e2e_spool_run");
  TempDir d;
  const int port = FreePort();
  const std::string conf = d.Write("hub.yaml", RequiredConf(tdb, port) + "logging: {path: logs}\n");
  ASSERT_NO_FATAL_FAILURE(MakeAdmin(d, conf));
  Proc p({"-conf", conf});
  ASSERT_TRUE(p.WaitFor("korvane: port=", 15000)) << p.out() << p.err();
  ASSERT_TRUE(WaitListening(port, 15000)) << p.out() << p.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  base::http::Client client;
  base::http::ClientResponse resp;
  const std::string token = AdminToken(base);
  ASSERT_FALSE(token.empty());
  const std::string spool = d.path() + "/data/q/.spool";
  fs::remove_all(spool);
  std::ofstream(spool) << "not a folder";

  base::http::Values q;
  q.Set("t", token);
  q.Set("name", "six.bin");
  base::http::ClientRequest up("POST", base + "/api/upload?" + q.Encode(), "sixsix");
  up.header.Set("Content-Type", "application/octet-stream");
  ASSERT_EQ(client.Do(up, resp), nullptr);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"data":"","mesg":"internal server error","code":500})"
                       "\n");
  EXPECT_EQ(resp.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(fs::exists(d.path() + "/data/s/six.bin"));
  const std::string line = "http: spool folder " + spool + ": create a file: not a directory\n";
  EXPECT_TRUE(base::testing::Eventually([&] { return Count(ReadFile(d.path() + "/logs/log"), line) == 1; },
                                        std::chrono::seconds(10)))
      << ReadFile(d.path() + "/logs/log");
  fs::remove(spool);
}

TEST(Startup, ServesAfterLoadingTheConfiguration) {
  auto server = sqlino::testing::TestDSN();
  if (!server) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
  sqlino::testing::TempDatabase tdb("korvane_e2e_startup");
  TempDir d;
  int port = FreePort();
  auto write = [&](bool debug) {
    return d.Write("hub.yaml", RequiredConf(tdb, port) +
                                   "cors_domains: [allowed.example]\n"
                                   "logging: {path: logs, split: 1, debug: " + (debug ? "true" : "false") + "}\n"
                                   "prot: 8080\n");  // misspelt: named, and start-up goes on
  };
  for (int run = 0; run < 2; ++run) {
    const bool debug = run == 1;
    Proc p({"-conf", write(debug)});
    std::string line = "korvane: port=" + std::to_string(port) + "; log=" + d.path() + "/logs\n";
    ASSERT_TRUE(p.WaitFor(line, 15000)) << p.out() << p.err();
    ASSERT_TRUE(WaitListening(port, 15000)) << p.out() << p.err();
    EXPECT_NE(p.out().find("init table: menu.sql\n"), std::string::npos);
    base::http::ClientResponse resp;
    base::http::Client client;
    ASSERT_EQ(client.Do(base::http::ClientRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/nothing"), resp),
              nullptr);
    EXPECT_EQ(resp.status, 404);
    // The manifest answers with the reply envelope; cross-origin headers follow the policy.
    for (const char* origin : {"https://www.allowed.example", "https://other.example"}) {
      base::http::ClientRequest req("GET", "http://127.0.0.1:" + std::to_string(port) + "/api");
      req.header.Set("Origin", origin);
      ASSERT_EQ(client.Do(req, resp), nullptr);
      EXPECT_EQ(resp.status, 200);
      EXPECT_NE(resp.body.find("\"code\": 200"), std::string::npos) << resp.body;
      EXPECT_NE(resp.body.find("\"version\": \"V463.2275b5b\""), std::string::npos) << resp.body;
      bool allowed = debug || std::string(origin) == "https://www.allowed.example";
      EXPECT_EQ(resp.header.Get("Access-Control-Allow-Origin").empty(), !allowed) << origin << " debug=" << debug;
    }
    // Who may read the manifest: with debug on IPv4 clients only (loopback and the proxy's
    // "X-Forwarded-For" honoured), with it off anyone.
    for (const char* from : {"203.0.113.7", "2001:db8::1"}) {
      base::http::ClientRequest req("GET", "http://127.0.0.1:" + std::to_string(port) + "/api");
      req.header.Set("X-Forwarded-For", from);
      ASSERT_EQ(client.Do(req, resp), nullptr);
      const bool allowed = !debug || std::string(from) == "203.0.113.7";
      EXPECT_EQ(resp.status, allowed ? 200 : 404) << from << " debug=" << debug;
    }
    // The user-management endpoints are served.
    ASSERT_EQ(client.Do(base::http::ClientRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/auth?t=x"), resp),
              nullptr);
    EXPECT_NE(resp.body.find("\"code\": 401"), std::string::npos) << resp.body;
    std::ifstream log(d.path() + "/logs/log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("korvane: port=" + std::to_string(port)), std::string::npos) << text;
    const std::string warning = "WARNING: " + d.path() + "/hub.yaml:9: unknown key \"prot\"\n";
    EXPECT_EQ(Count(p.err(), warning), 1u) << p.err();
    EXPECT_EQ(Count(text, ": " + warning), static_cast<size_t>(run + 1)) << text;  // one log over both runs
    EXPECT_TRUE(fs::is_directory(d.path() + "/data/s/fw"));
  }
  auto db = tdb.Open();
  auto rows = sqlino::FetchRows(sqlino::Query(*db, "SELECT COUNT(*) AS n FROM menu"));
  EXPECT_EQ(rows.at(0).Int("n"), 4);  // seeded once over two starts
  auto tables = sqlino::FetchRows(sqlino::Query(*db, "SHOW TABLES"));
  // The hub's five, the three user tables, "role" and "lang".
  EXPECT_EQ(tables.size(), 10u);
  rows = sqlino::FetchRows(sqlino::Query(*db, "SELECT COUNT(*) AS n FROM lang"));
  // The hub's texts, the library's and user management's, stored once over two starts.
  EXPECT_EQ(rows.at(0).Int("n"), 66);
}

// A second hub on a port that is taken fails before it issues the hub's service token, so the
// running hub keeps its session; "-init" never listens and works beside a running hub.
TEST(Startup, ASecondHubOnATakenPortLeavesTheRunningOneAlone) {
  if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
  sqlino::testing::TempDatabase tdb("korvane_e2e_taken");
  TempDir d;
  const int port = FreePort();
  const std::string conf = d.Write("hub.yaml", RequiredConf(tdb, port) + "logging: {path: logs}\n");
  Proc first({"-conf", conf});
  ASSERT_TRUE(first.WaitFor("korvane: port=", 15000)) << first.out() << first.err();
  ASSERT_TRUE(WaitListening(port, 15000)) << first.out() << first.err();
  auto db = tdb.Open();
  auto sessions = [&] {
    std::string all;
    for (auto& r : sqlino::FetchRows(sqlino::Query(*db, "SELECT id, valid FROM _um_tokens WHERE userid=3333333333 ORDER BY id")))
      all += r.Str("id") + ":" + r.Str("valid") + ";";
    return all;
  };
  const std::string before = sessions();
  ASSERT_EQ(Count(before, ";"), 1u) << before;

  Proc second({"-conf", conf});
  EXPECT_EQ(second.Wait(), 2);
  EXPECT_NE(second.err().find("bind: Address already in use"), std::string::npos) << second.err();
  EXPECT_EQ(second.out().find("korvane: port="), std::string::npos) << second.out();
  EXPECT_EQ(sessions(), before);

  const std::string answers = d.Write("answers", "13800138000\nroot\n\n");
  Proc init({"-init", "-conf", conf}, answers);
  EXPECT_EQ(init.Wait(), 0) << init.out() << init.err();
  EXPECT_NE(init.out().find("created admin user: id="), std::string::npos) << init.out();
  EXPECT_EQ(sessions(), before);

  base::http::Client client;
  base::http::ClientResponse resp;
  ASSERT_EQ(client.Do(base::http::ClientRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/auth?t=x"), resp),
            nullptr);
  EXPECT_NE(resp.body.find("\"code\": 401"), std::string::npos) << resp.body;
}

// A database user with the privileges the hub has always needed (no ALTER) starts it on a
// session table made before the index on its accounts: with INDEX the index is added, without
// it the hub starts all the same and its log names the missing privilege.
TEST(Startup, AnOlderSessionTableNeedsNoAlterPrivilege) {
  if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
  sqlino::testing::TempDatabase tdb("korvane_e2e_grants");
  auto root = tdb.Open();
  sqlino::Exec(*root,
               "CREATE TABLE _um_tokens (id bigint NOT NULL, userid bigint NOT NULL, name varchar(255) NOT NULL, "
               "valid bigint NOT NULL, data json DEFAULT NULL, PRIMARY KEY (id)) ENGINE=InnoDB");
  auto indexed = [&] {
    return sqlino::Scan(sqlino::Row(sqlino::Query(
        *root,
        "SELECT 1 FROM information_schema.statistics WHERE table_schema=DATABASE() AND table_name='_um_tokens' "
        "AND column_name='userid' LIMIT 1")));
  };
  const std::string warning = "the database user lacks the INDEX privilege on _um_tokens";
  for (const bool index : {false, true}) {
    SCOPED_TRACE(index ? "with INDEX" : "without INDEX");
    const std::string user = "kv_e2e_" + std::to_string(getpid()) + (index ? "_i" : "_n");
    sqlino::Exec(*root, "DROP USER IF EXISTS '" + user + "'@'%'");
    sqlino::Exec(*root, "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw-" + user + "'");
    sqlino::Exec(*root, "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE" + std::string(index ? ", INDEX" : "") + " ON `" +
                            tdb.name() + "`.* TO '" + user + "'@'%'");
    TempDir d;
    const int port = FreePort();
    std::string conf = RequiredConf(tdb, port) + "logging: {path: logs}\n";
    const std::string as_root = "user: root, pass: ''";
    conf.replace(conf.find(as_root), as_root.size(), "user: " + user + ", pass: 'pw-" + user + "'");
    {
      Proc p({"-conf", d.Write("hub.yaml", conf)});
      ASSERT_TRUE(p.WaitFor("korvane: port=", 15000)) << p.out() << p.err();
      ASSERT_TRUE(WaitListening(port, 15000)) << p.out() << p.err();
      base::http::Client client;
      base::http::ClientResponse resp;
      ASSERT_EQ(client.Do(base::http::ClientRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/auth?t=x"),
                          resp),
                nullptr);
      EXPECT_NE(resp.body.find("\"code\": 401"), std::string::npos) << resp.body;
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(), 0) << p.out() << p.err();
      EXPECT_EQ(Count(p.err(), warning), index ? 0u : 1u) << p.err();
    }
    EXPECT_EQ(indexed(), index);
    const std::string log = ReadFile(d.path() + "/logs/log");
    EXPECT_EQ(Count(log, warning), index ? 0u : 1u) << log;
    sqlino::Exec(*root, "DROP USER '" + user + "'@'%'");
  }
}

// The hub with a collector of API-call records: a sampled request reaches it as one record
// without its secrets, about a second after the reply; a filter with a bad subject stops
// start-up with the loader's text.
class ApiLogStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
    tdb_ = std::make_unique<sqlino::testing::TempDatabase>("korvane_e2e_apilog");
  }
  std::string Conf(int port, const std::string& api_log) {
    return d_.Write("hub.yaml", RequiredConf(*tdb_, port) +
                                "service: {address: '127.0.0.1:" + std::to_string(port) + "', environ: e2e}\n"
                                "logging: {path: logs}\n"
                                "api_log: " + api_log + "\n");
  }
  std::unique_ptr<sqlino::testing::TempDatabase> tdb_;
  TempDir d_;
};

TEST_F(ApiLogStartup, SampledRequestPostsOneRecordWithoutSecrets) {
  fakes::FakeCollector collector;
  const int port = FreePort();
  Proc p({"-conf", Conf(port, "{logger: '" + collector.Addr() + "', filter: [{subj: Path, expr: /api, rate: 1}]}")});
  ASSERT_TRUE(p.WaitFor("korvane: port=", 15000)) << p.out() << p.err();
  ASSERT_TRUE(WaitListening(port, 15000)) << p.out() << p.err();
  base::http::Client client;
  base::http::ClientResponse resp;
  base::http::ClientRequest req("GET", "http://127.0.0.1:" + std::to_string(port) + "/api?t=hub-secret-token&x=1");
  req.header.Set("User-Agent", "e2e/1");
  ASSERT_EQ(client.Do(req, resp), nullptr);
  ASSERT_EQ(resp.status, 200);
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(collector.WaitRecords(1, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(1500));
  // Nothing else is sampled: a further post would carry records of other requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const auto records = collector.Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  EXPECT_EQ(rec.dump().find("hub-secret-token"), std::string::npos) << rec.dump();
  EXPECT_EQ(rec["svcname"], "korvane");
  EXPECT_EQ(rec["svcaddr"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(rec["environ"], "e2e");
  EXPECT_EQ(rec["http_method"], "GET");
  EXPECT_EQ(rec["http_route"], "/api");
  EXPECT_EQ(rec["user_agent"], "e2e/1");
  EXPECT_EQ(rec["args"], R"({"t":"******","x":["1"]})");
  EXPECT_TRUE(rec["reply"].get<std::string>().starts_with("{\"code\":200,")) << rec["reply"];
  EXPECT_EQ(collector.Requests().at(0).header.Get("Content-Type"), "application/octet-stream");
}

TEST_F(ApiLogStartup, FilterWithBadSubjectStopsStartUp) {
  fakes::FakeCollector collector;
  Proc p({"-conf", Conf(FreePort(), "{logger: '" + collector.Addr() + "', filter: [{subj: host, expr: '*'}]}")});
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_EQ(p.err(), "ERROR: ApiLog.Init(#0): invalid 'subj': host\n");
  EXPECT_EQ(p.out().find("korvane: port="), std::string::npos);
}

}  // namespace

namespace {

// A peer whose answers wait until the test opens the gate: a request the hub relays to it stays
// in flight as long as the test wants.
class GatedPeer {
 public:
  explicit GatedPeer(std::string body)
      : server_([this, body = std::move(body)](const fakes::Received&) {
          opened_.wait();
          return fakes::Answer{.body = body};
        }) {}
  ~GatedPeer() { Open(); }  // before the server goes: it waits for its answers
  void Open() {
    std::call_once(once_, [&] { open_.set_value(); });
  }
  fakes::FakeServer& server() { return server_; }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  std::once_flag once_;
  fakes::FakeServer server_;
};

// A GET of the hub on a thread of its own, for a request the gated peer holds. The destructor
// opens the gate and waits for the answer.
class HeldRequest {
 public:
  HeldRequest(GatedPeer& peer, std::string url)
      : peer_(peer), thread_([this, url = std::move(url)] {
          base::http::Client c;
          base::http::ClientResponse r;
          base::Error err = c.Do(base::http::ClientRequest("GET", url), r);
          done_.set_value({err, r});
        }) {}
  ~HeldRequest() {
    peer_.Open();
    thread_.join();
  }
  // The outcome, once the peer answered.
  std::pair<base::Error, base::http::ClientResponse> Get() { return done_.get_future().get(); }

 private:
  GatedPeer& peer_;
  std::promise<std::pair<base::Error, base::http::ClientResponse>> done_;
  std::thread thread_;  // last: it uses the members above
};

// A hub whose "/api/models" is relayed to erp, stopping with a grace period of 60 s.
std::string StopConf(const TempDir& d, const sqlino::testing::TempDatabase& tdb, int port, const std::string& erp,
                     const std::string& extra = "") {
  return d.Write("hub.yaml", RequiredConf(tdb, port) + "stop_grace: 60\nerp: {addr: '" + erp + "'}\n" + extra);
}

// SIGTERM while a relayed request waits for its peer and an upload's body is half sent: both
// complete, the process exits 0 with the stop lines, the log keeps every record written
// before the signal, the API-call log posts the record of the request that finished during the
// stop, and the store holds the file and nothing hidden.
TEST(Startup, SigtermFinishesWhatIsInFlight) {
  if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
  sqlino::testing::TempDatabase tdb("korvane_e2e_stop");
  TempDir d;
  const int port = FreePort();
  GatedPeer erp(fakes::Envelope(200, fakes::Json::array({"KV1"})));
  fakes::FakeCollector collector;
  const std::string conf = StopConf(
      d, tdb, port, erp.server().Url(""),
      "logging: {path: logs, debug: true}\n"
      // The relayed endpoint is sampled and posted; every other call goes to the debug log, a
      // record of many lines each.
      "api_log: {logger: '" + collector.Addr() + "', filter: [{expr: /api/models, rate: 1}, {expr: '*', rate: 0}]}\n");
  ASSERT_NO_FATAL_FAILURE(MakeAdmin(d, conf));
  Proc p({"-conf", conf});
  ASSERT_TRUE(p.WaitFor("korvane: port=", 15000)) << p.out() << p.err();
  ASSERT_TRUE(WaitListening(port, 15000)) << p.out() << p.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  base::http::Client client;
  base::http::ClientResponse resp;
  const std::string token = AdminToken(base);
  ASSERT_FALSE(token.empty());
  constexpr int quick = 20;
  for (int i = 0; i < quick; ++i) {
    ASSERT_EQ(client.Do(base::http::ClientRequest("GET", base + "/api/version"), resp), nullptr);
    ASSERT_EQ(resp.status, 200);
  }

  // In flight: the relayed request, held by the peer...
  HeldRequest relayed(erp, base + "/api/models");
  ASSERT_TRUE(erp.server().WaitFor(1));
  // ... and the upload, whose handler has asked for its body ("100 Continue") and got half of it.
  base::http::Values q;
  q.Set("t", token);
  q.Set("name", "up.bin");
  base::http::testing::RawConn upload(static_cast<uint16_t>(port));
  upload.Send("POST /api/upload?" + q.Encode() + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
              "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  {
    std::string got;
    char buf[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
      boost::beast::error_code ec;
      size_t n = upload.socket().read_some(boost::asio::buffer(buf), ec);
      ASSERT_FALSE(ec) << ec.message() << got;
      got.append(buf, n);
    }
    ASSERT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  upload.Send("first");
  // The half sent is in the spool, in a file that has no name.
  const std::string spool = d.path() + "/data/q/.spool";
  EXPECT_TRUE(base::testing::Eventually([&] { return base::http::testing::FilesOpenIn(spool, p.pid()) == 1; },
                                        std::chrono::seconds(10)));

  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitFor("korvane: stopping on SIGTERM; grace=60s\n", 15000)) << p.out() << p.err();
  EXPECT_TRUE(StopsListening(port, 15000));
  upload.Send("_last");
  auto up = upload.Read();
  EXPECT_EQ(up.result_int(), 200) << up.body();
  EXPECT_NE(up.body().find("\"code\":200"), std::string::npos) << up.body();
  // Answered, its spool file is closed while the hub still runs (the relayed request holds it).
  EXPECT_TRUE(base::testing::Eventually([&] { return base::http::testing::FilesOpenIn(spool, p.pid()) == 0; },
                                        std::chrono::seconds(10)));
  erp.Open();
  auto [err, r] = relayed.Get();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(fakes::Json::parse(r.body).at("data"), fakes::Json::array({"KV1"})) << r.body;

  EXPECT_EQ(p.Wait(), 0) << p.out() << p.err();
  EXPECT_NE(p.out().find("korvane: stopping on SIGTERM; grace=60s\nkorvane: stopped\n"), std::string::npos) << p.out();
  const std::string log = ReadFile(d.path() + "/logs/log");
  EXPECT_NE(log.find(": korvane: port=" + std::to_string(port) + "; log="), std::string::npos) << log;
  EXPECT_EQ(Count(log, R"("api_path": "/api/version")"), static_cast<size_t>(quick)) << log;
  EXPECT_NE(log.find(": korvane: stopping on SIGTERM; grace=60s\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(": korvane: stopped\n")) << log;
  // Posted during the stop, not left in a batch.
  const auto records = collector.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["http_route"], "/api/models");

  EXPECT_EQ(ReadFile(d.path() + "/data/s/up.bin"), "first_last");
  std::vector<std::string> store;
  for (const auto& e : fs::directory_iterator(d.path() + "/data/s")) store.push_back(e.path().filename().string());
  std::sort(store.begin(), store.end());
  EXPECT_EQ(store, (std::vector<std::string>{"fw", "up.bin"}));
  // Nothing left in the queue but the body spool, whose files never had names.
  std::vector<std::string> queue;
  for (const auto& e : fs::directory_iterator(d.path() + "/data/q")) queue.push_back(e.path().filename().string());
  EXPECT_EQ(queue, std::vector<std::string>{".spool"});
  EXPECT_TRUE(fs::is_empty(spool));
}

// A second signal ends the process at once, with a request still in flight.
TEST(Startup, ASecondSignalEndsTheProcessAtOnce) {
  if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
  sqlino::testing::TempDatabase tdb("korvane_e2e_stop2");
  TempDir d;
  const int port = FreePort();
  GatedPeer erp(fakes::Envelope(200, fakes::Json::array({"KV1"})));
  Proc p({"-conf", StopConf(d, tdb, port, erp.server().Url(""), "logging: {path: logs}\n")});
  ASSERT_TRUE(p.WaitFor("korvane: port=", 15000)) << p.out() << p.err();
  ASSERT_TRUE(WaitListening(port, 15000)) << p.out() << p.err();
  HeldRequest relayed(erp, "http://127.0.0.1:" + std::to_string(port) + "/api/models");
  ASSERT_TRUE(erp.server().WaitFor(1));
  p.Signal(SIGINT);
  ASSERT_TRUE(p.WaitFor("korvane: stopping on SIGINT; grace=60s\n", 15000)) << p.out() << p.err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 128 + SIGINT);  // killed by it, the request still held by the peer
  EXPECT_NE(p.err().find("korvane: second SIGINT, exiting at once\n"), std::string::npos) << p.err();
  EXPECT_EQ(p.out().find("korvane: stopped"), std::string::npos) << p.out();
}

// SIGTERM and SIGHUP with a request that its peer holds past the grace period: the stop is in
// order, the drain is cut before the grace period ends and the background tasks have ended
// within it, so the end line names only the request; a stop that cut something has a status of
// its own.
TEST(Startup, ACutStopHasItsOwnStatusAndNamesOnlyWhatWasStillRunning) {
  if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN not set";
  sqlino::testing::TempDatabase tdb("korvane_e2e_stop3");
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    TempDir d;
    const int port = FreePort();
    GatedPeer erp(fakes::Envelope(200, fakes::Json::array({"KV1"})));
    Proc p({"-conf", d.Write("hub.yaml", RequiredConf(tdb, port) + "stop_grace: 1\nerp: {addr: '" +
                                             erp.server().Url("") + "'}\nlogging: {path: logs}\n")});
    ASSERT_TRUE(p.WaitFor("korvane: port=", 15000)) << p.out() << p.err();
    ASSERT_TRUE(WaitListening(port, 15000)) << p.out() << p.err();
    HeldRequest relayed(erp, "http://127.0.0.1:" + std::to_string(port) + "/api/models");
    ASSERT_TRUE(erp.server().WaitFor(1));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 3) << name << p.out() << p.err();
    EXPECT_NE(p.out().find(std::string("korvane: stopping on ") + name +
                           "; grace=1s\n"
                           "korvane: stopped; cut at the end of the grace period: requests in flight\n"),
              std::string::npos)
        << p.out();
  }
}

}  // namespace
