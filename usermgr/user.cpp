// The user store: account properties, creation and change, deletion, the two user caches,
// passwords and avatars.
#include <crypt.h>
#include <openssl/rand.h>

#include <cstring>

#include <re2/re2.h>

#include "base/b64.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "guardo/guardo.h"
#include "keepo/ttl.h"
#include "basilo/pager.h"
#include "basilo/passwd.h"
#include "usermgr/hasher.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

extern const std::vector<std::pair<std::string, std::string>> usermgr_avatar;

namespace usermgr {
namespace {

using namespace std::chrono_literals;

using UserCacheById = keepo::TtlCache<uint64_t, UserPtr>;
using UserCacheByAccount = keepo::TtlCache<std::string, UserPtr>;

using detail::kAvatarMax;
constexpr int kBcryptCost = 11;

// Both loaders read the same columns; times come as Unix milliseconds so no text parsing of
// the server's datetime form is needed.
constexpr const char* kUserColumns =
    "id,login,name,passwd,role,avatar,status,"
    "CAST(UNIX_TIMESTAMP(created)*1000 AS SIGNED) AS created,"
    "CAST(UNIX_TIMESTAMP(updated)*1000 AS SIGNED) AS updated";

UserPtr toUser(const sqlino::Record& rec) {
  auto u = std::make_shared<user>();
  u->ID = rec.Uint("id");
  u->Login = rec.Str("login");
  u->Name = rec.Str("name");
  u->Password = rec.Str("passwd");
  u->Role = Role(rec.Uint("role"));
  u->Avatar = rec.Str("avatar");
  u->Status = static_cast<uint8_t>(rec.Int("status"));
  u->Created = rec.Int("created");
  u->Updated = rec.Int("updated");
  return u;
}

std::optional<UserPtr> firstUser(sqlino::Rows rows) {
  sqlino::Records recs = sqlino::FetchRows(rows);
  if (recs.empty()) return std::nullopt;
  return toUser(recs.front());
}

std::optional<UserPtr> loadById(uint64_t id) {
  std::optional<UserPtr> out;
  guardo::Catch([&] {
    out = firstUser(sqlino::Query(DB(), std::string("SELECT ") + kUserColumns + " FROM _um_users WHERE id=?", id));
  });
  return out;
}

std::optional<UserPtr> loadByAccount(const std::string& account) {
  std::optional<UserPtr> out;
  guardo::Catch([&] {
    uint64_t uid = 0;
    sqlino::Rows rows = sqlino::Query(DB(), "SELECT userid FROM _um_auth WHERE ident=? LIMIT 1", account);
    if (rows.Next()) rows.Scan(uid);
    rows.Close();
    const std::string cols = std::string("SELECT ") + kUserColumns + " FROM _um_users WHERE ";
    // An identity bound to an account finds that account or, once it is gone, nothing.
    out = uid != 0 ? firstUser(sqlino::Query(DB(), cols + "id=?", uid))
                   : firstUser(sqlino::Query(DB(), cols + "(login=?)", account));
  });
  return out;
}

struct Caches {
  UserCacheById byId{{.lifetime = 1h,
                      .capacity = 64,
                      .loader = [](const uint64_t& id, auto&) { return loadById(id); },
                      .expiry_every = 1min}};
  UserCacheByAccount byAccount{{.lifetime = 1h,
                                .capacity = 64,
                                .loader = [](const std::string& a, auto&) { return loadByAccount(a); },
                                .expiry_every = 1min}};
};

std::mutex g_caches_mu;
std::shared_ptr<Caches> g_caches;

std::shared_ptr<Caches> caches() {
  std::lock_guard lock(g_caches_mu);
  if (!g_caches) g_caches = std::make_shared<Caches>();
  return g_caches;
}

std::string valueText(const Json& v) { return base::Sprintf("%v", {base::Value::FromJson(v)}); }

bool isEmail(const std::string& s) {
  static const RE2 re("(?i)^[\\w.-]+@[0-9a-z-]+(.[0-9a-z-]+)+$");
  return RE2::FullMatch(s, re);
}

bool isMobile(const std::string& s) {
  auto [n, err] = base::ParseInt(s, 10, 64);
  return !err && n >= 10000000000LL && n <= 99999999999LL;
}

std::string sniffImage(std::string_view b) {
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return "image/png";
  if (b.size() >= 3 && std::memcmp(b.data(), "\xff\xd8\xff", 3) == 0) return "image/jpeg";
  return "";
}

struct Credential {
  int status = 0;
  int dual = 0;
  std::string ident;
};

std::optional<Credential> credential(const std::string& text) {
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() == 1) return Credential{0, 0, text};
  if (lines.size() != 3) return std::nullopt;
  Credential c;
  auto [d, derr] = base::ParseInt(lines[0], 10, 64);
  c.dual = (!derr && d >= 0 && d <= 3) ? static_cast<int>(d) : 0;
  auto [s, serr] = base::ParseInt(lines[1], 10, 64);
  c.status = (!serr && s != 0) ? 1 : 0;
  c.ident = std::string(lines[2]);
  return c;
}

// The columns of the login and the name hold this many characters.
constexpr size_t kTextChars = 128;

std::string tooLong(const std::string& key, size_t chars) {
  return base::Sprintf("property '%s' is longer than %d characters", {key, static_cast<int64_t>(chars)});
}

// The accepted properties; identity keys hold {status, dual, ident}. Every refusal is raised
// as an ErrParseProp.
Json parseProps(const Props& props) {
  auto refuse = [](std::string text) { guardo::Raise(std::make_shared<ErrParseProp>(std::move(text))); };
  if (props.size() % 2 != 0) refuse("unpaired props");
  Json out = Json::object();
  for (size_t i = 0; i < props.size(); i += 2) {
    if (!props[i].is_string()) refuse("prop key must be string");
    const std::string key = props[i].get<std::string>();
    const Json& v = props[i + 1];
    if (key == "id" || key == "status") {
      auto [n, err] = basilo::AnyInt<int64_t>(v);
      if (err) refuse(err->Error());
      if (key == "id") {
        out[key] = static_cast<uint64_t>(n);
      } else {
        out[key] = n == 0 ? 0 : 1;
      }
    } else if (key == "login") {
      const std::string text = valueText(v);
      if (!detail::FitsChars(text, kTextChars)) refuse(tooLong(key, kTextChars));
      if (!isEmail(text) && !isMobile(text)) refuse(base::Sprintf("'%v'不是合法的手机号", {text}));
      out[key] = text;
    } else if (key == "name") {
      if (!v.is_string()) refuse(base::Sprintf("property 'name' must be string, not %s", {base::Value::FromJson(v).type_name()}));
      if (!detail::FitsChars(v.get_ref<const std::string&>(), kTextChars)) refuse(tooLong(key, kTextChars));
      out[key] = v;
    } else if (key == "passwd") {
      if (!v.is_string()) refuse("property 'passwd' must be string");
      const std::string& pass = v.get_ref<const std::string&>();
      if (auto err = basilo::CheckPassword(pass)) refuse(err->Error());
      out[key] = HashPassword(pass);
    } else if (key == "role") {
      auto [r, err] = basilo::AnyInt<Role>(v);
      if (err) refuse("invalid role");
      if (uint64_t(r) != 0) {
        bool known = false;
        for (const auto& ri : basilo::AllRoles())
          if (r.Is(ri.Role)) known = true;
        if (!known) refuse("invalid role");
      }
      out[key] = uint64_t(r);
    } else if (key == "avatar") {
      if (!v.is_binary()) refuse("avatar must be JPEG or PNG");
      const auto& bin = v.get_binary();
      const std::string_view b(reinterpret_cast<const char*>(bin.data()), bin.size());
      if (sniffImage(b).empty()) refuse("avatar must be JPEG or PNG");
      if (b.size() > kAvatarMax) refuse("avatar size exceeded 64K");
      out[key] = v;
    } else if (key == "phone" || key == "email" || key == "wechat") {
      std::optional<Credential> c;
      if (v.is_string()) c = credential(v.get<std::string>());
      if (!c) refuse("malformed credential");
      if (!detail::FitsIdentity(c->ident)) refuse(tooLong(key, detail::kAccountChars));
      out[key] = Json::array({c->status, c->dual, c->ident});
    } else {
      out[key] = v;
    }
  }
  if (!out.contains("id") && !out.contains("login")) refuse("missing 'id' or 'login'");
  return out;
}

// True when writing v into column col changes what the account's sessions stand on: its roles,
// its status or its password. stored holds the row as it is (empty: no such row).
bool changesAccess(std::string_view col, const Json& v, const sqlino::Records& stored) {
  if (col == "passwd") return true;  // a new hash; telling an unchanged password would take a bcrypt run
  if (col != "role" && col != "status") return false;
  if (stored.empty()) return true;
  if (col == "role") return stored.front().Uint("role") != v.get<uint64_t>();
  return (stored.front().Int("status") != 0) != (v.get<int64_t>() != 0);
}

void forgetAccounts(const std::vector<std::string>& accounts) {
  for (const auto& a : accounts) caches()->byAccount.Del(a);
}

base::Value columnValue(const std::string& col, const Json& v) {
  if (col == "avatar") {
    const auto& bin = v.get_binary();
    return base::Value(std::string(reinterpret_cast<const char*>(bin.data()), bin.size()));
  }
  if (col == "passwd") return sqlino::Secret(v.get<std::string>());
  return base::Value::FromJson(v);
}

// One SetUser as it goes: the accepted properties, which become the operation's record, the
// account (0 until a new one is made), and what writing it found out.
struct Change {
  Json m;
  uint64_t id = 0;
  std::string memo;
  bool ends_sessions = false;
  std::vector<std::string> idents;  // identities bound to the account
};

// The accepted properties into m, or the refusal, always an ErrParseProp.
base::Error acceptProps(const Props& props, Json& m) {
  base::Error err;
  // A refusal is the caller's answer, not a fault to log.
  guardo::Catch([&] { m = parseProps(props); },
                [&](base::Error e) {
                  err = std::move(e);
                  return base::Error();
                });
  if (err && !IsParseProp(err)) err = std::make_shared<ErrParseProp>(err->Error());
  return err;
}

// The given columns of an existing account; notes whether they end its sessions, and ends them
// but keep.
void updateAccount(sqlino::Tx& tx, Change& c, uint64_t keep) {
  c.memo = base::Sprintf("更新用户：ID=%v", {c.id});
  // Editors send the roles and the status every time: what is stored decides whether they
  // change. Locked, so a concurrent change cannot slip between the read and the write.
  const sqlino::Records stored =
      sqlino::FetchRows(sqlino::Query(tx, "SELECT role,status FROM _um_users WHERE id=? FOR UPDATE", c.id));
  std::vector<std::string> cols;
  sqlino::Args args;
  for (const char* col : {"status", "role", "name", "passwd", "avatar"}) {
    if (!c.m.contains(col)) continue;
    cols.push_back(std::string(col) + "=?");
    args.push_back(columnValue(col, c.m[col]));
    if (changesAccess(col, c.m[col], stored)) c.ends_sessions = true;
  }
  // Nothing to write is no change, not a broken statement.
  if (!cols.empty()) {
    std::string sql = "UPDATE _um_users SET ";
    for (size_t i = 0; i < cols.size(); ++i) sql += (i ? "," : "") + cols[i];
    sql += " WHERE id=?";
    args.push_back(c.id);
    sqlino::Exec(tx, sql, args);
  }
  if (c.ends_sessions) detail::EndSessionRows(tx, c.id, keep);
}

// The new account's row; a taken login is raised as its 409 reply, with the existing id.
void insertAccount(sqlino::Tx& tx, Change& c) {
  if (!c.m["login"].is_string()) guardo::Raise("login must be string");
  const std::string login = c.m["login"].get<std::string>();
  c.memo = base::Sprintf("创建用户：LOGIN=%v", {login});
  std::string cols = "login", marks = "?";
  sqlino::Args args{login};
  for (const char* col : {"status", "role", "passwd", "name", "avatar"}) {
    if (!c.m.contains(col)) continue;
    cols += std::string(",") + col;
    marks += ",?";
    args.push_back(columnValue(col, c.m[col]));
  }
  sqlino::Result res;
  try {
    res = tx.Exec("INSERT INTO _um_users (" + cols + ") VALUES (" + marks + ")", args);
  } catch (const guardo::Panic& p) {
    if (!sqlino::IsDuplicate(p.error())) throw;
    tx.Rollback();
    uint64_t existing = 0;
    if (!sqlino::Scan(sqlino::Row(sqlino::Query(DB(), "SELECT id FROM _um_users WHERE login=?", login)), existing))
      guardo::Raise(base::Sprintf("用户'%s'已存在，但没有ID", {login}));
    guardo::Raise(restiva::Reply(409)
                      ->WithData(Json(existing))
                      ->WithHelp("用户'%s'已存在", {login}));
  }
  c.id = static_cast<uint64_t>(res.last_insert_id);
  c.m["id"] = c.id;
  c.memo = base::Sprintf("%s；ID=%v", {c.memo, c.id});
}

// The identity properties bound to the account, taken from any account that held them.
void bindIdentities(sqlino::Tx& tx, Change& c) {
  for (const char* k : {"wechat", "email", "phone"}) {
    if (!c.m.contains(k)) continue;
    const Json& cred = c.m[k];
    const int status = cred[0].get<int>(), dual = cred[1].get<int>();
    c.idents.push_back(cred[2].get<std::string>());
    sqlino::Exec(tx,
                 "INSERT INTO _um_auth (ident,userid,type,`dual`,status) VALUES(?,?,?,?,?) "
                 "ON DUPLICATE KEY UPDATE userid=?,`dual`=?,status=?",
                 c.idents.back(), c.id, std::string(k), dual, status, c.id, dual, status);
  }
}

// The account's row and identities in one transaction.
void writeAccount(Change& c, uint64_t keep) {
  auto tx = DB().BeginTx();
  if (c.id != 0) {
    updateAccount(*tx, c, keep);
  } else {
    insertAccount(*tx, c);
  }
  bindIdentities(*tx, c);
  InvalidateUser(c.id);
  forgetAccounts(c.idents);
  tx->Commit();
}

// After the transaction, committed or not: the cached copies go, the sessions it ended leave
// the cache too, and a failure is written into the record.
void settle(Change& c, uint64_t keep, const base::Error& err) {
  c.m.erase("passwd");
  if (c.id != 0) {
    InvalidateUser(c.id);
    // An identity that moved here was cached as its former owner's.
    forgetAccounts(c.idents);
    if (c.ends_sessions && !err) detail::DropCachedSessions(c.id, keep);
  }
  if (err) {
    c.m["result"] = "failure";
    c.m["memo"] = (c.memo.empty() ? std::string() : c.memo + "；") + "ERROR：" + err->Error();
  }
}

// What a password check came to.
enum class Check { kMatch, kMismatch, kBusy, kGone };

Check verify(std::string_view pass, const std::string& hash, const base::http::Context* caller) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return Check::kMismatch;
  // crypt reads a C string: what follows a NUL would not count, so such a text matches nothing.
  if (pass.find('\0') != std::string_view::npos) return Check::kMismatch;
  detail::Crypted c = detail::Hashing()->Crypt(std::string(pass), hash, caller);
  if (c.outcome == detail::Crypted::Outcome::kBusy) return Check::kBusy;
  if (c.outcome == detail::Crypted::Outcome::kGone) return Check::kGone;
  const std::optional<std::string>& h = c.hash;
  if (!h || h->size() != hash.size()) return Check::kMismatch;
  unsigned char diff = 0;
  for (size_t i = 0; i < h->size(); ++i) diff |= static_cast<unsigned char>((*h)[i] ^ hash[i]);
  return diff == 0 ? Check::kMatch : Check::kMismatch;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Json user::ToJson() const {
  return Json{{"login", Login}, {"name", Name}, {"id", ID}, {"role", uint64_t(Role)},
              {"created", Created}, {"updated", Updated}, {"status", Status}};
}
void to_json(Json& j, const user& u) { j = u.ToJson(); }

const base::Error& ErrChecksBusy() {
  static const base::Error e = base::NewError("too many password checks waiting");
  return e;
}

const base::Error& ErrCallerGone() {
  static const base::Error e = base::NewError("the caller has gone");
  return e;
}

base::Error user::checkPassword(std::string_view pass, const basilo::Localizer& ll,
                                const base::http::Context* caller) const {
  switch (verify(pass, Password, caller)) {
    case Check::kMatch: return nullptr;
    case Check::kBusy: return ErrChecksBusy();
    case Check::kGone: return ErrCallerGone();
    case Check::kMismatch: break;
  }
  return base::NewError(ll ? ll("um:password_mismatch") : std::string("um:password_mismatch"));
}

bool detail::AnswerUnchecked(const base::Error& err, base::http::ResponseWriter& w) {
  if (err == ErrChecksBusy()) {
    base::http::Unavailable(w, err->Error());
    return true;
  }
  return err == ErrCallerGone();
}

bool IsParseProp(const base::Error& err) { return dynamic_cast<const ErrParseProp*>(err.get()) != nullptr; }

std::string HashPassword(std::string_view pass) {
  unsigned char rnd[16];
  guardo::Assert(RAND_bytes(rnd, sizeof rnd) == 1, "bcrypt: no random bytes");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  guardo::Assert(crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(rnd), sizeof rnd, salt,
                                  sizeof salt) != nullptr,
                 "bcrypt: salt failed");
  std::optional<std::string> h = detail::Hashing()->Crypt(std::string(pass), salt, nullptr).hash;
  guardo::Assert(h.has_value(), "bcrypt: hashing failed");
  return *h;
}

