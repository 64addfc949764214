/*
 * Converts between Time values and text. Time holds Unix seconds, nanoseconds and a UTC offset in
 * seconds; the text forms are RFC 3339, local date-times, the three HTTP date forms and durations
 * such as "1h2m3.5s", plus strftime in the local zone. Formatting goes through ToCivil, which
 * splits the offset-adjusted seconds into calendar fields with era arithmetic. Parsing reads
 * fields with the Scan cursor into Fields, checks them with Valid and turns them back into seconds
 * with DaysFromCivil. LocalOffset, built on localtime_r, supplies the local offsets.
 */
#include "base/timefmt.h"

#include <ctime>

namespace base {
namespace {

constexpr int64_t kDay = 86400;

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1 where plain division gives 0, so one
// second before 1970 falls on 1969-12-31.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day is the last day of its year. January and
  // February belong to the previous year, which is why y drops by one for them.
  y -= m <= 2;
  // Eras are 400-year cycles of 146097 days. Subtracting 399 first makes the division floor for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // doy counts from March 1: March gives (0+2)/5 = 0 and January gives (1530+2)/5 = 306.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01: y 1969, era 4, yoe 369,
  // doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, min, sec, weekday;  // weekday: 0 is Sunday
};

Civil ToCivil(const Time& t) {
  const int64_t local = t.sec + t.offset;
  int64_t z = FloorDiv(local, kDay);
  const int64_t rest = local - z * kDay;
  Civil c{};
  c.hour = static_cast<int>(rest / 3600);
  c.min = static_cast<int>(rest / 60 % 60);
  c.sec = static_cast<int>(rest % 60);
  // Day 0, 1970-01-01, was a Thursday (index 4). The double modulo keeps negative days in range: z
  // = -1 gives 3, Wednesday.
  c.weekday = static_cast<int>(((z + 4) % 7 + 7) % 7);
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removes the leap days within the era, so yoe lands in 0..399 even on the era's last day.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted as months 11 and 12 of the previous March-based year, so
  // they move into the next calendar year.
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// v must be 0..99. Values below ten get a leading zero.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendClock(std::string& out, const Civil& c) {
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.min);
  out += ':';
  Append2(out, c.sec);
}

// Pads to at least four digits after any sign: 5 gives "0005" and -5 gives "-0005".
void AppendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out += '-';
    y = -y;
  }
  std::string digits = std::to_string(y);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

std::string RFC3339(const Time& t, bool nano) {
  const Civil c = ToCivil(t);
  std::string out;
  // 35 is the longest this writes: 19 for the date and clock, a point and nine digits, and a
  // six-character offset.
  out.reserve(35);
  AppendYear(out, c.year);
  out += '-';
  Append2(out, c.month);
  out += '-';
  Append2(out, c.day);
  out += 'T';
  AppendClock(out, c);
  // The fraction appears only in nano form and only when nonzero, so a whole second never shows a
  // trailing point.
  if (nano && t.nsec != 0) {
    char frac[10];
    int v = t.nsec;
    // Writes all nine digits with leading zeros, then trims trailing zeros: 120000000 gives ".12".
    // A nonzero nsec always leaves at least one digit.
    for (int i = 8; i >= 0; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    int n = 9;
    while (frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, static_cast<size_t>(n));
  }
  // A zero offset is written as Z, never "+00:00".
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // Seconds within the offset are dropped, and the sign is taken before the magnitude: -19800 is
    // -330 minutes, written "-05:30".
    int minutes = t.offset / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    Append2(out, minutes / 60);
    out += ':';
    Append2(out, minutes % 60);
  }
  return out;
}

