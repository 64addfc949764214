/*
 * Parses and formats numbers and quotes strings in the platform's forms. ParseUint does the digit
 * work; ParseInt strips the sign, calls it and checks the signed range, and Atoi renames
 * ParseInt's failures. Each failure is a NumError holding a function name, the input and a cause;
 * the syntax and range causes are shared objects compared by identity. ParseFloat checks the
 * literal with ReadFloat before from_chars, and FormatFloat decodes the IEEE bits and lays out
 * to_chars digits.
 */
#include "base/strconv.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Sets bit 0x20, lowering ASCII capitals and leaving digits alone. The result lies in 'a'..'z'
// only for ASCII letters, which is all the callers test.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Both causes are the shared singletons, so NumErrorCause(err) == ErrRange() tells range failures
// apart by pointer.
Error SyntaxError(std::string_view fn, std::string_view s) {
  return std::make_shared<NumError>(std::string(fn), std::string(s), ErrSyntax());
}
Error RangeError(std::string_view fn, std::string_view s) {
  return std::make_shared<NumError>(std::string(fn), std::string(s), ErrRange());
}

// Underscores must separate digits (a base prefix counting as a digit).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Error WithText(std::string_view fn, std::string_view s, std::string text) {
  return std::make_shared<NumError>(std::string(fn), std::string(s), NewError(std::move(text)));
}

}  // namespace

const Error& ErrRange() {
  static const Error e = NewError("value out of range");
  return e;
}

const Error& ErrSyntax() {
  static const Error e = NewError("invalid syntax");
  return e;
}

std::string NumError::Error() const {
  return "strconv." + func_ + ": parsing " + Quote(num_) + ": " + (err_ ? err_->Error() : std::string());
}

Error NumErrorCause(const Error& err) {
  const auto* ne = dynamic_cast<const NumError*>(err.get());
  return ne ? ne->err() : nullptr;
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  constexpr std::string_view fn = "ParseUint";
  if (s.empty()) return {0, SyntaxError(fn, s)};
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  // With base 0 the prefix picks the base: "0b" 2, "0o" 8, "0x" 16, any other leading "0" octal,
  // so "017" is 15. "0x" alone is refused, because 'x' is not an octal digit.
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, WithText(fn, s0, "invalid base " + Itoa(base))};
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return {0, WithText(fn, s0, "invalid bit size " + Itoa(bit_size))};
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // For base 10 this is 1844674407370955162; any n at or above it would overflow when multiplied
  // by the base.
  const uint64_t cutoff = kMax / static_cast<uint64_t>(base) + 1;  // smallest n with n*base > kMax
  const uint64_t max_val = bit_size == 64 ? kMax : (uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    int d;
    // Underscores are skipped only with base 0; their placement is checked once, at the end,
    // against the whole text.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return {0, SyntaxError(fn, s0)};
    }
    if (d >= base) return {0, SyntaxError(fn, s0)};
    // A range failure returns max_val and stops there: with bit size 8, "300x" gives 255 and a
    // range error before 'x' is seen.
    if (n >= cutoff) return {max_val, RangeError(fn, s0)};
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // n1 < n catches wraparound on the addition; n1 > max_val catches the bit-size limit, which is
    // 255 for bit size 8.
    if (n1 < n || n1 > max_val) return {max_val, RangeError(fn, s0)};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, SyntaxError(fn, s0)};
  return {n, nullptr};
}

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  constexpr std::string_view fn = "ParseInt";
  if (s.empty()) return {0, SyntaxError(fn, s)};
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto [un, err] = ParseUint(s, base, bit_size);
  // Syntax, base and bit-size failures are rebuilt with ParseInt's name and the signed text. A
  // range failure falls through with un at its maximum, so the signed check below reports it.
  if (err && NumErrorCause(err) != ErrRange()) {
    const auto* ne = static_cast<const NumError*>(err.get());
    return {0, std::make_shared<NumError>(std::string(fn), std::string(s0), ne->err())};
  }
  if (bit_size == 0) bit_size = 64;
  // For bit size 8 the cutoff is 128, so "127" and "-128" fit, while "128" gives 127 with a range
  // error.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!neg && un >= cutoff) return {static_cast<int64_t>(cutoff - 1), RangeError(fn, s0)};
  if (neg && un > cutoff) return {static_cast<int64_t>(-cutoff), RangeError(fn, s0)};
  return {neg ? static_cast<int64_t>(-un) : static_cast<int64_t>(un), nullptr};
}

