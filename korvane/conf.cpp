/*
 * Turns the text of a hub configuration file into a complete, checked Config record without
 * creating, opening or connecting anything. completeConfig starts from a record with only the port
 * set, decodes the first YAML document into it through Decode, and notes on which lines the two
 * spool bounds were written. It then collects the unread keys, makes the file path absolute, runs
 * the required-section checks in a fixed order and fills defaults and clamps. Every relative path
 * is resolved by Config::absPath against the folder of that absolute file path, so c.file must be
 * set before any absPath call.
 */
#include "korvane/conf.h"

#include <algorithm>
#include <filesystem>

#include <re2/re2.h>

#include "base/format.h"
#include "base/http/server.h"
#include "base/http/url.h"
#include "base/strconv.h"
#include "base/yaml/yaml.h"
#include "basilo/yaml.h"
#include "guardo/guardo.h"
#include "korvane/version.h"
#include "parcelo/yaml.h"
#include "restiva/yaml.h"
#include "scribo/yaml.h"
#include "sqlino/yaml.h"
#include "usermgr/yaml.h"

namespace korvane {

namespace {

// True only for exactly 32 hex digits, in either case; 31 digits, 33 digits or a 'g' are all
// refused.
bool IsHex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return base::HexDigit(c) >= 0; });
}

// An empty document gives a null root, which leaves the record's defaults so the later checks name
// the first missing section; any other non-map root fails decoding.
void Decode(const YAML::Node& root, Config* c) {
  using base::yaml::Field;
  if (!root.IsMap()) {
    if (root.IsNull()) return;
    base::yaml::Fail(root, "main.Config");
  }
  Field(root, "id_mgr", &c->IDMgr);
  Field(root, "dsn", &c->DSN);
  Field(root, "user_mgr", &c->UserMgr);
  // CCS is set only from a map; an absent or null "ccs" leaves it unset, which completeConfig
  // later refuses as "missing 'ccs'".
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
  // A null "erp" is accepted and leaves ERP empty; only a non-null non-map fails.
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
  Field(root, "spool_dir", &c->SpoolDir);
  Field(root, "spool_bytes", &c->SpoolBytes);
  Field(root, "upload_spool_bytes", &c->UploadSpoolBytes);
}

// The line of a top-level key written with a value; 0 when it is absent or empty.
int WrittenAt(const YAML::Node& root, const char* key) {
  if (!root.IsMap()) return 0;
  const YAML::Node n = base::yaml::Member(root, key);
  // Mark().line counts from 0, so the +1 gives the line as written; a key on the sixth line yields
  // 6, and 0 stays free to mean absent or written empty.
  return n.IsDefined() && !n.IsNull() ? n.Mark().line + 1 : 0;
}

std::string WithScheme(const std::string& url) {
  static const RE2 scheme("(?i)^(http|https)://");
  return RE2::PartialMatch(url, scheme) ? url : "http://" + url;
}

}  // namespace

Config completeConfig(const std::string& text, const std::string& file, std::vector<std::string>* unknown) {
  Config c;
  // Set before decoding, so a written "port" overrides it.
  c.Port = 2482;
  int spool_line = 0, upload_spool_line = 0;  // where the spool's bounds are written
  {
    base::yaml::KeyLog keys;
    YAML::Node root;
    try {
      root = base::yaml::LoadFirst(text);
      Decode(root, &c);
      spool_line = WrittenAt(root, "spool_bytes");
      upload_spool_line = WrittenAt(root, "upload_spool_bytes");
    } catch (const base::yaml::DecodeError& e) {
      guardo::Raise(file + ": " + e.what());
    }
    // The unread keys are gathered before any check below, so a file that a check refuses still
    // reports them.
    if (unknown) {
      for (const auto& k : keys.UnreadKeys(root)) {
        unknown->push_back(base::Sprintf("%s:%d: unknown key %q", {file, k.line, k.path}));
      }
    }
  }
  {
    std::error_code ec;
    // A relative name is taken against the working folder and then cleaned: "etc/../conf/hub.yaml"
    // becomes "<cwd>/conf/hub.yaml".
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

  // The two loopback networks go in first, so SafeNets()[0] and [1] are always loopback and the
  // cidr entries follow in file order.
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
  // Raises any limit below 1 MiB to 1048576; a written 0 becomes 1048576.
  if (up.Limit < 1048576) up.Limit = 1048576;
  if (up.Queue.empty()) guardo::Raise("invalid upload_cfg");
  up.Queue = c.absPath(up.Queue);
  if (up.Store.empty()) guardo::Raise("invalid upload_cfg");
  up.Store = c.absPath(up.Store);
  c.fwDir = (std::filesystem::path(up.Store) / "fw").string();
  // With no spool_dir written, the spool sits inside the upload queue: queue "q" beside
  // /etc/hub/hub.yaml gives /etc/hub/q/.spool.
  c.SpoolDir = c.SpoolDir.empty() ? (std::filesystem::path(up.Queue) / ".spool").string() : c.absPath(c.SpoolDir);
  // A bound written as nothing would refuse every body that needs the spool: refused here, not defaulted.
  auto bound = [&](int64_t& bytes, int line, const char* key, uint64_t dflt) {
    if (line == 0) bytes = static_cast<int64_t>(dflt);
    else if (bytes <= 0) guardo::Raise(base::Sprintf("%s:%d: '%s' must be above 0, given %d", {file, line, key, bytes}));
  };
  const base::http::ServerOptions server;
  bound(c.SpoolBytes, spool_line, "spool_bytes", server.max_spool_bytes);
  bound(c.UploadSpoolBytes, upload_spool_line, "upload_spool_bytes", server.max_upload_spool_bytes);

  while (!c.DomainPfx.empty() && c.DomainPfx.back() == '/') c.DomainPfx.pop_back();
  auto& um = *c.UserMgr;
  if (!um.TemplateDir.empty()) um.TemplateDir = c.absPath(um.TemplateDir);

  auto& lc = c.Logging;
  // Split is clamped to 1 MiB..100 MiB (100 becomes 1048576, 314572800 becomes 104857600) and Keep
  // to 1..100.
  lc.Split = std::clamp<int64_t>(lc.Split, 1048576, 104857600);
  lc.Keep = std::clamp<int>(lc.Keep, 1, 100);
  if (lc.Trace > 2) lc.Trace = 2;
  lc.Path = c.absPath(lc.Path);

  // A StopGrace of zero or less becomes 10 seconds; anything above 300 becomes 300.
  c.StopGrace = c.StopGrace <= 0 ? 10 : std::min(c.StopGrace, 300);

  c.Service.Name = "korvane";
  c.Service.Version = verinfo();
  return c;
}

// An absolute path is returned exactly as written, uncleaned ("//abs/./s" stays). A relative one
// is cleaned after joining, and an empty one resolves to the folder itself.
std::string Config::absPath(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return path;
  std::string dir = std::filesystem::path(file).parent_path().string();
  return base::http::CleanPath(dir + "/" + path);
}

}  // namespace korvane
