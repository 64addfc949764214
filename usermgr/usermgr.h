#pragma once
// User and access management: options and routes, the user store and its caches, sessions and
// access tokens, the request guards and the login reply.
//
// Records handed out by LoadUser, LoadByAccount and GetContextualUser are shared between
// requests and never changed in place; SetUser and DelUser drop the cached copies.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/mux.h"
#include "restiva/action.h"
#include "restiva/param/param.h"
#include "restiva/reply.h"
#include "sqlino/sqlino.h"
#include "basilo/lang.h"
#include "basilo/role.h"
#include "usermgr/outside/sms.h"
#include "usermgr/outside/smtp.h"

namespace usermgr {

using basilo::Role;
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Options and start-up

using outside::EmailServer;
using outside::SmsConfig;
using outside::SmsProvider;
using outside::SmsProviderPtr;

struct RoleCfg {
  std::string Name;
  std::string Memo;
  uint8_t ID = 0;
};

// The configuration section user_mgr; roles and sms are filled by Init only.
struct Options {
  std::optional<EmailServer> Email;
  std::map<std::string, std::string> WxOAuth;
  bool has_wx_oauth = false;  // the section named wx_oauth (an empty map is still "given")
  std::map<std::string, std::string> Routes;
  std::map<std::string, std::vector<SmsConfig>> SmsCfg;
  std::string MobAppKey;
  std::string MobSecret;
  // Base addresses (scheme, host, port) of the WeChat API and the phone-number service, and
  // that service's DES initialisation vector; empty: the services' own (see outside.h).
  std::string WxEndpoint;
  std::string MobEndpoint;
  std::string MobDesIV;
  std::string FileStore;
  std::string TemplateDir;
  std::string UserRoles;
  std::string DevAuth;
  std::vector<RoleCfg> AllRoles;
  // Avatar downloads may reach loopback, private and link-local addresses (tests' fakes).
  bool AllowPrivateAvatarHosts = false;

  Role roles;  // the default roles of new accounts (DefaultRoles)
  std::map<std::string, std::vector<SmsProviderPtr>> sms;
};

// Makes the provider named by an entry's "provider" ("ali", "lsm"); the SMS delivery code
// registers one factory per name before Init runs. A name without a factory is unsupported.
using SmsFactory = std::function<SmsProviderPtr()>;
void RegisterSmsProvider(const std::string& name, SmsFactory f);

// Starts the package: resets the options record from the defaults and options (null: none),
// builds the SMS providers, creates the three user tables and the role table, adds the
// configured roles, derives the default roles, stores the message texts. Called once, before
// RegisterAPIs and any request. Failures are raised.
void Init(std::shared_ptr<sqlino::DB> db, const Options* options);

// Derives the default roles from user_roles and the role table as it stands, stores them in
// the options record and returns them. An invalid piece is raised ("invalid role id '%v'").
Role DefaultRoles();

// The options record Init built; read-only after Init.
const Options& Settings();

// Declares every endpoint whose route path is not empty and registers it on the routers (the
// default router when none is given).
void RegisterAPIs(const std::vector<base::http::ServeMux*>& routers = {});

// The database pool Init was given.
sqlino::DB& DB();

// ---------------------------------------------------------------------------------------------
// Accounts

struct user {
  std::string Login;
  std::string Name;
  std::string Password;  // bcrypt hash; never written to JSON
  std::string Avatar;    // image bytes; never written to JSON
  uint64_t ID = 0;
  ::basilo::Role Role;
  int64_t Created = 0;  // Unix milliseconds
  int64_t Updated = 0;
  uint8_t Status = 0;  // 0 normal, 1 disabled

