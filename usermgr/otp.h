#pragma once
// The code cache and the checks of one-time codes that every code consumer shares.
#include <string>

#include "base/http/request.h"
#include "keepo/keepo.h"
#include "restiva/arg/arg.h"
#include "restiva/reply.h"

namespace usermgr::detail {

// The subsystem's code cache. Keys: "sms:"/"email:" + code -> account (evictable); "mark:"
// + channel + ":" + account, the send mark -> send time (Unix milliseconds); "tries:" +
// channel + ":" + account -> the count of checks of the account's codes (int64);
// HandOffKey(hex) -> a WeChat openid. Marks and counts are kept from eviction: they must
// outlive the codes they guard. Entries of codes live 300 seconds.
keepo::Cache& CodeCache();
std::string HandOffKey(const std::string& key);

// The send throttle of an account (trimmed as the check trims it) on a channel ("sms" or
// "email"), taken in one step when
// constructed: of concurrent sends one takes it. Given back on destruction unless a code was
// stored, so a failed send can be retried at once.
class SendMark {
 public:
  SendMark(std::string channel, std::string account);
  ~SendMark();
  SendMark(const SendMark&) = delete;
  SendMark& operator=(const SendMark&) = delete;

  bool taken() const { return taken_; }
  // After a delivery: stores the code for the account and keeps the mark for 300 seconds.
  void Store(const std::string& code);

 private:
  std::string channel_, account_;
  bool taken_ = false;
  bool stored_ = false;
};

// Checks code for the account on a channel. On a match the code entry is taken (of two
// concurrent checks of one code only one succeeds) and the count and mark removed. Every check
// counts against the account and channel, whatever code it names; after five, none passes
// until the codes expire.
bool TakeCode(const std::string& channel, const std::string& account, const std::string& code);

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
