#pragma once
// Number and quoting conversions with the platform's syntax, results and error texts:
// `strconv.ParseInt: parsing "abc": invalid syntax`. On a range failure the clamped
// value is returned together with the error, as the platform does.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A value with the error of its conversion; `auto [v, err] = ParseInt(...)`.
template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return !err; }
};

// The causes a NumError wraps; compare with `NumError::err()`.
const Error& ErrRange();   // "value out of range"
const Error& ErrSyntax();  // "invalid syntax"

class NumError : public ErrorValue {
 public:
  NumError(std::string func, std::string num, base::Error err)
      : func_(std::move(func)), num_(std::move(num)), err_(std::move(err)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "*strconv.NumError"; }
  const std::string& func() const { return func_; }
  const std::string& num() const { return num_; }
  const base::Error& err() const { return err_; }

 private:
  std::string func_;
  std::string num_;
  base::Error err_;
};

// The cause of a conversion error (ErrRange(), ErrSyntax(), ...); null when err is not a NumError.
Error NumErrorCause(const Error& err);

// base 0 takes the prefixes 0x 0o 0b (and a leading 0 as octal) and allows underscores
// between digits; bit_size 0 means 64.
Result<int64_t> ParseInt(std::string_view s, int base, int bit_size);
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size);
// ParseInt(s, 10, 0) reported as "Atoi".
Result<int64_t> Atoi(std::string_view s);
Result<bool> ParseBool(std::string_view s);
// Decimal and hexadecimal ("0x1.8p3") literals, "inf", "infinity", "nan"; bit_size 32 rounds
// to the nearest float32. Overflow gives ±Inf with ErrRange.
Result<double> ParseFloat(std::string_view s, int bit_size);

std::string FormatInt(int64_t i, int base);
std::string FormatUint(uint64_t u, int base);
std::string Itoa(int64_t i);
std::string FormatBool(bool b);
// fmt is one of 'b' 'e' 'E' 'f' 'g' 'G' 'x' 'X'; prec -1 gives the fewest digits that read
// back exactly. bit_size 32 formats the value as a float32.
std::string FormatFloat(double f, char fmt, int prec, int bit_size);

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);

// Double-quoted with Go escapes; non-printable runes and invalid bytes escaped.
std::string Quote(std::string_view s);
// As Quote, with every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
// Whether s can stand between backquotes unchanged.
bool CanBackquote(std::string_view s);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace base