  // {"login","name","id","role","created","updated","status"} in this order.
  Json ToJson() const;
  // None when pass matches the stored hash; else ll("um:password_mismatch"). Takes a bcrypt
  // run (about 0.1 s of one core): never call it under a lock. Given the request's context, a
  // check runs only while its caller is there: ErrCallerGone once it has gone (at once, the run
  // undone or its result dropped), ErrChecksBusy at once while too many checks wait already.
  base::Error checkPassword(std::string_view pass, const basilo::Localizer& ll,
                            const base::http::Context* caller = nullptr) const;
};
using UserPtr = std::shared_ptr<const user>;
void to_json(Json& j, const user& u);
// What checkPassword answers when no check was made.
const base::Error& ErrChecksBusy();
const base::Error& ErrCallerGone();

// A refused account property; the text is the whole message (answered with code 400).
class ErrParseProp : public base::ErrorValue {
 public:
  explicit ErrParseProp(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  std::string TypeName() const override { return "usermgr.ErrParseProp"; }

 private:
  std::string text_;
};
// True when err is an ErrParseProp.
bool IsParseProp(const base::Error& err);

// Account properties: alternating keys and values. "avatar" takes bytes (Json::binary).
using Props = std::vector<Json>;

// Creates an account (no "id", or id 0) or changes the account with that id. Returns the
// operation's record (accepted properties without "passwd", "id", "action", "result", and
// "memo" after a failure) and the error: an ErrParseProp, the 409 Reply of a taken login
// (data: the existing id) or a database failure. A change of the stored role or status, and
// any new password, ends the account's live sessions. Hashing a password takes a bcrypt run.
std::pair<Json, base::Error> SetUser(uint64_t op, const Props& props);
// Deletes the account with its login identities and ends its sessions (rows and cached
// copies): its tokens are refused with "token expired" everywhere.
base::Error DelUser(uint64_t op, uint64_t id);
// The account by id, or null.
UserPtr LoadUser(uint64_t id);
// The account by login name, mobile number, e-mail address or WeChat openid, or null.
UserPtr LoadByAccount(const std::string& account);
// Drops the account from both user caches.
void InvalidateUser(uint64_t id);

// The filter of the console's user list. A text field takes part when not empty, compared
// with "=?", or with " LIKE ?" when it holds a "%"; Keyword matches login or name; Status 0
// or 1 matches it (any other value: no condition); a Role not 0 matches accounts holding any
// of its roles.
struct Query {
  std::string ID;
  std::string Login;
  std::string Name;
  std::string Keyword;
  ::basilo::Role Role;
  int Status = 2;

