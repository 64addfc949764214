#pragma once
// The code cache and the checks of one-time codes that every code consumer shares.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "keepo/keepo.h"
#include "restiva/arg/arg.h"
#include "restiva/reply.h"
#include "usermgr/usermgr.h"

namespace usermgr::detail {

// The subsystem's code cache: "sms:"/"email:" + code -> the account it was sent to, and
// HandOffKey(hex) -> a WeChat openid; codes live 300 seconds. It holds nothing else, so only
// codes and hand-offs compete for its places.
keepo::Cache& CodeCache();
std::string HandOffKey(const std::string& key);

// The send marks, the check counts and the codes' latest sends, apart from the code cache. A
// mark (AccountKey -> what its code needs to be checked: the code, a digest of the text it was
// sent to, its count) throttles sends to the account's spellings for the 300 seconds of its
// code, whatever the code cache evicts; a check finds the code through it. A count is the
// checks of the account's codes: one per account across its identities and channels when the
// text sent to names an account, else one per AccountKey; it lives until the last code it
// counts ends. Each code's latest send is kept beside them, so a code that a later send of
// the same digits replaced no longer passes though the code cache has let both go. A bounded
// store that refuses new entries when full (a send takes at most three places: 65,536 sends
// within 300 seconds), so a flood of sends ends in refusals, never in lost codes.
keepo::Cache& SendMarks();

// Tests only: the code cache and the marks read the wall clock this far ahead, so lifetimes
// can be seen to end without waiting.
void SetClockAhead(std::chrono::nanoseconds ahead);

// The key of an account's mark on a channel ("sms" or "email"): the text trimmed as the check
// trims it and folded as the account tables compare texts (utf8mb4_unicode_520_ci: case,
// accents, width and ignorable characters go, and trailing blanks); for "sms" a text of
// digits and the separators people write in numbers ("+", "-", dashes, the minus sign, blanks,
// "(", ")", "[", "]", ".", "/", the soft hyphen, a leading "tel:" in any case, all compared by
// weight) is keyed by its digits (a digest of them past 20), with a leading 86 or 0086 before
// eleven digits dropped, so every spelling of one phone shares it. Nothing for a text that folds to nothing, is not
// UTF-8 or does not fit an identity: no account has it. Asks the database (a failure is
// raised) only for a text that fits.
std::optional<std::string> AccountKey(const std::string& channel, std::string_view text);

// The send throttle of an account on a channel, taken in one step when constructed: of
// concurrent sends to any spelling of the account one takes it, and holds it until it ends
// however long its delivery takes. Given back on destruction unless a code was stored, so a
// failed send can be retried at once. Raises as AccountKey.
class SendMark {
 public:
  SendMark(std::string channel, std::string account);
  ~SendMark();
  SendMark(const SendMark&) = delete;
  SendMark& operator=(const SendMark&) = delete;

  // False when the text names no account (AccountKey); then nothing is taken.
  bool named() const { return key_.has_value(); }
  // False also while the account's count is spent, and when the store of marks is full.
  bool taken() const { return taken_; }
  // After a delivery: stores the code for the account and keeps the mark for 300 seconds; the
  // account's count lives at least as long. A count spent since the mark was taken is not
  // renewed: the mark then throttles for its time but guards no code.
  void Store(const std::string& code);

 private:
  std::string channel_, account_;
  std::optional<std::string> key_;
  std::string count_;
  int64_t owner_ = 0;  // this send's serial, held in its mark
  bool taken_ = false;
  bool stored_ = false;
};

// Checks code for the account on a channel. On a match the code entry and the mark are taken
// (of two concurrent checks of one code only one succeeds); the account's count starts afresh
// once none of its codes is left, so a right check gives its other codes no fresh guesses.
// Every check of a text whose key holds a mark that guards a code counts against that
// mark's count, whatever code and spelling it names; after five, none passes until the count
// ends with its codes. A check against no mark, or one whose code is on its way or was
// replaced by a later send's, is not counted. The text must be the one the code was sent to,
// byte for byte.
bool TakeCode(const std::string& channel, const std::string& account, const std::string& code);

// Whether the account holds text itself as its login or one of its identities, byte for byte
// ("email" in any case of its ASCII letters, as people type addresses): what a code sent to
// text proves. LoadByAccount finds an account by the tables' fold, under which an address at a
// look-alike domain ("ä" for "a") finds another's. Raises on a database failure.
bool HoldsText(const user& u, const std::string& channel, const std::string& text);

// The check of the endpoints that a code proves: "mobile" (trimmed) with its "sms:" code or,
// without one, "email" (trimmed) with its "email:" code; the code is the parameter named
// code_param, taken unchanged. The account and its channel, or the refusal to send.
struct ProvenAccount {
  std::string channel;
  std::string account;
  restiva::ReplyPtr refusal;
};
ProvenAccount CheckCode(const restiva::arg::Args& a, const base::http::Request& r, const std::string& code_param);

}  // namespace usermgr::detail