Result<int64_t> Atoi(std::string_view s) {
  auto r = ParseInt(s, 10, 0);
  if (r.err) {
    const auto* ne = static_cast<const NumError*>(r.err.get());
    // Keeps the input text and the cause but names Atoi. Base 10 means no prefixes or underscores
    // are accepted.
    r.err = std::make_shared<NumError>("Atoi", ne->num(), ne->err());
  }
  return r;
}

Result<bool> ParseBool(std::string_view s) {
  // Exact, case-sensitive matches only: "TRUE" is true, but "tRUE" is a syntax error.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return {true, nullptr};
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return {false, nullptr};
  }
  return {false, SyntaxError("ParseBool", s)};
}

namespace {

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = Lower(c);
    if (c != prefix[i]) return i;
  }
  return n;
}

// Checks the literal syntax the platform accepts and hands the number, without sign,
// underscores and hex prefix, to from_chars.
bool ReadFloat(std::string_view s, bool& neg, bool& hex, std::string& body) {
  size_t i = 0;
  neg = false;
  hex = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  char exp_char = 'e';
  // A hex prefix needs something after "0x", and it switches the exponent letter to 'p'.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the scan; the end-of-text check then refuses "1.2.3".
      if (saw_dot) break;
      saw_dot = true;
      body.push_back('.');
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
      body.push_back(c);
      continue;
    }
    break;
  }
  // At least one mantissa digit is needed, so ".", ".e5" and "0x.p1" are refused.
  if (!saw_digits) return false;
  // The exponent needs a digit after its optional sign. Underscores in it are kept out of body and
  // judged by UnderscoreOK on the whole text.
  if (i < s.size() && Lower(s[i]) == exp_char) {
    body.push_back(exp_char);
    ++i;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') body.push_back(s[i++]);
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      body.push_back(s[i]);
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  return true;
}

// Whether a number that from_chars could not represent is too large (else too small).
bool Overflows(std::string_view body, bool hex) {
  // from_chars reports both overflow and underflow as out of range, so this adds the leading
  // digit's position to the exponent. "1e400" gives 1 + 400 > 0, overflow; "0.001e-400" gives -2 -
  // 400, underflow. In hex, each digit counts as four bits against the binary 'p' exponent.
  const char exp_char = hex ? 'p' : 'e';
  const size_t e = body.find(exp_char);
  std::string_view mant = body.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = body.substr(e + 1);
    bool eneg = false;
    if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
      eneg = es[0] == '-';
      es.remove_prefix(1);
    }
    // Exponent digits are clamped at 10^9, so a long exponent cannot overflow exp.
    for (const char c : es) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
    if (eneg) exp = -exp;
  }
  // Position of the first non-zero digit relative to the point, in digits of the radix.
  const size_t dot = mant.find('.');
  const long long int_len = static_cast<long long>(dot == std::string_view::npos ? mant.size() : dot);
  long long pos = 0;
  long long idx = 0;
  bool found = false;
  for (const char c : mant) {
    if (c == '.') continue;
    if (c != '0') {
      pos = int_len - idx;
      found = true;
      break;
    }
    ++idx;
  }
  if (!found) return false;
  return (hex ? pos * 4 : pos) + exp > 0;
}

