// The package's options record, Init, the default roles and the route table.
#include <functional>
#include <mutex>

#include "base/ascii.h"
#include "base/format.h"
#include "base/strconv.h"
#include "guardo/guardo.h"
#include "basilo/apilog/apilog.h"
#include "usermgr/internal.h"
#include "usermgr/outside/outside.h"
#include "usermgr/outside/sms.h"
#include "usermgr/usermgr.h"

extern const std::vector<std::pair<std::string, std::string>> usermgr_schema;

namespace usermgr {
namespace {

// Replaced whole by each Init; DefaultRoles later rewrites its roles field, and Settings hands out
// a reference to it.
Options g_options;
// Null until Init stores the pool; DB asserts on that, Pool does not.
std::shared_ptr<sqlino::DB> g_db;

// A function-local static, so registrations made during static initialisation find the mutex
// already constructed.
std::mutex& factoriesMu() {
  static std::mutex mu;
  return mu;
}
// Starts with the two built-in names; RegisterSmsProvider adds names or replaces these under
// factoriesMu.
std::map<std::string, SmsFactory>& factories() {
  static std::map<std::string, SmsFactory> f = {
      {"ali", [] { return std::make_shared<outside::AliSmsProvider>(); }},
      {"lsm", [] { return std::make_shared<outside::LsmSmsProvider>(); }},
  };
  return f;
}

// Init copies this map first and then lays options->Routes over it key by key, so a key set to ""
// switches that endpoint off.
const std::map<std::string, std::string>& defaultRoutes() {
  static const std::map<std::string, std::string> r = {
      {"auth", "/api/auth"},           {"logout", "/api/logout"},       {"token", "/api/token"},
      {"login", "/api/login"},         {"login/sms", "/api/login/sms"}, {"login/email", "/api/login/email"},
      {"login/wx", "/api/login/wx"},   {"login/mob", "/api/login/mob"}, {"sendotp", "/api/sendotp"},
      {"vrfyotp", "/api/vrfyotp"},     {"avatar", "/api/avatar"},       {"register", "/api/register"},
      {"setpass", "/api/setpass"},     {"user", "/api/user"},           {"role", "/api/role"},
      {"usermgr", "/api/ui/users"},    {"resetpass", "/api/resetpass"},
  };
  return r;
}

// The endpoint of each route key.
const std::map<std::string, std::function<void(const std::string&, const Routers&)>>& declarers() {
  // Keyed like defaultRoutes; a route key with no entry here gets no endpoint in RegisterAPIs.
  static const std::map<std::string, std::function<void(const std::string&, const Routers&)>> d = {
      {"auth", ApiAuth},
      {"logout", ApiLogout},
      {"token", ApiToken},
      {"login", ApiLoginPass},
      {"login/sms", ApiLoginSMS},
      {"login/email", ApiLoginEmail},
      {"login/wx", ApiLoginWeixin},
      {"login/mob", ApiLoginMob},
      {"sendotp", ApiSendOTP},
      {"vrfyotp", ApiVrfyOTP},
      {"resetpass", ApiResetPass},
      {"role", ApiRole},
      {"usermgr", ApiUiUsers},
      {"user", ApiUser},
      {"setpass", ApiSetPassword},
      {"avatar", ApiAvatar},
      {"register", ApiRegister},
  };
  return d;
}

// A configured base address without its trailing "/", or the service's own.
std::string endpointOr(std::string configured, const char* fallback) {
  while (!configured.empty() && configured.back() == '/') configured.pop_back();
  return configured.empty() ? fallback : configured;
}

SmsProviderPtr createSmsProvider(const SmsConfig& entry) {
  // The factory is copied out under the lock and called after it is released, so a provider's
  // construction never holds factoriesMu.
  SmsFactory make;
  if (auto it = entry.find("provider"); it != entry.end()) {
    std::lock_guard lock(factoriesMu());
    if (auto f = factories().find(it->second); f != factories().end()) make = f->second;
  }
  // Raised both for an entry without "provider" and for a name with no factory.
  if (!make) guardo::Raise("unsupported SMS provider (or missing 'provider' name)");
  SmsProviderPtr p = make();
  // A provider whose Init rejects its entry aborts the whole start-up.
  guardo::Assert(p->Init(entry));
  return p;
}

// Route keys whose replies hand out an access token, a password or the WeChat hand-off code.
bool handsOutSecrets(std::string_view key) {
  for (std::string_view k : {"login", "login/sms", "login/email", "login/wx", "login/mob", "token", "register",
                             "resetpass"}) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

void RegisterSmsProvider(const std::string& name, SmsFactory f) {
  std::lock_guard lock(factoriesMu());
  // A later registration under the same name replaces the earlier one; only factories present when
  // Init runs are used.
  factories()[name] = std::move(f);
}

const Options& Settings() { return g_options; }

sqlino::DB& DB() {
  guardo::Assert(g_db != nullptr, "usermgr: Init has not run");
  return *g_db;
}

std::shared_ptr<sqlino::DB> detail::Pool() { return g_db; }

outside::MobService detail::MobSettings() {
  return {g_options.MobEndpoint, g_options.MobAppKey, g_options.MobSecret, g_options.MobDesIV};
}

outside::WxService detail::WxSettings() { return {g_options.WxEndpoint, g_options.WxOAuth}; }

void Init(std::shared_ptr<sqlino::DB> db, const Options* options) {
  // A null options pointer starts from a default-constructed record.
  Options o = options ? *options : Options();
  // What only Init fills starts empty.
  o.roles = Role();
  o.sms.clear();
  // WxOAuth keeps its entries only when the wx_oauth section was given.
  if (!o.has_wx_oauth) o.WxOAuth.clear();
  o.Routes = defaultRoutes();
  if (options)
    for (const auto& [k, v] : options->Routes) o.Routes[k] = v;
  o.WxEndpoint = endpointOr(o.WxEndpoint, outside::kWxDefaultEndpoint);
  o.MobEndpoint = endpointOr(o.MobEndpoint, outside::kMobDefaultEndpoint);
  if (o.MobDesIV.empty()) o.MobDesIV = outside::kMobDefaultDesIV;
  // Providers are built before g_options is assigned, so a raise here leaves the previous record
  // in place.
  for (const auto& [key, entries] : o.SmsCfg) {
    auto& list = o.sms[key];
    for (const auto& e : entries) list.push_back(createSmsProvider(e));
  }
  g_options = std::move(o);
  g_db = std::move(db);
  guardo::Assert(g_db != nullptr, "usermgr.Init: no database");
  // The schema tables must exist before the session index and the role table are set up.
  guardo::Assert(sqlino::InitTables(*g_db, usermgr_schema));
  detail::IndexSessionsByAccount(*g_db);
  guardo::Assert(basilo::InitRoles(g_db, "role"));
  // Failures of SetRole are ignored; each configured role is written before DefaultRoles looks the
  // ids up.
  for (const auto& r : g_options.AllRoles) (void)basilo::SetRole(r.ID, r.Name, r.Memo);
  DefaultRoles();
  (void)basilo::InitI18N(g_db, "lang", "zh_CN", detail::DefaultTexts());
  // Entries cached under a previous Init are dropped.
  detail::ResetCaches();
}

Role DefaultRoles() {
  uint64_t bits = 0;
  std::string_view rest = g_options.UserRoles;
  while (true) {
    const size_t comma = rest.find(',');
    // Pieces are trimmed and empty ones skipped: " 2, ,5" yields "2" and "5".
    const std::string_view piece = base::TrimBlanks(rest.substr(0, comma));
    if (!piece.empty()) {
      auto [n, err] = base::ParseInt(piece, 10, 64);
      // Any id outside 1 to 24 raises; "30" or "x" stops the derivation.
      if (err || n < 1 || n > 24) guardo::Raise(base::Sprintf("invalid role id '%v'", {std::string(piece)}));
      // An id in range that the role table does not hold adds no bit: with only role 2 stored,
      // "2,5" yields role 2 alone.
      if (basilo::GetRole(static_cast<unsigned>(n))) bits |= uint64_t(basilo::RoleOf(static_cast<unsigned>(n)));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Stored even when no bit was set, so an empty user_roles leaves new accounts with no default
  // role.
  g_options.roles = Role(bits);
  return g_options.roles;
}

void RegisterAPIs(const std::vector<base::http::ServeMux*>& routers) {
  for (const auto& [key, path] : g_options.Routes) {
    // An empty path switches the route off: neither masked nor declared.
    if (path.empty()) continue;
    // The API-call log knows these only at their default paths.
    if (handsOutSecrets(key)) basilo::apilog::MaskReplyOf(path);
    auto it = declarers().find(key);
    // Keys without a declarer, such as ones added only through options, are skipped.
    if (it != declarers().end()) it->second(path, routers);
  }
}

const basilo::Texts& detail::DefaultTexts() {
  static const basilo::Texts t = {
      {"um:reg_closed", "注册接口未开放"},
      {"um:invalid_code", "验证码错误"},
      {"um:invalid_openid", "无效的OpenID"},
      {"um:no_api_access", "您无权限访问此接口"},
      {"um:role_must_be", "您的角色必须是：%s"},
      {"um:role_name_used", "角色名称已被使用"},
      {"um:role_inuse", "角色已被使用（不能删除）"},
      {"um:no_such_user", "用户'%v'不存在"},
      {"um:no_old_password", "未提供原密码"},
      {"um:password_mismatch", "用户名/密码不匹配"},
      {"um:avatar_too_large", "头像图片超过64K"},
      {"um:avatar_format_err", "头像图片必须是JPEG或PNG格式"},
      {"um:user_disabled", "用户'%v'已被禁用"},
      {"um:not_registered", "用户未注册"},
      {"um:unknown_user", "未知用户"},
      {"um:no_suicide", "禁止本人进行此操作"},
      {"um:invalid_role", "无效的角色'%v'"},
  };
  return t;
}

const std::vector<restiva::tag::Tag>& detail::Tags() {
  static const std::vector<restiva::tag::Tag> t = {{"category", "用户管理"}};
  return t;
}

const std::vector<restiva::tag::Tag>& detail::ObsoleteTags() {
  static const std::vector<restiva::tag::Tag> t = {{"category", "用户管理"}, {"status", "obsoleted"}};
  return t;
}

}  // namespace usermgr
