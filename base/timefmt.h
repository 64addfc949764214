#pragma once
// Points in time and durations in the platform's text forms: RFC 3339 (with and without
// fractional seconds), the HTTP date of headers, and duration texts such as "1h30m0s".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A point in time together with the zone offset it is shown in. The default value is the
// platform's zero time, January 1 of year 1, 00:00:00 UTC, which is what a missing or
// unreadable time turns into.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t sec = kZeroUnix;  // seconds since 1970-01-01 00:00:00 UTC
  int32_t nsec = 0;         // 0 to 999999999
  int32_t offset = 0;       // seconds east of UTC

  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  int64_t Unix() const { return sec; }
  int64_t UnixMilli() const { return sec * 1000 + nsec / 1000000; }
  int64_t UnixNano() const { return sec * 1000000000 + nsec; }
  std::chrono::system_clock::time_point TimePoint() const;

  // The same instant in the process's local zone, or in UTC.
  Time Local() const;
  Time UTC() const;

  // In the local zone.
  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t ms);
  static Time From(std::chrono::system_clock::time_point tp);

  // The same instant, whatever the offset.
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend auto operator<=>(const Time& a, const Time& b) {
    return a.sec != b.sec ? a.sec <=> b.sec : a.nsec <=> b.nsec;
  }
};

// Seconds east of UTC of the process's local zone at the given instant.
int LocalOffset(int64_t unix_sec);

// The instant in the process's local zone in a strftime layout, e.g. "%Y-%m-%d %H:%M:%S".
std::string FormatLocal(int64_t unix_sec, const char* layout);

// "2006-01-02T15:04:05+08:00", "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// As above with up to nine fractional digits, trailing zeros (and a bare point) dropped.
std::string FormatRFC3339Nano(const Time& t);
// Either form, fractional seconds accepted ("." or ","); keeps the text's offset.
std::optional<Time> ParseRFC3339(std::string_view text);

// A database date-time text "2006-01-02 15:04:05[.ffffff]" (or a bare date) read in the
// local zone; the all-zero date gives the zero time.
std::optional<Time> ParseLocalDateTime(std::string_view text);

// The header form, always in UTC: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(const Time& t);
// The three forms a client may send: that one, RFC 850 and the C library's asctime form.
std::optional<Time> ParseHTTPDate(std::string_view text);

using Duration = std::chrono::nanoseconds;

// "1h30m0s", "3m0s", "1.5s", "300ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);
// Reads the same texts: a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional sign in front ("-1.5h").
// Errors carry the platform's texts, such as: time: invalid duration "x".
Error ParseDuration(std::string_view text, Duration& out);

}  // namespace base
