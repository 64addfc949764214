// The code cache, the send throttle and the checks of one-time codes.
#include "usermgr/otp.h"

#include <chrono>

#include "base/ascii.h"
#include "guardo/guardo.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace detail {
namespace {

constexpr auto kCodeLife = std::chrono::seconds(300);
// Checks of an account's codes on one channel within their lifetime, the right one included.
constexpr int64_t kMaxChecks = 5;

// Every key is a prefix of its kind followed by the client's text, and no prefix begins
// another ("sms:", "email:", "openid:", "mark:", "tries:"): a text a client sends can only
// ever name an entry of the kind it is looked up as.
std::string codeKey(const std::string& channel, const std::string& code) { return channel + ":" + code; }
std::string markKey(const std::string& channel, const std::string& account) {
  return "mark:" + channel + ":" + account;
}
std::string checksKey(const std::string& channel, const std::string& account) {
  return "tries:" + channel + ":" + account;
}

}  // namespace

std::string HandOffKey(const std::string& key) { return "openid:" + key; }

keepo::Cache& CodeCache() {
  static const std::unique_ptr<keepo::Cache> cache = keepo::New();
  return *cache;
}

SendMark::SendMark(std::string channel, std::string account)
    : channel_(std::move(channel)), account_(std::move(account)) {
  taken_ = CodeCache().SetIfAbsent(markKey(channel_, account_), int64_t(NowMillis()), kCodeLife,
                                   keepo::Retention::Kept);
}

SendMark::~SendMark() {
  if (taken_ && !stored_) CodeCache().Del(markKey(channel_, account_));
}

void SendMark::Store(const std::string& code) {
  auto& c = CodeCache();
  // Each entry is set after the one it outlives: code, count, mark. Whenever a code is held its
  // count is too, and once the mark is gone so are both, so a new send always starts a count.
  c.Set(codeKey(channel_, code), account_, kCodeLife);
  // A count still held is kept, not reset: it guards the codes sent before.
  c.SetIfAbsent(checksKey(channel_, account_), int64_t(0), kCodeLife, keepo::Retention::Kept);
  c.Set(markKey(channel_, account_), int64_t(NowMillis()), kCodeLife, keepo::Retention::Kept);
  stored_ = true;
}

bool TakeCode(const std::string& channel, const std::string& account, const std::string& code) {
  auto& c = CodeCache();
  // Every check is counted before the code is looked at, so of a burst only the first ones are
  // evaluated. No count means no code of this account is held.
  const std::string checks = checksKey(channel, account);
  const std::optional<int64_t> n = c.Increment(checks, 1);
  if (!n || *n > kMaxChecks) return false;
  const std::string key = codeKey(channel, code);
  auto v = c.Get(key);
  const std::string* held = v ? std::any_cast<std::string>(&*v) : nullptr;
  // Del succeeds for one caller only: the one that takes the code. The count goes before the
  // mark, so no new send can start while the old count is still held.
  if (held && *held == account && c.Del(key)) {
    c.Del(checks);
    c.Del(markKey(channel, account));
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
