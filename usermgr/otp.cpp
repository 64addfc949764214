// The code cache, the send throttle and the checks of one-time codes.
#include "usermgr/otp.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "guardo/guardo.h"
#include "sqlino/sqlino.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace detail {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Codes, their marks and their counts.
constexpr auto kLife = std::chrono::seconds(300);
// The store frees an entry this long after its time: entries are read by the times they hold,
// so the expiry pass never removes one that is still in force.
constexpr auto kSlack = std::chrono::seconds(1);
// Checks of an account's codes within their lifetime, the right one included.
constexpr int64_t kMaxChecks = 5;
// Places a send may take: its mark, its code's latest send, its count.
constexpr size_t kPlacesPerSend = 3;
// Sends within 300 seconds, far above the accounts that ask for codes; only a flood fills it.
constexpr int kMaxSends = 65536;

std::atomic<int64_t> g_ahead_ns{0};
TimePoint now() { return std::chrono::system_clock::now() + std::chrono::nanoseconds(g_ahead_ns.load()); }

// "sms:" or "email:" followed by the code; the client's text can only ever name a code.
std::string codeKey(const std::string& channel, const std::string& code) { return channel + ":" + code; }
// The place of a code's latest send among the marks.
std::string latestKey(const std::string& channel, const std::string& code) { return "latest:" + codeKey(channel, code); }

// What a mark holds: the code it guards with the digest of the account text that code was
// stored for, the send's serial (the code's latest send while the code is its own), the key of
// the count its checks spend, the send that took it, and when it ends.
struct Mark {
  std::string code;
  std::string account;
  std::string count;
  int64_t serial = 0;  // 0: guards no code (on its way, or stored after its count was spent)
  int64_t owner = 0;
  // While its message is on the way it holds however long the delivery takes (a mail server
  // may stall each step for its time-out), so no second message goes out meanwhile.
  TimePoint until = TimePoint::max();
};

struct Count {
  int64_t checks = 0;
  TimePoint until;
  // The codes counted on it that no check has taken, by serial with their ends: the checks
  // start afresh only once none is left, so a right check of one code gives the others no
  // fresh guesses. One per key of the account's identities at most.
  std::vector<std::pair<int64_t, TimePoint>> live;

  void Prune(TimePoint at) {
    std::erase_if(live, [at](const auto& code) { return code.second <= at; });
  }
};

std::string digest(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

template <class T>
const T* as(const std::optional<std::any>& v) {
  return v ? std::any_cast<T>(&*v) : nullptr;
}

// A value in force until a time, freed by the store a little after it; one in force until
// further notice is kept until it is replaced or deleted.
void put(std::string_view key, std::any v, TimePoint until, TimePoint at) {
  const auto life = until == TimePoint::max() ? std::chrono::nanoseconds(0)
                                              : std::max<std::chrono::nanoseconds>(until - at, std::chrono::nanoseconds(1)) + kSlack;
  guardo::Assert(!SendMarks().Set(key, std::move(v), life), "usermgr: the store of marks refused a place it kept");
}

// The server gives weights of 16 bits, four hex digits each. A weight string of the collation
// is what the tables compare, but for the blanks at its end (the columns pad with blanks).
constexpr size_t kUnit = 4;
// What a phone number is written with besides its digits; each is left out of the phone key,
// whatever its weight (one that weighs nothing is gone from the fold already).
constexpr const char* kSeparators[] = {"+", "-", " ", "(", ")", "[", "]", ".", "/", "\u2010", "\u2011", "\u2012",
                                       "\u2013", "\u2014", "\u2015", "\u2212", "\u00AD", "\u180E"};
constexpr const char* kTel = "tel:";
// The references, weighed in one text with "x" between them (not at its end, so no padding
// rule drops a blank): the digits, each separator, "tel:".
const std::string& references() {
  static const std::string r = [] {
    std::string s = "0123456789";
    for (const char* sep : kSeparators) s += std::string("x") + sep;
    return s + "x" + kTel + "x";
  }();
  return r;
}

// The weights of the references as the server gives them.
struct PhoneWeights {
  std::string digits;                  // ten units, "0" to "9"
  std::vector<std::string> separators;  // each separator's units; none that weigh nothing
  std::string blank, tel;
};

PhoneWeights phoneWeights(const std::string& hex, const std::string& x) {
  guardo::Assert(hex.size() % kUnit == 0 && x.size() == kUnit,
                 "usermgr: the server's utf8mb4_unicode_520_ci weights are not 16-bit");
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < hex.size(); i += kUnit) {
    if (hex.compare(i, kUnit, x) == 0) {
      parts.emplace_back();
    } else {
      parts.back() += hex.substr(i, kUnit);
    }
  }
  const size_t n = std::size(kSeparators);
  guardo::Assert(parts.size() == n + 3 && parts[0].size() == 10 * kUnit && !parts[n + 1].empty(),
                 "usermgr: the server's utf8mb4_unicode_520_ci weighs a digit as more than one weight");
  PhoneWeights w;
  w.digits = parts[0];
  for (size_t i = 0; i < n; ++i) {
    if (std::string_view(kSeparators[i]) == " ") w.blank = parts[i + 1];
    if (!parts[i + 1].empty()) w.separators.push_back(parts[i + 1]);
  }
  guardo::Assert(w.blank.size() == kUnit, "usermgr: the server's utf8mb4_unicode_520_ci weighs a blank as more than one weight");
  w.tel = parts[n + 1];
  return w;
}

