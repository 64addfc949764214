#pragma once
// What the package's files share and callers must not use.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "restiva/arg/arg.h"
#include "restiva/handler/handler.h"
#include "restiva/param/param.h"
#include "restiva/tag/tag.h"
#include "sqlino/sqlino.h"
#include "basilo/lang.h"
#include "usermgr/outside/avatar_fetch.h"
#include "usermgr/outside/outside.h"
#include "usermgr/usermgr.h"

namespace usermgr::detail {

// The longest account text an identity can hold, in characters: the identities' column. A
// longer one names no account: nothing is asked, kept, counted or sent for it.
inline constexpr size_t kAccountChars = 256;
// Whether text is no longer than chars characters; decided without reading a long text through.
bool FitsChars(std::string_view text, size_t chars);
// Whether text (as the caller will look it up) is no longer than kAccountChars characters.
bool FitsIdentity(std::string_view text);

// Answers a password check that was not made: ErrChecksBusy with the server's 503 and
// "Retry-After", ErrCallerGone with nothing, as no one is there. False for any other outcome.
bool AnswerUnchecked(const base::Error& err, base::http::ResponseWriter& w);

// The pool Init was given, or null before Init.
std::shared_ptr<sqlino::DB> Pool();

// The tag of every endpoint method, and that of a method kept for older clients.
const std::vector<restiva::tag::Tag>& Tags();
const std::vector<restiva::tag::Tag>& ObsoleteTags();

// Current time in Unix milliseconds.
int64_t NowMillis();

// The request's Localizer.
basilo::Localizer RequestLocalizer(const base::http::Request& r);


// New, empty user caches.
void ResetUserCaches();

// The example data of a login reply in the manifest.
const Json& LoginReplyExample();
// The administrator's role list, as the manifest's examples of replies show it.
const Json& AdminRolesExample();
// The handler of a code login (method, route channel "sms" or "email", the account's parameter).
restiva::handler::HandlerPtr CodeLoginHandler(const char* method, const char* channel, const char* field,
                                              const char* field_help, const char* help,
                                              const std::vector<restiva::tag::Tag>& tags);

// Drops every cached session of the account (after its rows were ended) but the session keep.
void DropCachedSessions(uint64_t account_id, uint64_t keep = 0);
// Ends the account's live sessions in the table but the session keep, through op (a
// transaction or the pool).
void EndSessionRows(sqlino::Operator& op, uint64_t account_id, uint64_t keep = 0);
// Adds the index on _um_tokens(userid) to a table made before it was in the schema; the rows
// stay. Without it each issue's UPDATE scans and locks the whole table.
void IndexSessionsByAccount(sqlino::DB& db);
// A session for u's account as its row stands (see issueToken): the token, the session's end
// and the row as read, or the lapse and no session. A lapse drops the account from the user
// caches, and a refresh's ended session from the token cache.
struct Issued {
  std::string token;
  int64_t expire = 0;
  UserPtr account;
  Lapse lapse = Lapse::kNone;
};
Issued IssueFor(const user& u, const Standing& standing);
// The account's row read with a share lock held until tx ends, or null when there is none.
UserPtr ReadAccountShared(sqlino::Tx& tx, uint64_t id);
// CheckToken's refusal of a session that has ended.
inline constexpr const char* kTokenExpired = "token expired";
// The session a token names (its id), or 0 for a token that does not verify.
uint64_t SessionOf(std::string_view token);
// SetUser, where a change that ends the account's sessions keeps the session keep: the
// caller's own, when an account holder changes its own password.
std::pair<Json, base::Error> SetUserKeeping(uint64_t op, const Props& props, uint64_t keep);

using outside::kAvatarMax;

// The identity services as the options record names them.
outside::MobService MobSettings();
outside::WxService WxSettings();

// The host of the request's remote address when it is an IP address, else "".
std::string ClientAddr(const base::http::Request& r);
// Hands the records to the operation log with the caller as operator; a failure is logged.
void HandOver(const restiva::arg::Args& args, const base::http::Request& r, std::vector<Json> recs);
// The operation record of an administrator's action on target; memo is followed by the login.
Json OpRecord(const user& target, const std::string& memo);

}  // namespace usermgr::detail