// A small cursor over the text being parsed.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool Done() const { return i_ == s_.size(); }
  size_t Left() const { return s_.size() - i_; }
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  // substr clamps at the end, so too little text simply fails without consuming anything.
  bool Lit(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }
  // Exactly n digits.
  bool Digits(int n, int64_t& v) {
    // On failure the cursor does not move (v may be overwritten), so a caller can retry with
    // another width, as the one-digit hour does.
    if (Left() < static_cast<size_t>(n)) return false;
    v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s_[i_ + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<size_t>(n);
    return true;
  }
  bool Digits(int n, int& v) {
    int64_t w = 0;
    if (!Digits(n, w)) return false;
    v = static_cast<int>(w);
    return true;
  }
  // One of `names`, compared without regard to ASCII case; gives its index.
  template <size_t N>
  bool Name(const char* const (&names)[N], int& index) {
    for (size_t k = 0; k < N; ++k) {
      const std::string_view name = names[k];
      if (Left() < name.size()) continue;
      bool same = true;
      for (size_t j = 0; j < name.size() && same; ++j) same = Lower(s_[i_ + j]) == Lower(name[j]);
      if (same) {
        i_ += name.size();
        index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  // "." or "," and one or more digits; more than nine are cut off.
  bool Fraction(int32_t& nsec) {
    // When no point or comma followed by a digit is present, nothing is consumed and nsec keeps
    // its value. A stray "." then fails the caller's end-of-text check.
    if (Left() < 2 || (Peek() != '.' && Peek() != ',') || s_[i_ + 1] < '0' || s_[i_ + 1] > '9') return true;
    ++i_;
    int n = 0;
    int32_t v = 0;
    while (!Done() && Peek() >= '0' && Peek() <= '9') {
      // Digits past the ninth are consumed but ignored, so ".1234567891" gives 123456789.
      if (n < 9) {
        v = v * 10 + (Peek() - '0');
        ++n;
      }
      ++i_;
    }
    // Scales up to nanoseconds: ".5" gives 500000000.
    for (; n < 9; ++n) v *= 10;
    nsec = v;
    return true;
  }

 private:
  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  std::string_view s_;
  size_t i_ = 0;
};

struct Fields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int32_t nsec = 0;
};

// Digits never yields a negative value, so only upper bounds are needed for the clock. A leap
// second 60 is rejected.
bool Valid(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysIn(f.month, f.year) && f.hour <= 23 &&
         f.min <= 59 && f.sec <= 59;
}

// Treats the fields as UTC. Callers subtract the offset themselves.
int64_t CivilSeconds(const Fields& f) {
  return DaysFromCivil(f.year, f.month, f.day) * kDay + f.hour * 3600 + f.min * 60 + f.sec;
}

bool Clock(Scan& s, Fields& f) {
  return s.Digits(2, f.hour) && s.Lit(":") && s.Digits(2, f.min) && s.Lit(":") && s.Digits(2, f.sec);
}

bool Date(Scan& s, Fields& f) {
  return s.Digits(4, f.year) && s.Lit("-") && s.Digits(2, f.month) && s.Lit("-") && s.Digits(2, f.day);
}

// Civil fields read in the local zone. Around a change of offset the offset in force just
// after the wall time is taken.
Time FromLocalCivil(const Fields& f) {
  // First guess: the offset in force at the wall time read as if it were UTC. It is checked again
  // at the instant that guess produces, and the second answer wins when the two differ.
  const int64_t wall = CivilSeconds(f);
  int offset = LocalOffset(wall);
  int64_t sec = wall - offset;
  const int again = LocalOffset(sec);
  if (again != offset) {
    offset = again;
    sec = wall - offset;
  }
  Time t;
  t.sec = sec;
  t.nsec = f.nsec;
  // The stored offset is the one in force at the resulting instant, which can differ from the one
  // used to reach it in a skipped hour.
  t.offset = LocalOffset(sec);
  return t;
}

Error InvalidDuration(std::string_view orig);

// The platform quotes the text in its errors with every byte outside printable ASCII as \xNN.
std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) { return NewError("time: invalid duration " + QuoteText(orig)); }

}  // namespace

std::chrono::system_clock::time_point Time::TimePoint() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec) + nanoseconds(nsec)));
}

// Same instant, only the offset is replaced with the local one.
Time Time::Local() const {
  Time t = *this;
  t.offset = LocalOffset(sec);
  return t;
}

Time Time::UTC() const {
  Time t = *this;
  t.offset = 0;
  return t;
}

Time Time::Now() { return From(std::chrono::system_clock::now()); }

// Normalizes nsec into [0, 1e9): FromUnix(0, -1) gives sec -1 and nsec 999999999.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.sec = sec;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = LocalOffset(sec);
  return t;
}

// -1 ms gives second -1 plus 999 ms, which is 999000000 ns.
Time Time::FromUnixMilli(int64_t ms) { return FromUnix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000); }

