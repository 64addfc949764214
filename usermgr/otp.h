#pragma once
// The code cache and the checks of one-time codes that every code consumer shares.
#include <string>

#include "base/http/request.h"
#include "keepo/keepo.h"
#include "restiva/arg/arg.h"
#include "restiva/internal/reply.h"

namespace usermgr::detail {

// The subsystem's code cache: "sms:"/"email:" + code -> account, account -> send time
// (Unix milliseconds), "openid:" + hex -> openid. Entries of codes live 300 seconds.
keepo::Cache& CodeCache();

// Checks code for the account on a channel ("sms" or "email"). On a match the code entry is
// taken (of two concurrent checks of one code only one succeeds) and the send mark removed.
// A mismatch counts against the account; its fifth ends the account's code.
bool TakeCode(const std::string& channel, const std::string& account, const std::string& code);

// Stores a sent code with its send mark (and a fresh failure count).
void StoreCode(const std::string& channel, const std::string& account, const std::string& code);

// The check of the endpoints that a code proves: "mobile" (trimmed) with its "sms:" code or,
// without one, "email" (trimmed) with its "email:" code; the code is the parameter named
// code_param, taken unchanged. The account and its channel, or the refusal to send.
struct ProvenAccount {
  std::string channel;
  std::string account;
  restiva::internal::ReplyPtr refusal;
};
ProvenAccount CheckCode(const restiva::arg::Args& a, const base::http::Request& r, const std::string& code_param);

}  // namespace usermgr::detail
