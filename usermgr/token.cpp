// Sessions and access tokens: issue, check and end; the request guards.
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "base/json.h"
#include "base/snapshot.h"
#include "guardo/guardo.h"
#include "keepo/ttl.h"
#include "restiva/restiva.h"
#include "tallyx/tallyx.h"
#include "usermgr/internal.h"
#include "usermgr/otp.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kIdMask = kAccountIdBits;  // bits 0 to 39: session id or account id
constexpr int64_t kSessionMillis = 2592000LL * 1000;
constexpr auto kShortLife = 5s;  // fresh sessions and ids without a row

struct tokInfo {
  std::optional<Json> dat;
  std::string usr;
  uint64_t uid = 0;  // 0: no row for this session id
  int64_t exp = 0;
};

using TokenCache = keepo::TtlCache<uint64_t, tokInfo>;

std::optional<tokInfo> loadSession(uint64_t sid, TokenCache::Duration& lifetime) {
  std::optional<tokInfo> out;
  guardo::Catch([&] {
    auto db = detail::Pool();
    guardo::Assert(db != nullptr, "usermgr: Init has not run");
    sqlino::Records recs = sqlino::FetchRows(
        sqlino::Query(*db, "SELECT userid,name,valid,data FROM _um_tokens WHERE id=?", sqlino::Secret(sid)));
    tokInfo t;
    if (recs.empty()) {
      lifetime = kShortLife;
      out = t;
      return;
    }
    const sqlino::Record& rec = recs.front();
    const std::string data = rec.Str("data");
    if (!data.empty()) {
      Json j = Json::parse(data, nullptr, false);
      if (j.is_object()) t.dat = std::move(j);
    }
    t.usr = rec.Str("name");
    t.uid = rec.Uint("userid");
    t.exp = rec.Int("valid");
    out = std::move(t);
  });
  return out;
}

std::mutex g_tokens_mu;
std::shared_ptr<TokenCache> g_tokens;

std::shared_ptr<TokenCache> tokens() {
  std::lock_guard lock(g_tokens_mu);
  if (!g_tokens)
    g_tokens = std::make_shared<TokenCache>(
        TokenCache::Options{.lifetime = 1h, .capacity = 256, .loader = loadSession, .expiry_every = 1min});
  return g_tokens;
}

// Session ids are secrets of a kind: a guessed id names another account's session row. They
// are bound as secrets wherever a statement holds one, so a failed statement's log lines show
// a mask.
uint64_t newSessionId() {
  unsigned char b[5];
  guardo::Assert(RAND_bytes(b, sizeof b) == 1, "session id: no random bytes");
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

int64_t detail::NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

basilo::Localizer detail::RequestLocalizer(const base::http::Request& r) { return basilo::L10N(r); }

restiva::param::ParamPtr TokenParam(const char* help) {
  return restiva::param::New<std::string>("t")->WithHelp(help)->IsRequired();
}

std::string TokenArg(const restiva::arg::Args& args) { return restiva::arg::Get<std::string>(args, "t"); }


void detail::EndSessionRows(sqlino::Operator& op, uint64_t account_id, uint64_t keep) {
  const int64_t now = NowMillis();
  sqlino::Exec(op, "UPDATE _um_tokens SET valid=? WHERE userid=? AND id<>? AND valid>?", now, account_id,
               sqlino::Secret(keep), now);
}

void detail::DropCachedSessions(uint64_t account_id, uint64_t keep) {
  tokens()->DeleteIf(
      [account_id, keep](const uint64_t& sid, const tokInfo& t) { return t.uid == account_id && sid != keep; });
}

uint64_t detail::SessionOf(std::string_view token) {
  tallyx::Verified v = tallyx::Verify(token);
  return v.err ? 0 : (v.number & kIdMask);
}

size_t detail::TokenCacheLen() { return tokens()->Len(); }

void detail::ResetCaches() {
  {
    std::lock_guard lock(g_tokens_mu);
    g_tokens.reset();
  }
  ResetUserCaches();
  CodeCache().Clear();
  SendMarks().Clear();
  SetClockAhead({});
}

namespace {

constexpr int kIssueAttempts = 5;

base::Snapshot<std::function<void(uint64_t)>> g_issue_hold;
base::Snapshot<std::function<void(uint64_t)>> g_read_hold;

// A pause of a few milliseconds, longer after each lost race, drawn at random so that the
// transactions that collided do not meet again at once.
void pauseAfterConflict(int attempt) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  std::uniform_int_distribution<int> ms(2, 10 * attempt);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(gen)));
}