// Parses body as F (float for bit size 32) and widens the result to double. The sign is applied
// afterwards, since body has none. Overflow gives a signed infinity with a range error; underflow
// gives a signed zero with no error.
template <class F>
Result<double> ParseAs(std::string_view s, bool neg, bool hex, const std::string& body) {
  F v{};
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, fmt);
  if (ec == std::errc::result_out_of_range) {
    if (Overflows(body, hex)) {
      const double inf = std::numeric_limits<double>::infinity();
      return {neg ? -inf : inf, RangeError("ParseFloat", s)};
    }
    return {neg ? -0.0 : 0.0, nullptr};
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return {0, SyntaxError("ParseFloat", s)};
  double d = static_cast<double>(v);
  if (std::isinf(d)) return {neg ? -d : d, RangeError("ParseFloat", s)};
  return {neg ? -d : d, nullptr};
}

}  // namespace

Result<double> ParseFloat(std::string_view s, int bit_size) {
  constexpr std::string_view fn = "ParseFloat";
  if (s.empty()) return {0, SyntaxError(fn, s)};
  {
    // Infinity and NaN; a sign is allowed only before infinity.
    std::string_view t = s;
    double sign = 1;
    // With a sign, only "inf" and "infinity" are taken, in any case. "nan" is tried only without a
    // sign, so "-nan" falls through to ReadFloat and fails.
    if (t[0] == '+' || t[0] == '-') {
      if (t[0] == '-') sign = -1;
      t.remove_prefix(1);
      size_t n = CommonPrefixLenIgnoreCase(t, "infinity");
      if ((n == 3 && t.size() == 3) || (n == 8 && t.size() == 8)) {
        return {sign * std::numeric_limits<double>::infinity(), nullptr};
      }
    } else {
      size_t n = CommonPrefixLenIgnoreCase(t, "infinity");
      if ((n == 3 && t.size() == 3) || (n == 8 && t.size() == 8)) {
        return {std::numeric_limits<double>::infinity(), nullptr};
      }
      if (CommonPrefixLenIgnoreCase(t, "nan") == 3 && t.size() == 3) {
        return {std::numeric_limits<double>::quiet_NaN(), nullptr};
      }
    }
  }
  bool neg, hex;
  std::string body;
  if (!ReadFloat(s, neg, hex, body)) return {0, SyntaxError(fn, s)};
  // Bit size 32 rounds to the nearest float; any other value parses as a double.
  if (bit_size == 32) return ParseAs<float>(s, neg, hex, body);
  return ParseAs<double>(s, neg, hex, body);
}

std::string FormatUint(uint64_t u, int base) {
  // Bases outside 2..36 fall back to 10. 65 bytes hold the 64 binary digits of the largest value,
  // and the do-while writes "0" for zero.
  if (base < 2 || base > 36) base = 10;
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[65];
  int i = 65;
  do {
    buf[--i] = kDigits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  return std::string(buf + i, buf + 65);
}

std::string FormatInt(int64_t i, int base) {
  // Negating in uint64_t gives the magnitude even for the minimum int64, whose negation does not
  // fit in int64.
  if (i < 0) return "-" + FormatUint(-static_cast<uint64_t>(i), base);
  return FormatUint(static_cast<uint64_t>(i), base);
}

std::string Itoa(int64_t i) { return FormatInt(i, 10); }

std::string FormatBool(bool b) { return b ? "true" : "false"; }

namespace {

// A decimal value 0.d * 10^dp; no digits means zero.
struct Digits {
  // For 123.45, d is "12345" and dp is 3; for 0.005, d is "5" and dp is -2.
  std::string d;
  int dp = 0;
};

// Digits from a to_chars scientific text "d.ddde±x" (sign already removed), trailing zeros trimmed.
Digits FromScientific(std::string_view t) {
  // "1.2345e+02" gives d "12345" and dp 3; "1.000e+02" trims to d "1"; zero, "0e+00", leaves no
  // digits and dp 0.
  Digits out;
  const size_t e = t.find('e');
  for (const char c : t.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = 0;
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  out.dp = exp + 1;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) out.dp = 0;
  return out;
}

template <class F>
Digits ShortestDigits(F v) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same F.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(std::string_view(buf, r.ptr - buf));
}

// A double has at most 767 significant decimal digits; later ones are zeros.
constexpr int kMaxDigits = 800;

template <class F>
Digits FixedDigits(F v, int n) {
  char buf[kMaxDigits + 16];
  // Gives n significant digits, rounded by to_chars. Callers pass at least 1, and the cap keeps
  // the text inside buf.
  n = std::min(n, kMaxDigits);
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, n - 1);
  return FromScientific(std::string_view(buf, r.ptr - buf));
}

