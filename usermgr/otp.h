#pragma once
// The code cache and the checks of one-time codes that every code consumer shares.
#include <string>

#include "keepo/keepo.h"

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

}  // namespace usermgr::detail