// What keeps the account's row, locked in tx, from carrying the login.
Lapse lapseOf(sqlino::Tx& tx, const UserPtr& a, const Standing& s, int64_t now) {
  if (!a) return Lapse::kGone;
  if (a->Status != 0) return Lapse::kDisabled;
  if (!s.password.empty() && a->Password != s.password) return Lapse::kSecret;
  if (uint64_t(s.role) != 0 && (uint64_t(a->Role) & uint64_t(s.role)) == 0) return Lapse::kSecret;
  if (s.session != 0) {
    int64_t valid = 0;
    // Locked as well: whatever ends it (an edit, a deletion, another login) waits for this issue,
    // and then ends the new session with it.
    if (!sqlino::Scan(sqlino::Row(sqlino::Query(
                          tx, "SELECT valid FROM _um_tokens WHERE id=? AND userid=? LOCK IN SHARE MODE",
                          sqlino::Secret(s.session), a->ID)),
                      valid) ||
        valid <= now)
      return Lapse::kSession;
  }
  return Lapse::kNone;
}

// One try: the new row and the end of the account's other sessions in one transaction. With a
// standing, the account's row is read first and share-locked to the commit: the edits and the
// deletion lock it too, so none of them slips between the read and the new session.
detail::Issued issueSession(const user& u, const Standing* standing) {
  const int64_t now = detail::NowMillis();
  const int64_t exp = now + kSessionMillis;
  auto tx = DB().BeginTx();
  detail::Issued out;
  if (standing) {
    out.account = detail::ReadAccountShared(*tx, u.ID);
    out.lapse = lapseOf(*tx, out.account, *standing, now);
    if (out.lapse != Lapse::kNone) return out;
    if (auto hold = g_read_hold.load(); hold && *hold) (*hold)(u.ID);
  }
  const user& a = standing ? *out.account : u;
  uint64_t sid = 0;
  for (;;) {
    sid = newSessionId();
    if (sid == 0) continue;  // 0 stands for "no session" where one is kept
    try {
      tx->Exec("INSERT INTO _um_tokens (id,userid,name,valid) VALUES (?,?,?,?)", {sqlino::Secret(sid), a.ID, a.Name, exp});
      break;
    } catch (const guardo::Panic& p) {
      if (!sqlino::IsDuplicate(p.error())) throw;
    }
  }
  detail::EndSessionRows(*tx, a.ID, sid);
  // Stored before the commit: an issue for the same account that ends this session commits
  // after this one and then drops its cached copy, which must be there to be dropped.
  tokens()->Set(sid, tokInfo{std::nullopt, a.Name, a.ID, exp}, kShortLife);
  try {
    tx->Commit();
  } catch (...) {
    tokens()->Del(sid);
    throw;
  }
  // The account's other sessions may sit in the cache: they end with their rows, at once. Only
  // after the commit, so no check reloads a row that is still live.
  detail::DropCachedSessions(a.ID, sid);
  const uint64_t number = (uint64_t(a.Role) & ~kIdMask) | sid;
  out.token = tallyx::New(number, tallyx::Time(std::chrono::milliseconds(exp)));
  out.expire = exp;
  return out;
}

detail::Issued issue(const user& u, const Standing* standing) {
  if (auto hold = g_issue_hold.load(); hold && *hold) (*hold)(u.ID);
  // Two issues for one account each hold their new row and wait for the other's in the UPDATE:
  // the server ends one of them as a deadlock. Within this process they take turns instead;
  // what still collides (another hub on the same database, a concurrent account change) is
  // run again.
  static std::array<std::mutex, 64> turns;
  for (int attempt = 1;; ++attempt) {
    try {
      std::lock_guard turn(turns[u.ID % turns.size()]);
      return issueSession(u, standing);
    } catch (const guardo::Panic& p) {
      if (attempt == kIssueAttempts || !sqlino::IsLockConflict(p.error())) throw;
    }
    pauseAfterConflict(attempt);
  }
}

}  // namespace

std::pair<std::string, int64_t> genToken(const user& u) {
  detail::Issued i = issue(u, nullptr);
  return {std::move(i.token), i.expire};
}

detail::Issued detail::IssueFor(const user& u, const Standing& standing) {
  Issued i = issue(u, &standing);
  if (i.lapse != Lapse::kNone) {
    // The login read a copy the row has left behind; the next one reads the row.
    InvalidateUser(u.ID);
    if (i.lapse == Lapse::kSession) tokens()->Del(standing.session);
  }
  return i;
}

void detail::HoldIssues(std::function<void(uint64_t)> hold) {
  g_issue_hold.store(hold ? std::make_shared<std::function<void(uint64_t)>>(std::move(hold)) : nullptr);
}

void detail::HoldIssuedReads(std::function<void(uint64_t)> hold) {
  g_read_hold.store(hold ? std::make_shared<std::function<void(uint64_t)>>(std::move(hold)) : nullptr);
}