// A signed exponent of at least two digits.
void AppendExponent(std::string& out, int exp) {
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// Writes the first digit, then prec digits after the point, padded with zeros but never rounded,
// then exponent dp - 1. d "12345", dp 3, prec 2 gives "1.23e+02"; zero gives "0.00e+00".
void FmtE(std::string& out, const Digits& d, int prec, char fmt) {
  const int nd = static_cast<int>(d.d.size());
  out.push_back(nd ? d.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = nd == 0 ? 0 : d.dp - 1;
  AppendExponent(out, exp);
}

// Integer digits are padded with zeros up to dp, or written as "0" when dp ≤ 0. Then prec fraction
// digits are taken from index dp + i - 1, so d "5", dp -2, prec 3 gives "0.005".
void FmtF(std::string& out, const Digits& d, int prec) {
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, m);
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.d[j] : '0');
    }
  }
}

// The %e form is chosen when the exponent is below -4 or at least eprec, which is 6 for shortest
// output. Shortest 1234567 (d "1234567", dp 7) has exponent 6 and gives "1.234567e+06".
void FmtG(std::string& out, const Digits& d, int prec, bool shortest, char fmt) {
  const int nd = static_cast<int>(d.d.size());
  int eprec = prec;
  // When prec exceeds the digit count and nd ≥ dp, eprec drops to nd. "%.5g" of 123 has d "123",
  // dp 3, so eprec is 3, and exponent 2 still picks %f.
  if (eprec > nd && nd >= d.dp) eprec = nd;
  if (shortest) eprec = 6;
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    FmtE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
    return;
  }
  // Trailing zeros are dropped: "%.3g" of 0.5 gets d "5" and dp 0, so prec becomes 1 and the
  // output is "0.5".
  if (prec > d.dp) prec = nd;
  FmtF(out, d, std::max(prec - d.dp, 0));
}

// Writes the integer mantissa in decimal and the power of two that scales it. 1.0 as a double
// gives "4503599627370496p-52".
void FmtB(std::string& out, uint64_t mant, int exp, int mantbits) {
  out += FormatUint(mant, 10);
  out.push_back('p');
  exp -= mantbits;
  if (exp >= 0) out.push_back('+');
  out += Itoa(exp);
}

void FmtX(std::string& out, int prec, char fmt, uint64_t mant, int exp, int mantbits) {
  if (mant == 0) exp = 0;
  // Moves the leading 1 to bit 60, leaving fifteen hex digits below it; subnormals keep shifting
  // and lowering exp.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Rounds to prec hex digits, half to even. extra holds the dropped bits, and OR-ing in the last
  // kept bit makes an exact half round up only when that bit is odd. A carry into bit 61 is
  // shifted back and raises exp.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  // A negative prec prints digits until the rest is zero; a prec of 15 or more prints the full
  // mantissa and pads with zeros.
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  AppendExponent(out, exp);
}