bool VerifyPassword(std::string_view pass, const std::string& hash) { return verify(pass, hash, nullptr) == Check::kMatch; }

std::string encodeAvatar(std::string_view image) {
  const std::string type = sniffImage(image);
  if (type.empty()) return "";
  return "data:" + type + ";base64," + base::b64::RawStdEncode(image);
}

std::string getAvatar(const std::string& address) {
  std::optional<std::string> img = outside::getAvatar(address, Settings().AllowPrivateAvatarHosts);
  // Refused as the account's check refuses a stored image over the limit.
  if (!img) guardo::Raise(std::make_shared<ErrParseProp>("avatar size exceeded 64K"));
  return *std::move(img);
}

const std::string& DefaultAvatar() {
  static const std::string png = [] {
    for (const auto& [name, content] : usermgr_avatar)
      if (name == "default.png") return content;
    return std::string();
  }();
  return png;
}

const std::string& DefaultAvatarURL() {
  static const std::string url = encodeAvatar(DefaultAvatar());
  return url;
}

UserPtr detail::ReadAccountShared(sqlino::Tx& tx, uint64_t id) {
  return firstUser(sqlino::Query(tx, std::string("SELECT ") + kUserColumns + " FROM _um_users WHERE id=? LOCK IN SHARE MODE",
                                 id))
      .value_or(nullptr);
}

