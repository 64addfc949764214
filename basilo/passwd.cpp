/*
 * Checks a password against three rules in turn, length, character range and variety of character
 * classes, each failing with one shared error object, and makes random passwords by drawing
 * letters and digits until a draw passes that same check.
 */
#include "basilo/passwd.h"

#include <openssl/rand.h>

#include <memory>

#include "base/utf8.h"
#include "guardo/guardo.h"

namespace basilo {
namespace {

// Only letters and digits, so a generated password always meets the character rule and only the
// variety rule can reject it.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

std::string ErrPasswordFormat::Error() const {
  switch (value_) {
    case 1:
      return "basilo:err_passwd_length";
    case 2:
      return "basilo:err_passwd_charset";
    case 3:
      return "basilo:err_passwd_strength";
    default:
      return "";
  }
}

// One shared object per rule, so callers can compare a returned error with these by pointer.
const base::Error ErrPasswdLength = std::make_shared<ErrPasswordFormat>(1);
const base::Error ErrPasswdCharset = std::make_shared<ErrPasswordFormat>(2);
const base::Error ErrPasswdStrength = std::make_shared<ErrPasswordFormat>(3);

base::Error CheckPassword(std::string_view pass) {
  // Length is counted in bytes and checked before any character, so a multi-byte character counts
  // as more than one.
  if (pass.size() < 6 || pass.size() > 16) return ErrPasswdLength;
  bool upper = false, lower = false, digit = false, other = false;
  while (!pass.empty()) {
    const auto d = base::utf8::DecodeRune(pass);
    pass.remove_prefix(d.size);
    const char32_t r = d.rune;  // an invalid byte is U+FFFD and fails below
    if (r < 0x20 || r > 0x7E) return ErrPasswdCharset;
    if (r >= 'A' && r <= 'Z') {
      upper = true;
    } else if (r >= 'a' && r <= 'z') {
      lower = true;
    } else if (r >= '0' && r <= '9') {
      digit = true;
    } else {
      other = true;
    }
  }
  // The flags are summed as 0 or 1: "abcde1" has lower and digit, 2, and passes.
  if (upper + lower + digit + other < 2) return ErrPasswdStrength;
  return nullptr;
}

std::string GeneratePassword(int n) {
  const int len = n < 6 ? 6 : n > 16 ? 16 : n;
  unsigned char buf[16];
  // A draw of a single class, such as all digits, fails the check and is drawn again; buf holds 16
  // bytes, the largest len.
  for (;;) {
    if (RAND_bytes(buf, len) != 1) guardo::Raise("GeneratePassword: the secure random source failed");
    std::string pass;
    pass.reserve(len);
    for (int i = 0; i < len; ++i) pass += kAlphabet[buf[i] % kAlphabet.size()];
    if (!CheckPassword(pass)) return pass;
  }
}

}  // namespace basilo
