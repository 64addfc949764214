#include "korvane/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "base/format.h"
#include "base/os.h"
#include "base/strconv.h"
#include "base/http/url.h"
#include "base/yaml/yaml.h"
#include "guardo/guardo.h"
#include "korvane/store.h"
#include "korvane/version.h"
#include "parcelo/yaml.h"
#include "restiva/restiva.h"
#include "sqlino/yaml.h"
#include "tallyx/tallyx.h"

namespace korvane {

Config config;
std::shared_ptr<sqlino::DB> db;
scribo::Logger svcLog{{}, false};
std::set<std::string> superUsers;

namespace {

// Created folders are not world-writable: uploads and firmware must not be planted by others.
constexpr mode_t kFolderMode = 0750;

void MkdirAll(const std::string& dir) { guardo::Assert(base::MkdirAll(dir, kFolderMode)); }

std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) guardo::Raise(base::NewPathError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      guardo::Raise(base::NewPathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsHex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return base::HexDigit(c) >= 0; });
}

void Decode(const YAML::Node& root, Config* c) {
  using base::yaml::Field;
  if (!root.IsMap()) {
    if (root.IsNull()) return;
    base::yaml::Fail(root, "main.Config");
  }
  Field(root, "id_mgr", &c->IDMgr);
  Field(root, "dsn", &c->DSN);
  Field(root, "user_mgr", &c->UserMgr);
  if (const YAML::Node ccs = base::yaml::Member(root, "ccs"); ccs.IsDefined() && ccs.IsMap()) {
    CCSService s;
    Field(ccs, "ident", &s.Ident);
    Field(ccs, "url1", &s.Url1);
    Field(ccs, "url2", &s.Url2);
    c->CCS = s;
  } else if (ccs.IsDefined() && !ccs.IsNull()) {
    base::yaml::Fail(ccs, "main.CCSService");
  }
  Field(root, "service", &c->Service);
  Field(root, "ecg", &c->ECG);
  Field(root, "gui_path", &c->GUIPath);
  if (const YAML::Node erp = base::yaml::Member(root, "erp"); erp.IsDefined() && !erp.IsNull()) {
    if (!erp.IsMap()) base::yaml::Fail(erp, "main.erpCfg");
    Field(erp, "addr", &c->ERP.addr);
  }
  Field(root, "token_seed", &c->TokenSeed);
  Field(root, "api_log", &c->ApiLog);
  Field(root, "domain_prefix", &c->DomainPfx);
  Field(root, "su_users", &c->SuperUsers);
  Field(root, "cidr", &c->CIDR);
  Field(root, "upload_cfg", &c->Upload);
  Field(root, "logging", &c->Logging);
  Field(root, "port", &c->Port);
  Field(root, "stop_grace", &c->StopGrace);
  Field(root, "cors_domains", &c->CorsDomains);
  Field(root, "default_admin_password", &c->DefaultAdminPassword);
}

std::string WithScheme(const std::string& url) {
  static const RE2 scheme("(?i)^(http|https)://");
  return RE2::PartialMatch(url, scheme) ? url : "http://" + url;
}

// The 16 key bytes that the seed's 32 hexadecimal digits spell.
std::string SeedKey(const std::string& seed) {
  std::string key;
  for (size_t i = 0; i + 1 < seed.size(); i += 2) {
    key += static_cast<char>(base::HexDigit(seed[i]) << 4 | base::HexDigit(seed[i + 1]));
  }
  return key;
}

// The server the pool dials, as the client is told: always TCP (never the socket file), the
// defaults filled in.
std::string ServerAddress(const sqlino::DSN& d) {
  const std::string host = d.Host.empty() ? "127.0.0.1" : d.Host;
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(d.Port == 0 ? 3306 : d.Port);
}

}  // namespace