UserPtr LoadUser(uint64_t id) { return caches()->byId.Get(id).value_or(nullptr); }

bool detail::FitsChars(std::string_view text, size_t chars) {
  // No character takes more than four bytes: a longer text is too long without a look.
  return text.size() <= 4 * chars && base::utf8::RuneCount(text) <= chars;
}

bool detail::FitsIdentity(std::string_view text) { return FitsChars(text, kAccountChars); }

UserPtr LoadByAccount(const std::string& account) {
  // No identity holds a longer text: the database is not asked.
  if (!detail::FitsIdentity(account)) return nullptr;
  return caches()->byAccount.Get(account).value_or(nullptr);
}

void InvalidateUser(uint64_t id) {
  auto c = caches();
  c->byAccount.DeleteIf([id](const std::string&, const UserPtr& u) { return !u || u->ID == id; });
  c->byId.Del(id);
}

std::pair<Json, base::Error> SetUser(uint64_t op, const Props& props) { return detail::SetUserKeeping(op, props, 0); }

std::pair<Json, base::Error> detail::SetUserKeeping(uint64_t /*op*/, const Props& props, uint64_t keep) {
  Change c;
  if (base::Error err = acceptProps(props, c.m)) return {Json(), err};
  c.m["action"] = "user_mgr";
  c.m["result"] = "success";
  c.id = c.m.contains("id") ? c.m["id"].get<uint64_t>() : 0;
  base::Error err = guardo::Catch([&] { writeAccount(c, keep); });
  settle(c, keep, err);
  return {std::move(c.m), err};
}

