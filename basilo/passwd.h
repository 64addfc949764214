#pragma once
// The password rules, checked wherever a password is set, and random passwords that pass them.
#include <string>
#include <string_view>

#include "base/error.h"

namespace basilo {

// The rule a password failed; its text is the message tag that callers translate.
class ErrPasswordFormat : public base::ErrorValue {
 public:
  explicit ErrPasswordFormat(int value) : value_(value) {}
  // "basilo:err_passwd_length" (1), "basilo:err_passwd_charset" (2),
  // "basilo:err_passwd_strength" (3); "" for any other value.
  std::string Error() const override;
  std::string TypeName() const override { return "basilo.ErrPasswordFormat"; }
  int Value() const { return value_; }

 private:
  int value_;
};

// The errors CheckPassword returns, one per rule, for comparing against.
extern const base::Error ErrPasswdLength;
extern const base::Error ErrPasswdCharset;
extern const base::Error ErrPasswdStrength;

// None when pass has 6 to 16 bytes, only characters from 0x20 to 0x7E, and characters of at
// least two classes (upper-case, lower-case, digit, other); else the first rule it fails.
base::Error CheckPassword(std::string_view pass);

// A random password of n characters (brought into 6 to 16) of digits and letters that passes
// CheckPassword. Raises when the secure random source fails.
std::string GeneratePassword(int n);

}  // namespace basilo