// The phone number that the weights spell: digits, with the separators and a leading "tel:"
// left out and a leading 86 or 0086 before eleven digits dropped; "" when any other weight is
// there.
std::string phoneDigits(std::string_view hex, const PhoneWeights& ref) {
  size_t i = hex.starts_with(ref.tel) ? ref.tel.size() : 0;
  std::string digits;
  while (i < hex.size()) {
    const std::string_view unit = hex.substr(i, kUnit);
    bool known = false;
    for (size_t d = 0; d < 10 && !known; ++d) {
      if (unit == std::string_view(ref.digits).substr(d * kUnit, kUnit)) {
        digits += char('0' + d);
        i += kUnit;
        known = true;
      }
    }
    for (size_t s = 0; s < ref.separators.size() && !known; ++s) {
      if (hex.substr(i).starts_with(ref.separators[s])) {
        i += ref.separators[s].size();
        known = true;
      }
    }
    if (!known) return "";
  }
  if (digits.size() == 13 && digits.starts_with("86")) return digits.substr(2);
  if (digits.size() == 15 && digits.starts_with("0086")) return digits.substr(4);
  return digits;
}

// The count a send's checks spend: the account's, when the text names one.
std::string countKey(const std::string& mark, const std::string& account) {
  if (UserPtr u = LoadByAccount(account)) return "account:" + std::to_string(u->ID);
  return "count:" + mark;
}

// Sends, stores and checks take turns over the marks, the counts and the latest sends, so each
// reads and changes them as one.
std::mutex g_turn;
// Places that the sends holding a mark may still take when they store their code. Under g_turn.
size_t g_places_owed = 0;
// The last serial handed out, to a send that took its mark or to a stored code. Under g_turn.
int64_t g_serial = 0;

// Whether the mark held at key is still the one the send owner took.
bool owns(std::string_view key, int64_t owner) {
  const auto held = SendMarks().Get(key);
  const Mark* m = as<Mark>(held);
  return m && m->owner == owner;
}

}  // namespace

std::string HandOffKey(const std::string& key) { return "openid:" + key; }

keepo::Cache& CodeCache() {
  static const std::unique_ptr<keepo::Cache> cache = [] {
    keepo::Option o;
    o.Clock = now;
    return keepo::New(&o);
  }();
  return *cache;
}

keepo::Cache& SendMarks() {
  static const std::unique_ptr<keepo::Cache> marks = [] {
    keepo::Option o;
    o.Capacity = int(kPlacesPerSend) * kMaxSends;
    o.Policy = keepo::EvictionPolicy::NoEviction;
    o.Clock = now;
    return keepo::New(&o);
  }();
  return *marks;
}

