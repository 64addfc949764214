// Loading at start-up: the file read, the record completed, and what the process stands on
// brought up from it.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "base/os.h"
#include "base/strconv.h"
#include "guardo/guardo.h"
#include "korvane/conf.h"
#include "korvane/tables.h"
#include "restiva/restiva.h"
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

void loadConfig(const std::string& path) {
  try {
    const auto [text, read_err] = base::ReadFile(path);
    guardo::Assert(read_err);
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