base::Error DelUser(uint64_t /*op*/, uint64_t id) {
  base::Error err = guardo::Catch([&] {
    auto tx = DB().BeginTx();
    sqlino::Exec(*tx, "DELETE FROM _um_users WHERE id=?", id);
    // Its mobile number or address may then log in or register again.
    sqlino::Exec(*tx, "DELETE FROM _um_auth WHERE userid=?", id);
    // A deleted account's token must open nothing, "auth" and the upload check included, which
    // do not look at the account.
    detail::EndSessionRows(*tx, id);
    tx->Commit();
  });
  if (!err) detail::DropCachedSessions(id);
  InvalidateUser(id);
  return err;
}

std::pair<std::vector<std::string>, sqlino::Args> Query::Compile() const {
  std::vector<std::string> conds;
  sqlino::Args vals;
  const auto op = [](const std::string& v) { return v.find('%') == std::string::npos ? "=?" : " LIKE ?"; };
  if (!ID.empty()) {
    conds.push_back(std::string("id") + op(ID));
    vals.push_back(sqlino::Arg(ID));
  }
  if (!Keyword.empty()) {
    const std::string o = op(Keyword);
    conds.push_back("(login" + o + " OR name" + o + ")");
    vals.push_back(sqlino::Arg(Keyword));
    vals.push_back(sqlino::Arg(Keyword));
  }
  if (!Login.empty()) {
    conds.push_back(std::string("login") + op(Login));
    vals.push_back(sqlino::Arg(Login));
  }
  if (!Name.empty()) {
    conds.push_back(std::string("name") + op(Name));
    vals.push_back(sqlino::Arg(Name));
  }
  if (Status == 0 || Status == 1) conds.push_back(Status == 0 ? "status=0" : "status=1");
  if (uint64_t(Role) != 0) {
    conds.push_back("role&?<>0");
    vals.push_back(sqlino::Arg(uint64_t(Role)));
  }
  return {std::move(conds), std::move(vals)};
}

void detail::ResetUserCaches() {
  std::lock_guard lock(g_caches_mu);
  g_caches = std::make_shared<Caches>();
}

}  // namespace usermgr
