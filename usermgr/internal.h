#pragma once
// What the package's files share and callers must not use.
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/netip.h"
#include "restiva/arg/arg.h"
#include "restiva/tag/tag.h"
#include "sqlino/sqlino.h"
#include "usermgr/basilo/lang.h"
#include "usermgr/usermgr.h"

namespace usermgr::detail {

// crypt(3) of pass under the setting (a salt or a whole hash) on the hashing threads; the
// caller sleeps until it is done. Nothing when the setting is refused.
std::optional<std::string> Crypt(std::string_view pass, const std::string& setting);

// The pool Init was given, or null before Init.
std::shared_ptr<sqlino::DB> Pool();

// The tag of every endpoint method, and that of a method kept for older clients.
const std::vector<restiva::tag::Tag>& Tags();
const std::vector<restiva::tag::Tag>& ObsoleteTags();

// Current time in Unix milliseconds.
int64_t NowMillis();

// The request's Localizer.
basilo::Localizer RequestLocalizer(const base::http::Request& r);

// s without white space at both ends.
std::string Trim(std::string_view s);

// A reply whose message is already final text.
restiva::internal::ReplyPtr Answer(int code, const std::string& text);

// New, empty user caches.
void ResetUserCaches();

// The example data of a login reply in the manifest.
const Json& LoginReplyExample();

// Drops every cached session of the account (after its rows were ended) but the session keep.
void DropCachedSessions(uint64_t account_id, uint64_t keep = 0);
// Ends the account's live sessions in the table but the session keep, through op (a
// transaction or the pool).
void EndSessionRows(sqlino::Operator& op, uint64_t account_id, uint64_t keep = 0);
// Adds the index on _um_tokens(userid) to a table made before it was in the schema; the rows
// stay. Without it each issue's UPDATE scans and locks the whole table.
void IndexSessionsByAccount(sqlino::DB& db);
// The session a token names (its id), or 0 for a token that does not verify.
uint64_t SessionOf(std::string_view token);
// SetUser, where a change that ends the account's sessions keeps the session keep: the
// caller's own, when an account holder changes its own password.
std::pair<Json, base::Error> SetUserKeeping(uint64_t op, const Props& props, uint64_t keep);

// The largest avatar image: what the blob column holds.
constexpr size_t kAvatarMax = 65535;
// The refused range that holds ip, by its table name ("100.64.0.0/10 shared address space"),
// or "" for a globally reachable unicast address. An IPv4 address embedded in an IPv4-mapped,
// IPv4-compatible, NAT64 or 6to4 address is judged as that IPv4 address.
std::string RefusedRange(const base::IP& ip);
// The addresses of this host's interfaces (read anew at each call).
std::vector<base::IP> HostAddresses();
// Whether an avatar download may connect to ip: outside every refused range and none of own
// (nor an address embedding one of them), or among the nets that ExemptAvatarHosts names.
bool AvatarHostAllowed(const base::IP& ip, const std::vector<base::IP>& own);

// The host of the request's remote address when it is an IP address, else "".
std::string ClientAddr(const base::http::Request& r);
// Hands the records to the operation log with the caller as operator; a failure is logged.
void HandOver(const restiva::arg::Args& args, const base::http::Request& r, std::vector<Json> recs);
// The operation record of an administrator's action on target; memo is followed by the login.
Json OpRecord(const user& target, const std::string& memo);

}  // namespace usermgr::detail
