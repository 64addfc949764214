/*
 * Test helpers that bring up a whole hub in-process. Hub makes a temporary folder and a fresh
 * database named after the test, then loads a minimal YAML config overlaid by the test's own
 * sections. It can serve the endpoints on a loopback port and send requests to them with its own
 * HTTP client. Its destructor undoes the process-wide state: server, client, store cleaner and
 * hooks, database handle, registries, log handler, and last the database and folder. Smaller
 * helpers write and read files, set modification times, create accounts and tokens, and read JSON
 * replies as code, data and mesg.
 */
#include "korvane/testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <yaml-cpp/yaml.h>

#include "base/json.h"
#include "base/os.h"
#include "guardo/guardo.h"
#include "korvane/api/upload.h"
#include "korvane/peers/hub_token.h"
#include "korvane/start.h"
#include "korvane/tasks/scheduler_tasks.h"
#include "korvane/tasks/store_cleaner.h"
#include "restiva/registry.h"
#include "restiva/restiva.h"
#include "scribo/scribo.h"
#include "sqlino/sqlino.h"
#include "usermgr/usermgr.h"

namespace korvane::testing {

namespace {

// Enough to load; the dsn is replaced by the hub's database.
constexpr const char* kMinimal =
    "dsn: {host: 127.0.0.1, port: 1, user: root, name: unused}\n"
    "user_mgr: {}\n"
    "token_seed: 00112233445566778899aabbccddeeff\n"
    "ccs: {ident: test}\n"
    "upload_cfg: {queue: q, store: s}\n";

// A database name of its own for each hub of the process: the test's name and a sequence number.
std::string DatabaseName() {
  // The counter is process-wide, so two hubs in one test still differ, e.g.
  // "hub0_SummaryPass_TaskRunsAtOnceThenHourly" then "hub1_SummaryPass_TaskRunsAtOnceThenHourly".
  // Outside a test, the name is only "hub" and the number.
  static std::atomic<int> seq{0};
  std::string name = "hub" + std::to_string(seq++);
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += std::string("_") + info->test_suite_name() + "_" + info->name();
  }
  return name;
}

std::string TempFolder() {
  // mkdtemp fills in the six X's in place, so the template must be a writable array; a failure
  // raises through guardo::Assert.
  char tmpl[] = "/tmp/korvane-hub-XXXXXX";
  guardo::Assert(mkdtemp(tmpl) != nullptr, "Hub: no temporary folder");
  return tmpl;
}

}  // namespace

base::http::Values Form(std::initializer_list<std::pair<std::string, std::string>> kv) {
  base::http::Values v;
  for (const auto& [k, x] : kv) v.Add(k, x);
  return v;
}

std::string ReadFile(const std::filesystem::path& p) { return base::ReadFile(p.string()).first; }

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  // The search resumes one past each hit, so overlapping matches count: "aaa" holds "aa" twice.
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void SetMtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Access and modification times are both set to t, split into whole seconds and the remaining
  // nanoseconds. AT_SYMLINK_NOFOLLOW sets a link's own times, not its target's.
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

uint64_t CreateAccount(const std::string& login, uint64_t role) {
  // The name is the login up to its '@', or the whole login when there is none. A role of 0 adds
  // no role property.
  usermgr::Props p{"login", login, "name", login.substr(0, login.find('@')), "passwd", "Secret12"};
  if (role) {
    p.push_back("role");
    p.push_back(role);
  }
  return CreateAccount(p);
}

uint64_t CreateAccount(const usermgr::Props& props) {
  auto [m, err] = usermgr::SetUser(0, props);
  if (err) ADD_FAILURE() << err->Error();
  // On error the test is marked failed and 0 is returned. Otherwise the result is the record's id,
  // or 0 when it has none.
  return err ? 0 : m.value("id", uint64_t(0));
}

std::string TokenOf(uint64_t id) {
  // An id of 0 is refused without a load.
  usermgr::UserPtr u = id ? usermgr::LoadUser(id) : nullptr;
  if (!u) {
    ADD_FAILURE() << "TokenOf: no account " << id;
    return "";
  }
  return usermgr::genToken(*u).first;
}

void HoldHubToken(TokenIssuer issue) {
  // The sleeper handed to initBToken reports a stop on its first call.
  initBToken(std::move(issue), [](std::stop_token, std::chrono::milliseconds) { return false; });
}

void HoldHubToken(const std::string& token) {
  HoldHubToken([token] { return token; });
}

Config TestConfig(const std::string& dir, const std::string& yaml) {
  YAML::Node root = YAML::Load(kMinimal);
  YAML::Node over = YAML::Load(yaml);
  guardo::Assert(over.IsNull() || over.IsMap(), "TestConfig: the sections must form a mapping");
  if (over.IsMap()) {
    // Each top-level key replaces that whole section of kMinimal; sections are not merged. For
    // example, "dsn: {port: 5}" drops host, user and name. An empty text loads as null and leaves
    // kMinimal unchanged.
    for (const auto& kv : over) root[kv.first.as<std::string>()] = kv.second;
  }
  YAML::Emitter out;
  out << root;
  return completeConfig(out.c_str(), dir + "/hub.yaml");
}