void SetClockAhead(std::chrono::nanoseconds ahead) { g_ahead_ns = ahead.count(); }

std::optional<std::string> AccountKey(const std::string& channel, std::string_view text) {
  text = base::TrimASCIISpace(text);
  if (text.empty() || !FitsIdentity(text) || !base::utf8::ValidString(text)) return std::nullopt;
  // The server's own weights, so the key merges exactly the texts the tables take as one; one
  // round trip, on requests that look an account up or deliver a message anyway.
  std::optional<std::string> folded;
  std::string refs, x;
  sqlino::Scan(sqlino::Row(sqlino::Query(
                   DB(),
                   "SELECT HEX(WEIGHT_STRING(CONVERT(? USING utf8mb4) COLLATE utf8mb4_unicode_520_ci)),"
                   "HEX(WEIGHT_STRING(CONVERT(? USING utf8mb4) COLLATE utf8mb4_unicode_520_ci)),"
                   "HEX(WEIGHT_STRING(CONVERT('x' USING utf8mb4) COLLATE utf8mb4_unicode_520_ci))",
                   std::string(text), references())),
               folded, refs, x);
  // A server that cannot weigh the text (one past its packet size) weighs nothing.
  if (!folded) return std::nullopt;
  const PhoneWeights ref = phoneWeights(refs, x);
  std::string_view w = *folded;
  guardo::Assert(w.size() % kUnit == 0, "usermgr: the server's utf8mb4_unicode_520_ci weights are not 16-bit");
  while (w.ends_with(ref.blank)) w.remove_suffix(kUnit);
  if (w.empty()) return std::nullopt;
  if (channel == "sms") {
    const std::string digits = phoneDigits(w, ref);
    // No number is that long; what is kept for one does not grow with it.
    if (digits.size() > 20) return channel + ":n:" + base::HexEncode(digest(digits));
    if (!digits.empty()) return channel + ":n:" + digits;
  }
  // A digest: what is kept for a text does not grow with how much its characters weigh.
  return channel + ":w:" + base::HexEncode(digest(w));
}

SendMark::SendMark(std::string channel, std::string account)
    : channel_(std::move(channel)), account_(std::move(account)), key_(AccountKey(channel_, account_)) {
  if (!key_) return;
  count_ = countKey(*key_, account_);
  auto& marks = SendMarks();
  std::lock_guard turn(g_turn);
  const TimePoint at = now();
  // No send while the account's checks are spent: its code could never pass.
  const auto count = marks.Get(count_);
  if (const Count* c = as<Count>(count); c && c->until > at && c->checks >= kMaxChecks) return;
  // Room for every place this send may take, besides those the sends on their way may take, so
  // a delivered code is always stored.
  if (marks.Len() + g_places_owed + kPlacesPerSend > size_t(marks.option().Capacity)) return;
  // A mark in force throttles, whatever became of its code; one whose time is up is replaced.
  const auto held = marks.Get(*key_);
  if (const Mark* m = as<Mark>(held); m && m->until > at) return;
  owner_ = ++g_serial;
  Mark mine;
  mine.owner = owner_;
  put(*key_, std::move(mine), TimePoint::max(), at);
  taken_ = true;
  g_places_owed += kPlacesPerSend - 1;
}

SendMark::~SendMark() {
  if (!taken_ || stored_) return;
  std::lock_guard turn(g_turn);
  g_places_owed -= kPlacesPerSend - 1;
  if (owns(*key_, owner_)) SendMarks().Del(*key_);
}