Config completeConfig(const std::string& text, const std::string& file, std::vector<std::string>* unknown) {
  Config c;
  c.Port = 2482;
  {
    base::yaml::KeyLog keys;
    YAML::Node root;
    try {
      root = base::yaml::LoadFirst(text);
      Decode(root, &c);
    } catch (const base::yaml::DecodeError& e) {
      guardo::Raise(file + ": " + e.what());
    }
    if (unknown) {
      for (const auto& k : keys.UnreadKeys(root)) {
        unknown->push_back(base::Sprintf("%s:%d: unknown key %q", {file, k.line, k.path}));
      }
    }
  }
  {
    std::error_code ec;
    auto abs = std::filesystem::absolute(file, ec);
    if (ec) guardo::Raise(base::NewError(ec.message()));
    c.file = base::http::CleanPath(abs.string());
  }
  if (!c.DSN) guardo::Raise("missing 'dsn'");
  if (!c.UserMgr) guardo::Raise("missing 'user_mgr");
  if (!IsHex32(c.TokenSeed)) guardo::Raise("missing or invalid 'token_seed'");
  if (!c.CCS || c.CCS->Ident.empty()) guardo::Raise("missing 'ccs'");
  c.CCS->Url1 = WithScheme(c.CCS->Url1);
  c.CCS->Url2 = WithScheme(c.CCS->Url2);

  for (const char* fixed : {"127.0.0.0/8", "::1/128"}) c.cidrs.push_back(base::ParseCIDR(fixed).first);
  for (const auto& s : c.CIDR) {
    auto [net, err] = base::ParseCIDR(s);
    guardo::Assert(err);
    c.cidrs.push_back(net);
  }

  if (c.GUIPath.empty()) c.GUIPath = "../ui";
  c.GUIPath = c.absPath(c.GUIPath);

  auto& up = c.Upload;
  up.CORS = true;
  if (up.Limit < 1048576) up.Limit = 1048576;
  if (up.Queue.empty()) guardo::Raise("invalid upload_cfg");
  up.Queue = c.absPath(up.Queue);
  if (up.Store.empty()) guardo::Raise("invalid upload_cfg");
  up.Store = c.absPath(up.Store);
  c.fwDir = (std::filesystem::path(up.Store) / "fw").string();

  while (!c.DomainPfx.empty() && c.DomainPfx.back() == '/') c.DomainPfx.pop_back();
  auto& um = *c.UserMgr;
  if (!um.TemplateDir.empty()) um.TemplateDir = c.absPath(um.TemplateDir);

  auto& lc = c.Logging;
  lc.Split = std::clamp<int64_t>(lc.Split, 1048576, 104857600);
  lc.Keep = std::clamp<int>(lc.Keep, 1, 100);
  if (lc.Trace > 2) lc.Trace = 2;
  lc.Path = c.absPath(lc.Path);

  c.StopGrace = c.StopGrace <= 0 ? 10 : std::min(c.StopGrace, 300);

  c.Service.Name = "korvane";
  c.Service.Version = verinfo();
  return c;
}

void bringUp(Config cfg, const std::vector<std::string>& warnings) {
  config = std::move(cfg);
  guardo::Assert(tallyx::Init(SeedKey(config.TokenSeed)));
  MkdirAll(config.Upload.Queue);
  MkdirAll(config.fwDir);
  superUsers = std::set<std::string>(config.SuperUsers.begin(), config.SuperUsers.end());

  const auto& lc = config.Logging;
  {
    const std::string dir = lc.Path;
    const int64_t split = lc.Split;
    const int keep = lc.Keep;
    guardo::Assert(scribo::Setup([dir, split, keep] { return scribo::RotatedHandler(dir, split, keep); }));
  }
  guardo::SetLogWriter(scribo::NewWriter());
  scribo::Debug(lc.Debug);
  scribo::Trace(lc.Trace);
  svcLog = scribo::NewLogger();
  for (const std::string& w : warnings) svcLog("WARNING: {{warning}}", "warning", w);

  // The client's own text names the host only; which server was meant is the first question.
  const std::string where = "database at " + ServerAddress(*config.DSN) + ": ";
  auto [pool, err] = config.DSN->Connect("mysql");
  if (err) guardo::Raise(base::NewError(where + err->Error()));
  db = pool;
  db->SetConnMaxLifetime(std::chrono::seconds(180));
  db->SetMaxOpenConns(32);
  db->SetMaxIdleConns(8);
  db->SetConnMaxIdleTime(std::chrono::seconds(120));

  try {
    InitDB(*db);
  } catch (const guardo::Panic& p) {
    guardo::Raise(base::NewError(where + (p.error() ? p.error()->Error() : "<nil>")));
  }

  std::map<std::string, restiva::Json> fixed = {{"service", config.Service.Name}, {"version", config.Service.Version}};
  if (!config.Service.Environ.empty()) fixed["environ"] = config.Service.Environ;
  restiva::FixedReplyFields(fixed);

  guardo::Assert(config.ApiLog.Init());
}

std::string Config::absPath(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return path;
  std::string dir = std::filesystem::path(file).parent_path().string();
  return base::http::CleanPath(dir + "/" + path);
}

void loadConfig(const std::string& path) {
  try {
    const std::string text = ReadFile(path);
    std::vector<std::string> unknown;
    // Start-up goes on: the unknown keys are only named, here and, once it exists, in the log.
    auto warn = [&] {
      for (const std::string& w : unknown) std::fprintf(stderr, "WARNING: %s\n", w.c_str());
      std::fflush(stderr);
    };
    Config c;
    try {
      c = completeConfig(text, path, &unknown);
    } catch (const guardo::Panic&) {
      warn();  // a misspelt section is the likely cause of a refusal
      throw;
    }
    warn();
    bringUp(std::move(c), unknown);
  } catch (const guardo::Panic& p) {
    if (base::IsNotExist(p.error())) {
      std::fprintf(stderr, "ERROR: configuration '%s' not found\n", path.c_str());
      std::fflush(nullptr);
      std::_Exit(1);  // like the rest of start-up: no destructors for the background tasks to trip on
    }
    throw;
  }
}

}  // namespace korvane