  // The conditions, to be joined with " AND ", and the values of their placeholders in order.
  std::pair<std::vector<std::string>, sqlino::Args> Compile() const;
};

// The data URL of a PNG or JPEG image; empty for anything else.
std::string encodeAvatar(std::string_view image);
// The body of a GET on an avatar address (60 seconds at most, redirects followed): only http
// and https, at most an avatar's size, and no loopback, private or link-local host unless the
// options allow them. Failures are raised.
std::string getAvatar(const std::string& address);
// The built-in avatar of accounts without one: the PNG bytes and its data URL.
const std::string& DefaultAvatar();
const std::string& DefaultAvatarURL();

// bcrypt at cost 11; raises when the secure random source or the hashing fails.
std::string HashPassword(std::string_view pass);
// True when pass matches the hash ("$2a$"/"$2b$"/"$2y$" hashes); false for an empty hash and
// for a pass holding a NUL byte.
bool VerifyPassword(std::string_view pass, const std::string& hash);

// ---------------------------------------------------------------------------------------------
// Sessions and tokens

// Issues a session for u (its ID, Name and Role as given, no account row read) and seals its
// token; the account's other live sessions end. Returns the token and the session's end in
// Unix milliseconds. Failures are raised. Logins of accounts go through issueToken instead.
std::pair<std::string, int64_t> genToken(const user& u);
// genToken for a record holding only the id and the role (no name).
std::pair<std::string, int64_t> IssueToken(uint64_t uid, Role role);

// A contextual uid holds the account id in bits 0 to 39 and the token's role bits above them.
inline constexpr uint64_t kAccountIdBits = 0xFFFFFFFFFFULL;
// The account id of a contextual uid.
constexpr uint64_t AccountOf(uint64_t uid) { return uid & kAccountIdBits; }
// The role bits of a contextual uid.
constexpr Role RolesOf(uint64_t uid) { return Role(uid & ~kAccountIdBits); }

struct TokenInfo {
  uint64_t uid = 0;  // contextual uid
  std::string name;
  int64_t expire = 0;  // Unix milliseconds
  std::optional<Json> data;
  base::Error err;  // every refusal; the rest is unset then
};
// Never raises.
TokenInfo CheckToken(std::string_view token);

// Ends the account's live sessions at once: their rows and their cached copies, so every
// token issued for it is refused with "token expired". Also drops the account from the user
// caches. Failures are raised.
void EndSessions(uint64_t account_id);
// Ends the token's session (row and cache). Never fails.
void EndSession(std::string_view token);

// The access-token parameter "t" (required) that every endpoint behind a login declares, and
// its value.
restiva::param::ParamPtr TokenParam(const char* help = "访问令牌");
std::string TokenArg(const restiva::arg::Args& args);
// The token check of every endpoint that needs a caller: argument "t".
restiva::Result ValidateToken(restiva::arg::Args& args, base::http::ResponseWriter& w, base::http::Request& r);
// Requires, for each mask, one of its roles in the token's role bits; after ValidateToken.
restiva::Action RoleIs(std::vector<Role> masks);
uint64_t GetContextualUid(const restiva::arg::Args& args);
UserPtr GetContextualUser(const restiva::arg::Args& args);

// Why the session of a login was not issued, as the account's row stood at the issue: gone,
// disabled, no longer admitting the secret the login checked (another password hash, or no
// developer role for the developer code), or (a refresh) the session it was to replace has
// ended.
enum class Lapse { kNone, kGone, kDisabled, kSecret, kSession };
// What a login's session stands on besides its account's row being there and enabled.
struct Standing {
  std::string password;  // the hash the login verified; empty: no password was checked
  Role role;             // role bits of which the row must hold one; none: no such need
  uint64_t session = 0;  // the session a refresh replaces, which must still be live
};

// The login reply for u's account: a new session (ending the account's others) and the data
// of the account as its row stands at the issue. The row is read with a share lock inside the
// issue's transaction, so a change or deletion committed before it counts and one after it
// ends the new session; the token seals the stored roles. When the row no longer carries the
// login, no session is issued and the reply is null beside the lapse. "login" is login when
// not empty, else the stored login. Failures are raised.
std::pair<restiva::ReplyPtr, Lapse> issueToken(const user& u, const basilo::Localizer& ll,
                                               const std::string& login = "", const Standing& standing = {});

// The endpoints, each declared at the path and registered on the routers.
using Routers = std::vector<base::http::ServeMux*>;
void ApiAuth(const std::string& path, const Routers& routers = {});
void ApiLogout(const std::string& path, const Routers& routers = {});
void ApiToken(const std::string& path, const Routers& routers = {});
void ApiLoginPass(const std::string& path, const Routers& routers = {});
void ApiLoginSMS(const std::string& path, const Routers& routers = {});
void ApiLoginEmail(const std::string& path, const Routers& routers = {});
void ApiLoginWeixin(const std::string& path, const Routers& routers = {});
void ApiLoginMob(const std::string& path, const Routers& routers = {});
void ApiSendOTP(const std::string& path, const Routers& routers = {});
void ApiVrfyOTP(const std::string& path, const Routers& routers = {});
void ApiResetPass(const std::string& path, const Routers& routers = {});
void ApiRole(const std::string& path, const Routers& routers = {});
void ApiUiUsers(const std::string& path, const Routers& routers = {});
void ApiUser(const std::string& path, const Routers& routers = {});
void ApiSetPassword(const std::string& path, const Routers& routers = {});
void ApiAvatar(const std::string& path, const Routers& routers = {});
void ApiRegister(const std::string& path, const Routers& routers = {});

namespace detail {
// Tests only: the caches' entry counts and a way to empty them (the code cache too).
size_t TokenCacheLen();
void ResetCaches();
// Tests only: hold runs on the issuing thread before each issue of a session begins, with the
// account id: after a login's own checks, before the issue's transaction. Null: none.
void HoldIssues(std::function<void(uint64_t account)> hold);
// Tests only: hold runs on the issuing thread inside the issue's transaction, with the account
// id, once the account's row has been read (and share-locked) and passed, before the new
// session's row is written. Null: none.
void HoldIssuedReads(std::function<void(uint64_t account)> hold);
// The 17 message texts stored at Init.
const basilo::Texts& DefaultTexts();
}  // namespace detail

}  // namespace usermgr