void detail::IndexSessionsByAccount(sqlino::DB& db) {
  const bool indexed = sqlino::Scan(sqlino::Row(sqlino::Query(
      db,
      "SELECT 1 FROM information_schema.statistics WHERE table_schema=DATABASE() AND table_name='_um_tokens' "
      "AND column_name='userid' AND seq_in_index=1 LIMIT 1")));
  if (indexed) return;
  // CREATE INDEX needs the INDEX privilege only, where ALTER TABLE needs ALTER.
  try {
    db.Exec("CREATE INDEX userid ON _um_tokens (userid)");
  } catch (const guardo::Panic& p) {
    switch (sqlino::ErrorNumber(p.error())) {
      case 1061:  // a hub starting beside this one added it first
        return;
      case 1142: {  // the command refused on the table: the hub works on, only slower
        // For the operator at start, as the configuration's warnings are.
        const std::string warning =
            "WARNING: usermgr: the database user lacks the INDEX privilege on _um_tokens; without the index on "
            "userid every login scans the session table (" + p.error()->Error() + ")";
        std::fprintf(stderr, "%s\n", warning.c_str());
        std::fflush(stderr);
        guardo::Log("%s", warning);
        return;
      }
      default:
        throw;
    }
  }
}

std::pair<std::string, int64_t> IssueToken(uint64_t uid, Role role) {
  user u;
  u.ID = uid;
  u.Role = role;
  return genToken(u);
}

TokenInfo CheckToken(std::string_view token) {
  TokenInfo out;
  tallyx::Verified v = tallyx::Verify(token);
  if (v.err) {
    out.err = v.err;
    return out;
  }
  std::optional<tokInfo> t = tokens()->Get(v.number & kIdMask);
  if (!t) {
    out.err = base::NewError("failed to get session");
  } else if (t->uid == 0) {
    out.err = base::NewError("session not found");
  } else if (detail::NowMillis() < t->exp) {
    out.uid = (v.number & ~kIdMask) | t->uid;
    out.name = t->usr;
    out.expire = t->exp;
    out.data = t->dat;
  } else {
    out.err = base::NewError(detail::kTokenExpired);
  }
  return out;
}

void EndSessions(uint64_t account_id) {
  detail::EndSessionRows(DB(), account_id);
  detail::DropCachedSessions(account_id);
  InvalidateUser(account_id);
}

void EndSession(std::string_view token) {
  guardo::Catch([&] {
    tallyx::Verified v = tallyx::Verify(token);
    if (v.err) return;
    const uint64_t sid = v.number & kIdMask;
    const int64_t now = detail::NowMillis();
    sqlino::Exec(DB(), "UPDATE _um_tokens SET valid=? WHERE id=? AND valid>?", now, sqlino::Secret(sid), now);
    tokens()->Del(sid);
    uint64_t uid = 0;
    if (sqlino::Scan(sqlino::Row(sqlino::Query(DB(), "SELECT userid FROM _um_tokens WHERE id=?", sqlino::Secret(sid))), uid))
      InvalidateUser(uid);
  });
}

restiva::Result ValidateToken(restiva::arg::Args& args, base::http::ResponseWriter&, base::http::Request& r) {
  TokenInfo ti = CheckToken(TokenArg(args));
  if (ti.err) return restiva::Refuse(401, ti.err->Error());
  const uint64_t id = AccountOf(ti.uid);
  UserPtr u = LoadUser(id);
  // The request's language is looked up only for a refusal: the passing path is every
  // guarded request's.
  if (!u) return restiva::Refuse(403, detail::RequestLocalizer(r)("um:no_such_user", id));
  if (u->Status != 0) return restiva::Refuse(403, detail::RequestLocalizer(r)("um:user_disabled", u->Login));
  args.WithContext("_user", u);
  args.WithContext("_uid", ti.uid);
  if (ti.data) args.WithContext("_data", *ti.data);
  if (restiva::TraceContext* tc = restiva::GetTraceContext(r)) {
    tc->Attr("$user_login", u->Login);
    tc->Attr("user_role", u->Role.Caption());
  }
  return args;
}

restiva::Action RoleIs(std::vector<Role> masks) {
  return [masks = std::move(masks)](restiva::arg::Args& args, base::http::ResponseWriter&,
                                    base::http::Request& r) -> restiva::Result {
    const Role uid(GetContextualUid(args));
    if (uint64_t(uid) == 0) return restiva::Refuse(401, detail::RequestLocalizer(r)("um:unknown_user"));
    for (Role m : masks) {
      if (uid.Is(m)) continue;
      const basilo::Localizer ll = detail::RequestLocalizer(r);
      std::string names;
      for (const auto& ri : m.Values(ll)) {
        if (!names.empty()) names += ", ";
        names += ri.Name;  // Values has translated it
      }
      return restiva::Refuse(403, ll("um:role_must_be", names));
    }
    return args;
  };
}

uint64_t GetContextualUid(const restiva::arg::Args& args) { return restiva::arg::GetContext<uint64_t>(args, "_uid"); }

UserPtr GetContextualUser(const restiva::arg::Args& args) { return restiva::arg::GetContext<UserPtr>(args, "_user"); }

}  // namespace usermgr