Time Time::From(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // The whole span goes to FromUnix as nanoseconds, which splits and normalizes it.
  const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

// tm_gmtoff is seconds east of UTC. A failed localtime_r gives 0, as for UTC.
int LocalOffset(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339(const Time& t) { return RFC3339(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return RFC3339(t, true); }

std::optional<Time> ParseRFC3339(std::string_view text) {
  Scan s(text);
  Fields f;
  // As the platform's layout parser: the hour may have one digit, and an offset may reach 24
  // hours or 60 minutes ("+24:00", "+07:60"), as some senders write them.
  if (!Date(s, f) || !s.Lit("T") || !(s.Digits(2, f.hour) || s.Digits(1, f.hour)) || !s.Lit(":") ||
      !s.Digits(2, f.min) || !s.Lit(":") || !s.Digits(2, f.sec) || !s.Fraction(f.nsec))
    return std::nullopt;
  // Fields are checked before the offset is read, so a bad date fails even with a bad offset after
  // it.
  if (!Valid(f)) return std::nullopt;
  int offset = 0;
  if (!s.Lit("Z")) {
    const char sign = s.Peek();
    int hh = 0, mm = 0;
    // The sign is consumed through a one-character view of itself. Hours up to 24 and minutes up
    // to 60 are allowed.
    if ((sign != '+' && sign != '-') || !s.Lit(std::string_view(&sign, 1)) || !s.Digits(2, hh) || !s.Lit(":") ||
        !s.Digits(2, mm) || hh > 24 || mm > 60)
      return std::nullopt;
    // "+07:60" gives (420 + 60) * 60 = 28800 seconds.
    offset = (hh * 60 + mm) * 60 * (sign == '-' ? -1 : 1);
  }
  // Any trailing text, such as a lowercase "z" or a zone name, rejects the whole input.
  if (!s.Done()) return std::nullopt;
  Time t;
  // Local minus offset gives UTC: 12:00+02:00 is stored as 10:00 UTC.
  t.sec = CivilSeconds(f) - offset;
  t.nsec = f.nsec;
  t.offset = offset;
  return t;
}

std::optional<Time> ParseLocalDateTime(std::string_view text) {
  // An all-zero date, alone or with a well-formed clock, gives the zero Time. Its clock is read
  // but not used.
  if (text.substr(0, 10) == "0000-00-00") {
    Scan rest(text.substr(10));
    Fields f;
    if (rest.Done() || (rest.Lit(" ") && Clock(rest, f) && rest.Fraction(f.nsec) && rest.Done())) return Time{};
    return std::nullopt;
  }
  Scan s(text);
  Fields f;
  if (!Date(s, f)) return std::nullopt;
  // A date alone means midnight, since the clock fields stay zero. Anything after it must be a
  // space and a full clock.
  if (!s.Done() && !(s.Lit(" ") && Clock(s, f) && s.Fraction(f.nsec) && s.Done())) return std::nullopt;
  if (!Valid(f)) return std::nullopt;
  return FromLocalCivil(f);
}

std::string FormatHTTPDate(const Time& t) {
  const Civil c = ToCivil(t.UTC());
  std::string out;
  // 29 is the fixed length for four-digit years.
  out.reserve(29);
  out += kWeekdays[c.weekday];
  out += ", ";
  Append2(out, c.day);
  out += ' ';
  out += kMonths[c.month - 1];
  out += ' ';
  AppendYear(out, c.year);
  out += ' ';
  AppendClock(out, c);
  out += " GMT";
  return out;
}

// Tries the three forms in turn, each with a fresh cursor. The weekday name is read but never
// checked against the date. The result has offset 0 and no fraction.
std::optional<Time> ParseHTTPDate(std::string_view text) {
  int index = 0;
  auto finish = [](Fields& f) -> std::optional<Time> {
    if (!Valid(f)) return std::nullopt;
    Time t;
    t.sec = CivilSeconds(f);
    return t;
  };
  // Mon, 02 Jan 2006 15:04:05 GMT
  {
    Scan s(text);
    Fields f;
    if (s.Name(kWeekdays, index) && s.Lit(", ") && s.Digits(2, f.day) && s.Lit(" ") && s.Name(kMonths, f.month) &&
        s.Lit(" ") && s.Digits(4, f.year) && s.Lit(" ") && Clock(s, f) && s.Lit(" GMT") && s.Done()) {
      // Name gives a zero-based index, and Fields months start at 1.
      ++f.month;
      return finish(f);
    }
  }
  // Monday, 02-Jan-06 15:04:05 GMT
  {
    Scan s(text);
    Fields f;
    int yy = 0;
    if (s.Name(kLongWeekdays, index) && s.Lit(", ") && s.Digits(2, f.day) && s.Lit("-") && s.Name(kMonths, f.month) &&
        s.Lit("-") && s.Digits(2, yy) && s.Lit(" ") && Clock(s, f) && s.Lit(" GMT") && s.Done()) {
      ++f.month;
      // Two-digit years 69..99 mean 1969..1999, and 00..68 mean 2000..2068.
      f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
      return finish(f);
    }
  }
  // Mon Jan  2 15:04:05 2006
  {
    Scan s(text);
    Fields f;
    if (s.Name(kWeekdays, index) && s.Lit(" ") && s.Name(kMonths, f.month) && s.Lit(" ")) {
      bool day = false;
      // A one-digit day is padded with a space ("Jan  2"). After that space exactly one digit must
      // follow; otherwise two digits or one are taken.
      if (s.Peek() == ' ') {
        s.Lit(" ");
        day = s.Digits(1, f.day);
      } else {
        day = s.Digits(2, f.day) || s.Digits(1, f.day);
      }
      if (day && s.Lit(" ") && Clock(s, f) && s.Lit(" ") && s.Digits(4, f.year) && s.Done()) {
        ++f.month;
        return finish(f);
      }
    }
  }
  return std::nullopt;
}

std::string FormatDuration(Duration d) {
  // Built from the right, as the platform does.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t ns = d.count();
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  // Negating as unsigned keeps the minimum: its magnitude 2^63 fits in uint64 where it would not
  // fit in int64.
  if (neg) u = -u;

  // The fraction of v / 10^prec without trailing zeros (and without the point when zero).
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const char digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) buf[--w] = digit;
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  // Below one second the unit follows the size: under 1000 is ns with no fraction, then µs, then
  // ms.
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    // Zero returns directly; the 's' already put in buf is simply unused.
    if (u == 0) return "0s";
    if (u < 1000ull) {
      buf[--w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    // From one second up: seconds with up to nine fraction digits, then minutes, then hours.
    // 3723.5 s gives "1h2m3.5s".
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    // Inner zeros stay once a larger unit appears: 3600 s gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// After an optional sign, sums number-and-unit pairs such as "1h30m". Limits are checked against
// 2^63, so a negative result can reach the minimum while a positive one stops one short.
Error ParseDuration(std::string_view text, Duration& out) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0", with or without a sign, may omit the unit. "" and "-" are invalid.
  if (s == "0") {
    out = Duration(0);
    return nullptr;
  }
  if (s.empty()) return InvalidDuration(orig);
  constexpr uint64_t kMax = uint64_t{1} << 63;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return InvalidDuration(orig);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Checked before multiplying, so v cannot wrap before the comparison below.
      if (v > kMax / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return InvalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && digit(s[j]); ++j) {
        // After the fraction overflows, its remaining digits are consumed but ignored.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        // scale is 10 to the number of digits kept: ".25" gives f 25 and scale 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." or a unit without a number is invalid.
    if (!pre && !post) return InvalidDuration(orig);
    // Unit.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || digit(s[k]))) ++k;
    // "1" alone ends with no unit and gets this error rather than the generic one.
    if (k == 0) return NewError("time: missing unit in duration " + QuoteText(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    // "us" and two multibyte micro-sign spellings all mean microseconds.
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60ull * 1000000000;
    else if (u == "h")
      unit = 3600ull * 1000000000;
    else
      return NewError("time: unknown unit " + QuoteText(u) + " in duration " + QuoteText(orig));
    // Checked before multiplying so the product cannot wrap.
    if (v > kMax / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in double: "1.5h" gives f 5, scale 10 and adds 5 * 3.6e11 = 1.8e12
      // ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return InvalidDuration(orig);
    }
    total += v;
    if (total > kMax) return InvalidDuration(orig);
  }
  if (neg) {
    // Unsigned negation then the cast: a total of 2^63 becomes the int64 minimum.
    out = Duration(static_cast<int64_t>(0 - total));
    return nullptr;
  }
  // A positive total must fit in int64, so 2^63 itself is rejected here.
  if (total > kMax - 1) return InvalidDuration(orig);
  out = Duration(static_cast<int64_t>(total));
  return nullptr;
}

std::string FormatLocal(int64_t unix_sec, const char* layout) {
  const std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  // strftime gives 0 when the result does not fit in 64 bytes, so an overlong layout yields "". A
  // failed localtime_r yields "" as well.
  const size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace base