template <class F>
std::string FormatFloatAs(F v, char fmt, int prec) {
  using Bits = std::conditional_t<sizeof(F) == 8, uint64_t, uint32_t>;
  constexpr int mantbits = sizeof(F) == 8 ? 52 : 23;
  constexpr int expbits = sizeof(F) == 8 ? 11 : 8;
  constexpr int bias = sizeof(F) == 8 ? -1023 : -127;
  Bits bits;
  std::memcpy(&bits, &v, sizeof bits);
  const bool neg = (bits >> (expbits + mantbits)) != 0;
  int exp = static_cast<int>((bits >> mantbits) & ((Bits{1} << expbits) - 1));
  uint64_t mant = bits & ((Bits{1} << mantbits) - 1);
  // An all-ones exponent field means NaN, which gets no sign, or an infinity, which always gets
  // one.
  if (exp == (1 << expbits) - 1) {
    if (mant != 0) return "NaN";
    return neg ? "-Inf" : "+Inf";
  }
  // Subnormals take exponent field 1 with no implicit bit; normal numbers get the implicit leading
  // 1.
  if (exp == 0) {
    ++exp;
  } else {
    mant |= uint64_t{1} << mantbits;
  }
  // bias is negative, so 1.0 as a double (field 1023) ends with exp 0.
  exp += bias;
  std::string out;
  if (neg) out.push_back('-');
  if (fmt == 'b') {
    FmtB(out, mant, exp, mantbits);
    return out;
  }
  if (fmt == 'x' || fmt == 'X') {
    FmtX(out, prec, fmt, mant, exp, mantbits);
    return out;
  }
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') return std::string("%") + fmt;
  // a is the magnitude, since the sign is already in out; -0.0 prints as "-0".
  const F a = neg ? -v : v;
  if (prec < 0) {
    const Digits d = ShortestDigits(a);
    const int nd = static_cast<int>(d.d.size());
    switch (fmt) {
      case 'e':
      case 'E':
        FmtE(out, d, std::max(nd - 1, 0), fmt);
        break;
      case 'f':
        FmtF(out, d, std::max(nd - d.dp, 0));
        break;
      default:
        FmtG(out, d, nd, true, fmt);
    }
    return out;
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, FixedDigits(a, prec + 1), prec, fmt);
      break;
    case 'f': {
      // Up to 309 integer digits, then the fraction; past 1100 places it is all zeros.
      char buf[1500];
      // %f bypasses Digits: to_chars writes the fixed text directly, capped at 1100 places.
      const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, std::min(prec, 1100));
      out.append(buf, r.ptr);
      for (int i = 1100; i < prec; ++i) out.push_back('0');
      break;
    }
    default: {
      // A precision of 0 in %g means one significant digit.
      if (prec == 0) prec = 1;
      FmtG(out, FixedDigits(a, prec), prec, false, fmt);
    }
  }
  return out;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xF]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  // An invalid rune is written as utf8::kRuneError. Four hex digits are used below 0x10000 and
  // eight above, so U+1F600 gives "\U0001f600".
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  const int n = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int s = (n - 1) * 4; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    // A byte that does not decode is written as \x followed by its own value.
    if (d.size == 1 && d.rune == utf8::kRuneError) {
      out += "\\x";
      const auto b = static_cast<unsigned char>(s[0]);
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.size);
  }
  out.push_back(quote);
  return out;
}

std::string QuoteRuneWith(char32_t r, bool ascii_only) {
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

}  // namespace

std::string FormatFloat(double f, char fmt, int prec, int bit_size) {
  // Bit size 32 narrows to float first, so shortest output is the shortest text of the float
  // value, such as "0.1" for the float nearest 0.1.
  if (bit_size == 32) return FormatFloatAs(static_cast<float>(f), fmt, prec);
  return FormatFloatAs(f, fmt, prec);
}

bool IsPrint(char32_t r) {
  // ASCII printables run from 0x20 to 0x7E, space included. Beyond ASCII, a rune must be assigned
  // by Unicode 13 and be a letter, mark, number, punctuation or symbol, so spaces such as U+00A0
  // are escaped.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!utf8::ValidRune(r)) return false;
  // The platform's tables are Unicode 13: later characters, which ICU knows, stay escaped.
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(r), age);
  if (age[0] > 13) return false;
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }
std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }
std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, true); }

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 0xF]);
  }
  return out;
}

bool CanBackquote(std::string_view s) {
  // True when s can sit between backquotes unchanged: valid UTF-8, no U+FEFF, no backquote, no
  // DEL, and no control character except tab. An empty string passes.
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    s.remove_prefix(d.size);
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == utf8::kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace base