void SendMark::Store(const std::string& code) {
  guardo::Assert(taken_ && !stored_, "usermgr: a code stored without its mark");
  auto& marks = SendMarks();
  std::lock_guard turn(g_turn);
  g_places_owed -= kPlacesPerSend - 1;
  stored_ = true;
  // A mark no longer this send's (only a cleared store drops one on its way) is left to its
  // holder, and the code to no check.
  if (!owns(*key_, owner_)) return;
  const TimePoint at = now();
  const TimePoint until = at + kLife;
  Mark m{code, digest(account_), count_, 0, owner_, until};
  // A count in force goes on to the end of this code too, so no code of the account sees more
  // than its five checks; one spent since the mark was taken stays as it was, and the mark
  // then guards nothing.
  const auto held = marks.Get(count_);
  const Count* c = as<Count>(held);
  if (c && c->until > at && c->checks >= kMaxChecks) {
    m.code.clear();
    m.account.clear();
    put(*key_, std::move(m), until, at);
    return;
  }
  Count next;
  if (c && c->until > at) {
    next = *c;
    next.Prune(at);
  }
  // The later of the ends, should the wall clock have stepped back since the count began.
  next.until = std::max(next.until, until);
  m.serial = ++g_serial;
  next.live.emplace_back(m.serial, until);
  const TimePoint ends = next.until;
  put(count_, std::move(next), ends, at);
  put(latestKey(channel_, code), m.serial, until, at);
  CodeCache().Set(codeKey(channel_, code), account_, kLife);
  put(*key_, std::move(m), until, at);
}

bool TakeCode(const std::string& channel, const std::string& account, const std::string& code) {
  const std::optional<std::string> key = AccountKey(channel, account);
  if (!key) return false;
  const std::string presented = digest(account);
  auto& marks = SendMarks();
  std::lock_guard turn(g_turn);
  const TimePoint at = now();
  // Only a mark that guards a code of the account, still the latest send of its digits, has
  // checks to spend.
  const auto held = marks.Get(*key);
  const Mark* m = as<Mark>(held);
  if (!m || m->serial == 0 || m->until <= at) return false;
  const auto latest = marks.Get(latestKey(channel, m->code));
  if (const int64_t* s = as<int64_t>(latest); !s || *s != m->serial) return false;
  const auto counted = marks.Get(m->count);
  const Count* c = as<Count>(counted);
  if (!c || c->until <= at) return false;
  // Every check is counted before the code is looked at, so of a burst only the first ones are
  // evaluated.
  Count next = *c;
  next.checks++;
  if (next.checks > kMaxChecks || code != m->code || presented != m->account) {
    put(m->count, std::move(next), c->until, at);
    return false;
  }
  // The holder has shown it; the checks start afresh once no other code of the account is
  // left. The count stays, for the account's other codes still held count on it.
  next = *c;
  std::erase_if(next.live, [&](const auto& held) { return held.first == m->serial || held.second <= at; });
  if (next.live.empty()) next.checks = 0;
  put(m->count, std::move(next), c->until, at);
  marks.Del(latestKey(channel, code));
  CodeCache().Del(codeKey(channel, code));
  marks.Del(*key);
  return true;
}

bool HoldsText(const user& u, const std::string& channel, const std::string& text) {
  const auto same = [&](const std::string& held) {
    return channel == "email" ? base::ASCIILower(held) == base::ASCIILower(text) : held == text;
  };
  if (same(u.Login)) return true;
  sqlino::Rows rows = sqlino::Query(DB(), "SELECT ident FROM _um_auth WHERE userid=? AND ident=?", u.ID, text);
  while (rows.Next()) {
    std::string ident;
    rows.Scan(ident);
    if (same(ident)) return true;
  }
  return false;
}

}  // namespace detail

detail::ProvenAccount detail::CheckCode(const restiva::arg::Args& a, const base::http::Request& r,
                                        const std::string& code_param) {
  ProvenAccount p{"sms", std::string(base::TrimASCIISpace(restiva::arg::Get<std::string>(a, "mobile"))), nullptr};
  if (p.account.empty()) {
    p.channel = "email";
    p.account = std::string(base::TrimASCIISpace(restiva::arg::Get<std::string>(a, "email")));
    if (p.account.empty()) {
      p.refusal = restiva::Refuse(400, "'mobile' or 'email' is required");
      return p;
    }
  }
  if (!TakeCode(p.channel, p.account, restiva::arg::Get<std::string>(a, code_param)))
    p.refusal = restiva::Refuse(403, RequestLocalizer(r)("um:invalid_code"));
  return p;
}

}  // namespace usermgr
