// The code cache, the send throttle and the checks of one-time codes.
#include "usermgr/otp.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/ascii.h"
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
// Checks of an account's codes on one channel within their lifetime, the right one included.
constexpr int64_t kMaxChecks = 5;
// Far above the accounts that ask for codes within 300 seconds; only a flood fills it.
constexpr int kMarksCapacity = 65536;

// "sms:" or "email:" followed by the code; the client's text can only ever name a code.
std::string codeKey(const std::string& channel, const std::string& code) { return channel + ":" + code; }

// The server gives weights of 16 bits, four hex digits each. A weight string of the collation
// is what the tables compare, but for the blanks at its end (the columns pad with blanks).
constexpr size_t kUnit = 4;
// The weights of these, in this order, tell digits, "+", "-" and blanks; "x" ends it so that no
// server's padding rule can drop the blank.
constexpr const char* kMarks = "0123456789+- x";
constexpr size_t kPlus = 10, kMinus = 11, kBlank = 12;

std::vector<std::string_view> units(std::string_view hex) {
  guardo::Assert(hex.size() % kUnit == 0, "usermgr: the server's utf8mb4_unicode_520_ci weights are not 16-bit");
  std::vector<std::string_view> out;
  for (size_t i = 0; i < hex.size(); i += kUnit) out.push_back(hex.substr(i, kUnit));
  return out;
}

// The phone number that the weights spell: digits, with "+", "-" and blanks left out and a
// leading 86 or 0086 before eleven digits dropped; "" when any other weight is there.
std::string phoneDigits(const std::vector<std::string_view>& w, const std::vector<std::string_view>& ref) {
  std::string digits;
  for (std::string_view u : w) {
    auto at = std::find(ref.begin(), ref.begin() + kBlank + 1, u);
    if (at == ref.begin() + kBlank + 1) return "";
    const size_t i = at - ref.begin();
    if (i < kPlus) digits += char('0' + i);
  }
  if (digits.size() == 13 && digits.starts_with("86")) return digits.substr(2);
  if (digits.size() == 15 && digits.starts_with("0086")) return digits.substr(4);
  return digits;
}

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
  if (text.empty() || !base::utf8::ValidString(text)) return std::nullopt;
  // The server's own weights, so the key merges exactly the texts the tables take as one; one
  // round trip, on requests that look an account up or deliver a message anyway.
  std::string folded, marks;
  sqlino::Scan(sqlino::Row(sqlino::Query(
                   DB(),
                   "SELECT HEX(WEIGHT_STRING(CONVERT(? USING utf8mb4) COLLATE utf8mb4_unicode_520_ci)),"
                   "HEX(WEIGHT_STRING(CONVERT(? USING utf8mb4) COLLATE utf8mb4_unicode_520_ci))",
                   std::string(text), kMarks)),
               folded, marks);
  const std::vector<std::string_view> ref = units(marks);
  guardo::Assert(ref.size() == std::string_view(kMarks).size(),
                 "usermgr: the server's utf8mb4_unicode_520_ci weighs a digit as more than one weight");
  std::vector<std::string_view> w = units(folded);
  while (!w.empty() && w.back() == ref[kBlank]) w.pop_back();
  if (w.empty()) return std::nullopt;
  if (channel == "sms") {
    const std::string digits = phoneDigits(w, ref);
    if (!digits.empty()) return channel + ":n:" + digits;
  }
  return channel + ":w:" + folded.substr(0, w.size() * kUnit);
}

SendMark::SendMark(std::string channel, std::string account)
    : channel_(std::move(channel)), account_(std::move(account)), key_(AccountKey(channel_, account_)) {
  if (key_) taken_ = SendMarks().SetIfAbsent(*key_, int64_t(0), kMarkLife);
}

SendMark::~SendMark() {
  if (taken_ && !stored_) SendMarks().Del(*key_);
}

void SendMark::Store(const std::string& code) {
  guardo::Assert(taken_, "usermgr: a code stored without its mark");
  // The code goes first and the mark's time restarts after it, so the mark outlives the code;
  // the checks counted while the message was on its way stay counted.
  CodeCache().Set(codeKey(channel_, code), account_, kCodeLife);
  SendMarks().Touch(*key_, kMarkLife);
  stored_ = true;
}

bool TakeCode(const std::string& channel, const std::string& account, const std::string& code) {
  const std::optional<std::string> mark = AccountKey(channel, account);
  if (!mark) return false;
  // Every check is counted before the code is looked at, so of a burst only the first ones are
  // evaluated. No mark means no code of this account is held.
  const std::optional<int64_t> n = SendMarks().Increment(*mark, 1);
  if (!n || *n > kMaxChecks) return false;
  auto& c = CodeCache();
  const std::string key = codeKey(channel, code);
  auto v = c.Get(key);
  const std::string* held = v ? std::any_cast<std::string>(&*v) : nullptr;
  // Del succeeds for one caller only: the one that takes the code.
  if (held && *held == account && c.Del(key)) {
    SendMarks().Del(*mark);
    return true;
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