int64_t Response::code() const {
  if (!json.is_object()) return 0;
  auto it = json.find("code");
  // A non-object body, a missing key or a non-integer code all read as 0.
  return it != json.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

const Json& Response::data() const {
  // data() returns a reference, so an absent value comes from a static null that outlives the
  // call.
  static const Json none;
  if (!json.is_object()) return none;
  auto it = json.find("data");
  return it != json.end() ? *it : none;
}

std::string Response::mesg() const {
  if (!json.is_object()) return "";
  auto it = json.find("mesg");
  return it != json.end() && it->is_string() ? it->get<std::string>() : "";
}

Hub::Hub(const std::string& yaml, Parts parts) : dir_(TempFolder()) { BringUp(TestConfig(dir_, yaml), parts); }

Hub::Hub(Config cfg, Parts parts) : dir_(TempFolder()) { BringUp(std::move(cfg), parts); }

void Hub::BringUp(Config cfg, Parts parts) {
  worker_idle_ = parts.worker_idle;
  // The database is made before bringUp, and its dsn takes the place of the placeholder one in
  // kMinimal.
  tdb_ = std::make_unique<sqlino::testing::TempDatabase>(DatabaseName());
  cfg.DSN = tdb_->dsn();
  bringUp(std::move(cfg));
  if (parts.users) startUserManagement();
  if (parts.texts) initMessages();
  mux_ = std::make_shared<base::http::ServeMux>();
  base::http::ClientOptions opts;
  // Without redirects or an environment proxy, the test sees each reply exactly as the hub sent
  // it.
  opts.follow_redirects = false;
  opts.proxy_from_environment = false;
  opts.timeout = std::chrono::seconds(60);
  client_ = std::make_unique<base::http::Client>(opts);
}

Hub::~Hub() {
  if (server_) server_->Shutdown();
  server_.reset();
  client_.reset();
  // The cleaner outlives no hub, and the hooks a test set go with it: its options may hold what
  // the test's stack held.
  stopStoreCleaner();
  detail::SetCleanerOptions({});
  detail::SetTokenCheck(nullptr);
  // The shared database handle is dropped before tdb_ removes the database it points at.
  db.reset();
  restiva::detail::ResetRegistry();
  restiva::ResetFixedReplyFields();
  // Later records go to standard error, not into a removed folder.
  scribo::Handler* log = scribo::DefaultHandler();
  // The handler is swapped out before it is closed, so no record reaches a closed handler.
  scribo::SwapHandler(nullptr);
  if (log) log->Close();
  tdb_.reset();
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void Hub::Serve(const std::vector<EndpointGroup>& groups) {
  guardo::Assert(!server_, "Hub.Serve: already serving");
  // The groups register into an emptied registry.
  restiva::detail::ResetRegistry();
  installCORSPolicy(config);
  for (const auto& group : groups) group(*mux_);
  base::http::ServerOptions opts = serverOptions(config);
  // A zero worker_idle in Parts keeps the value from the config.
  if (worker_idle_.count() > 0) opts.worker_idle = worker_idle_;
  server_ = std::make_unique<base::http::Server>(mux_, opts);
  // Port 0 lets the system pick a free port, which Port() reads back.
  guardo::Assert(server_->Listen("127.0.0.1:0"));
  guardo::Assert(server_->Start());
}

void Hub::Serve() {
  std::vector<EndpointGroup> all = initEndpoints();
  all.insert(all.end(), serviceEndpoints().begin(), serviceEndpoints().end());
  Serve(all);
}

size_t Hub::Workers() const { return server_->Workers(); }

void Hub::AddScheduler(const std::string& ident, const std::string& host, int64_t port, int status) {
  sqlino::Exec(DB(), "INSERT INTO scheduler (ident, status, host, port) VALUES (?,?,?,?)",
               {ident, int64_t(status), host, port});
}

int64_t Hub::LiveSessions(uint64_t userid) {
  // A token counts as live while its valid time, in milliseconds since the epoch, is later than
  // now.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t n = 0;
  sqlino::Scan(DB().QueryRow("SELECT COUNT(*) FROM _um_tokens WHERE userid=? AND valid>?", {userid, now}), n);
  return n;
}

uint16_t Hub::Port() const {
  guardo::Assert(server_ != nullptr, "Hub: not serving");
  return server_->Port();
}

std::string Hub::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }

Response Hub::Do(base::http::ClientRequest req) {
  // A path starting with "/" is made absolute against the hub's own address; a full URL is sent
  // unchanged.
  if (req.url.starts_with("/")) req.url = Url(req.url);
  base::http::ClientResponse resp;
  guardo::Assert(client_->Do(req, resp));
  Response out;
  out.status = resp.status;
  out.header = std::move(resp.header);
  out.body = std::move(resp.body);
  // When the body is not JSON, json is left null, so code(), data() and mesg() fall back to 0,
  // null and "".
  if (base::json::Unmarshal(out.body, out.json)) out.json = nullptr;
  return out;
}

namespace {
base::http::ClientRequest Request(std::string method, const std::string& path, const Headers& headers) {
  base::http::ClientRequest req(std::move(method), path);
  for (const auto& [k, v] : headers) req.header.Add(k, v);
  return req;
}
}  // namespace

Response Hub::Get(const std::string& path, const Headers& headers) { return Do(Request("GET", path, headers)); }

Response Hub::Post(const std::string& path, const base::http::Values& form, const Headers& headers) {
  base::http::ClientRequest req = Request("POST", path, headers);
  req.SetForm(form);
  return Do(std::move(req));
}

Response Hub::PostJSON(const std::string& path, const Json& body, const Headers& headers) {
  base::http::ClientRequest req = Request("POST", path, headers);
  req.header.Set("Content-Type", "application/json");
  req.body = base::json::Marshal(body);
  return Do(std::move(req));
}

}  // namespace korvane::testing
