#pragma once
// An in-process hub for endpoint tests: a hub brought up from a configuration record on a
// database of its own, serving chosen endpoint groups on a private router at a loopback port,
// with helpers that call an endpoint and read the reply envelope.
//
//   KORVANE_NEEDS_TEST_DB();
//   korvane::testing::Hub h("logging: {debug: true}", {.users = true});
//   h.Serve({korvane::registerManifest});
//   auto r = h.Get("/api", {{"X-Forwarded-For", "2001:db8::1"}});
//   EXPECT_EQ(r.code(), 200);
//
// The hub's state is the process's: `config`, `db`, `svcLog`, `superUsers`, the token key, the
// log handler, the fixed reply fields, the global CORS policy and the endpoint registry are
// those the hub brought up. So one hub lives at a time in a process; a later one replaces them
// (ctest runs every test in a process of its own).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/http/url.h"
#include "basilo/role.h"
#include "korvane/api/endpoints.h"
#include "korvane/conf.h"
#include "korvane/peers/hub_token.h"
#include "korvane/peers/schedulers.h"
#include "sqlino/testing.h"
#include "usermgr/usermgr.h"

// Skips the test when no test database server is named (KORVANE_TEST_DSN).
#define KORVANE_NEEDS_TEST_DB()                                                    \
  do {                                                                             \
    if (!::sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set"; \
  } while (0)

namespace korvane::testing {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The record completeConfig makes of the minimal configuration that loads (dsn, user_mgr,
// token_seed, ccs with ident "test", upload_cfg with queue "q" and store "s") with the top-level
// sections of `yaml` put in place of those of the same name, as if the file were "<dir>/hub.yaml":
// relative paths (the log folder is dir itself) land in dir. Refusals are raised as by loading.
Config TestConfig(const std::string& dir, const std::string& yaml = "");

// A form of name/value pairs in their order (a name may come more than once).
base::http::Values Form(std::initializer_list<std::pair<std::string, std::string>> kv);

// The role bits of the accounts tests make.
inline constexpr uint64_t kAdmin = basilo::RoleAdmin;
inline constexpr uint64_t kCustomer = basilo::RoleCustomer;

// A new account: login, the name before any "@", password "Secret12", the given role bits (none:
// the default roles). Its id; a refusal fails the test and gives 0. Needs user management up.
uint64_t CreateAccount(const std::string& login, uint64_t role);
// A new account of exactly these properties (as usermgr::SetUser takes them).
uint64_t CreateAccount(const usermgr::Props& props);
// A token of a new session of the account, with its stored roles; "" (and a failed test) when
// there is no such account.
std::string TokenOf(uint64_t id);

// The hub's own token for the rest of the test: issued once by issue (or the fixed text), never
// renewed.
void HoldHubToken(TokenIssuer issue);
void HoldHubToken(const std::string& token);

// The file's whole content ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& p);
// How often part occurs in text, overlapping occurrences included.
size_t Count(std::string_view text, std::string_view part);
// Writes content to p, making the folders above it.
void WriteFile(const std::filesystem::path& p, const std::string& content);
// Sets the modification time of p (a link itself, not its target); a failure fails the test.
void SetMtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t);

// Runs body(i) for i in [0, n) on n threads released together.
template <class F>
void AllAtOnce(int n, F body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      body(i);
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
}

// What a hub brings up after its configuration, in start-up's order, before it serves.
struct Parts {
  bool users = false;  // user management as start-up brings it up (new accounts are customers)
  bool texts = false;  // the hub's texts in table "lang"
  // How long the server's extra threads stay once idle; 0: start-up's. Short for a test that
  // counts the threads its requests held.
  std::chrono::milliseconds worker_idle{0};
};

// One HTTP answer; json is the body parsed when it is JSON (null otherwise).
struct Response {
  int status = 0;
  base::http::Header header;
  std::string body;
  Json json;

  // The envelope's members: "code" (0 when absent), "data" (null when absent), "mesg" ("").
  int64_t code() const;
  const Json& data() const;
  std::string mesg() const;
};

class Hub {
 public:
  // A hub from TestConfig over a temporary folder of its own (removed with the hub).
  explicit Hub(const std::string& yaml = "", Parts parts = {});
  // A hub from a complete record as it stands but for its dsn: every hub gets a fresh database.
  explicit Hub(Config cfg, Parts parts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Registers the groups on the hub's own router, after emptying the endpoint registry (the
  // manifest then lists only them) and installing the CORS policy as start-up does, and serves
  // the router on 127.0.0.1 at a free port with the server options of start-up. Once per hub.
  void Serve(const std::vector<EndpointGroup>& groups);
  // Every group start-up registers, in its order.
  void Serve();

  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;
  uint16_t Port() const;
  // The server's threads alive now (Serve first).
  size_t Workers() const;
  // The hub's temporary folder: its file, log, upload queue and store unless the record moved them.
  const std::string& Dir() const { return dir_; }
  // The hub's database (the same pool as `db`) and its name.
  sqlino::DB& DB() const { return *db; }
  const std::string& DBName() const { return tdb_->name(); }
  // A row of table "scheduler": a scheduling service the next reload of the snapshot finds.
  void AddScheduler(const std::string& ident, const std::string& host, int64_t port, int status = 0);
  // The user id's sessions that have not ended (rows of "_um_tokens" valid after now).
  int64_t LiveSessions(uint64_t userid);

  // Calls on the hub; a path is taken from the hub's address. Redirects are not followed; calls may
  // run from several threads at once.
  Response Get(const std::string& path, const Headers& headers = {});
  // A form body ("application/x-www-form-urlencoded").
  Response Post(const std::string& path, const base::http::Values& form, const Headers& headers = {});
  // A JSON body ("application/json").
  Response PostJSON(const std::string& path, const Json& body, const Headers& headers = {});
  // Any request; a url beginning with "/" is taken from the hub's address.
  Response Do(base::http::ClientRequest req);

 private:
  void BringUp(Config cfg, Parts parts);

  std::string dir_;
  std::chrono::milliseconds worker_idle_{0};
  std::unique_ptr<sqlino::testing::TempDatabase> tdb_;
  std::shared_ptr<base::http::ServeMux> mux_;
  std::unique_ptr<base::http::Server> server_;
  std::unique_ptr<base::http::Client> client_;
};

}  // namespace korvane::testing
