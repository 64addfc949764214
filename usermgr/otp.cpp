// The code cache, the send throttle and the checks of one-time codes.
#include "usermgr/otp.h"

#include <openssl/sha.h>

#include <chrono>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/snapshot.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "guardo/guardo.h"
#include "sqlino/sqlino.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace detail {
namespace {

constexpr auto kCodeLife = std::chrono::seconds(300);
// A mark outlives its code by two expiry passes, so a code whose time is up but whose entry is
// still held never meets the count of a later send.
constexpr auto kMarkLife = kCodeLife + std::chrono::seconds(1);
// Checks of an account's codes within their lifetime, the right one included.
constexpr int64_t kMaxChecks = 5;
// Far above the accounts that ask for codes within 300 seconds (a send keeps a mark and at
// most one count); only a flood fills it.
constexpr int kMarksCapacity = 131072;

// "sms:" or "email:" followed by the code; the client's text can only ever name a code.
std::string codeKey(const std::string& channel, const std::string& code) { return channel + ":" + code; }

// What a mark holds: the code it guards (empty while its message is on the way), a digest of
// the account text that code was stored for, and the key of the count its checks spend.
struct Mark {
  std::string code;
  std::string account;
  std::string count;
};

std::string digest(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Whether the mark still holds back sends: its message is on the way, or its code is held for
// its account. A code the cache evicted or a later send replaced leaves the mark dead.
bool throttles(const Mark& m, const std::string& channel) {
  if (m.code.empty()) return true;
  auto v = CodeCache().Get(codeKey(channel, m.code));
  const std::string* held = v ? std::any_cast<std::string>(&*v) : nullptr;
  return held && digest(*held) == m.account;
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

// Taking a mark over from a dead one is a read and a replacement, and so is a check's removal
// of the mark of the code it took; sends and those removals take turns for it.
std::mutex& takeTurns() {
  static std::mutex mu;
  return mu;
}

// The sends that hold a mark and have not yet started or joined their count, each of which may
// still need a place for it. Under takeTurns().
size_t g_counts_owed = 0;

base::Snapshot<std::function<void()>> g_taken_hold;

}  // namespace

std::string HandOffKey(const std::string& key) { return "openid:" + key; }

keepo::Cache& CodeCache() {
  static const std::unique_ptr<keepo::Cache> cache = keepo::New();
  return *cache;
}

keepo::Cache& SendMarks() {
  static const std::unique_ptr<keepo::Cache> marks = [] {
    keepo::Option o;
    o.Capacity = kMarksCapacity;
    o.Policy = keepo::EvictionPolicy::NoEviction;
    return keepo::New(&o);
  }();
  return *marks;
}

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
    if (!digits.empty()) return channel + ":n:" + digits;
  }
  // A digest: what is kept for a text does not grow with how much its characters weigh.
  return channel + ":w:" + base::HexEncode(digest(w));
}

SendMark::SendMark(std::string channel, std::string account)
    : channel_(std::move(channel)), account_(std::move(account)), key_(AccountKey(channel_, account_)) {
  if (!key_) return;
  auto& marks = SendMarks();
  std::lock_guard turn(takeTurns());
  // Room for the mark and the count it may start, besides the counts that the sends still on
  // their way may start, so a delivered code is never left uncounted.
  if (marks.Len() + g_counts_owed + 2 > size_t(marks.option().Capacity)) return;
  if (!marks.SetIfAbsent(*key_, Mark{}, kMarkLife)) {
    auto held = marks.Get(*key_);
    const Mark* m = held ? std::any_cast<Mark>(&*held) : nullptr;
    if (m && throttles(*m, channel_)) return;
    // Marks are placed on free keys and dead ones replaced or removed only in turn, so this
    // replaces the mark just read (or takes its place, when it has expired since).
    if (marks.Set(*key_, Mark{}, kMarkLife)) return;
  }
  taken_ = true;
  owes_count_ = true;
  ++g_counts_owed;
}

SendMark::~SendMark() {
  if (taken_ && !stored_) SendMarks().Del(*key_);
  counted();
}

void SendMark::counted() {
  if (!owes_count_) return;
  std::lock_guard turn(takeTurns());
  --g_counts_owed;
  owes_count_ = false;
}

void SendMark::Store(const std::string& code) {
  guardo::Assert(taken_, "usermgr: a code stored without its mark");
  auto& marks = SendMarks();
  const std::string count = countKey(*key_, account_);
  // A count that runs goes on: a send to another identity of the account restarts nothing. Of
  // two sends that start it at once, the one that did not goes on with the other's.
  const bool running = marks.Touch(count, kMarkLife) || marks.SetIfAbsent(count, int64_t(0), kMarkLife) ||
                       marks.Touch(count, kMarkLife);
  counted();
  if (!running) return;
  // The code goes first and the mark after it, so the mark outlives the code.
  CodeCache().Set(codeKey(channel_, code), account_, kCodeLife);
  marks.Set(*key_, Mark{code, digest(account_), count}, kMarkLife);
  stored_ = true;
}

bool TakeCode(const std::string& channel, const std::string& account, const std::string& code) {
  const std::optional<std::string> key = AccountKey(channel, account);
  if (!key) return false;
  auto& marks = SendMarks();
  // No mark, or one whose message is still on the way: no code of this account is held.
  auto held = marks.Get(*key);
  const Mark* m = held ? std::any_cast<Mark>(&*held) : nullptr;
  if (!m || m->code.empty()) return false;
  // Every check is counted before the code is looked at, so of a burst only the first ones are
  // evaluated.
  const std::optional<int64_t> n = marks.Increment(m->count, 1);
  if (!n || *n > kMaxChecks) return false;
  auto& c = CodeCache();
  const std::string ck = codeKey(channel, code);
  auto v = c.Get(ck);
  const std::string* got = v ? std::any_cast<std::string>(&*v) : nullptr;
  // Del succeeds for one caller only: the one that takes the code.
  if (got && *got == account && c.Del(ck)) {
    if (auto hold = g_taken_hold.load(); hold && *hold) (*hold)();
    {
      // Without its code the mark holds nothing back, and a send may have taken it over since:
      // that send's mark, on its way or guarding its own code, stays.
      std::lock_guard turn(takeTurns());
      auto now = marks.Get(*key);
      const Mark* n = now ? std::any_cast<Mark>(&*now) : nullptr;
      if (n && !throttles(*n, channel)) marks.Del(*key);
    }
    // The holder has shown it: the account's checks start afresh. The count stays, for the
    // account's other codes still held count on it.
    marks.Set(m->count, int64_t(0), kMarkLife);
    return true;
  }
  return false;
}

void HoldTakenCodes(std::function<void()> hold) {
  g_taken_hold.store(hold ? std::make_shared<std::function<void()>>(std::move(hold)) : nullptr);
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
