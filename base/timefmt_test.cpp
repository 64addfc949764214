/*
 * Checks the time and duration texts of base/timefmt.h against fixed expectations: RFC 3339
 * formatting and round trips, which RFC 3339 texts are refused and which looser ones are accepted,
 * local-zone conversion under a zone set through TZ, the HTTP date forms, and duration formatting
 * and parsing with their error texts. Each zone-dependent test creates an InZone guard before any
 * conversion, and the guard's destructor restores TZ when the test ends. Expected instants come
 * from kRef through At, so they do not depend on the zone.
 */
#include "base/timefmt.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Runs a test with the process's local zone set to `zone`.
class InZone {
 public:
  // Copies the old TZ value before calling setenv, because setenv may invalidate the pointer
  // getenv returned. tzset makes the C library reread the zone, so later local conversions use the
  // new one.
  explicit InZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // An absent TZ is removed rather than set to an empty value, because an empty TZ does not mean
  // the same as no TZ.
  ~InZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    // tzset runs again so that tests after this one see the restored zone.
    tzset();
  }

 private:
  // Records whether TZ existed at construction; old_ holds a value only when it did.
  bool had_ = false;
  std::string old_;
};

constexpr int64_t kRef = 1136214245;  // 2006-01-02 15:04:05 UTC, a Monday

// Sets the fields directly, with no zone lookup, so expectations stay fixed whatever TZ is. nsec
// must lie between 0 and 999999999.
Time At(int64_t sec, int32_t nsec, int32_t offset) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

// Each case is checked three ways. The plain form drops the fraction without rounding, so
// 123456789 ns still shows :05. The nano form trims trailing zeros, so 120000000 shows .12.
// Parsing the nano text must give back sec, nsec and offset. The offset changes only the wall
// clock: kRef at +08:00 reads 23:04:05 while sec stays kRef. sec -1 with nsec 500000000 is half a
// second before the epoch, which is 23:59:59.5.
TEST(TimeFormat, RFC3339) {
  struct Case {
    Time t;
    const char* plain;
    const char* nano;
  } cases[] = {
      {At(kRef, 0, 0), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {At(kRef, 123456789, 8 * 3600), "2006-01-02T23:04:05+08:00", "2006-01-02T23:04:05.123456789+08:00"},
      {At(kRef, 120000000, -7 * 3600), "2006-01-02T08:04:05-07:00", "2006-01-02T08:04:05.12-07:00"},
      {At(kRef, 1, 5 * 3600 + 45 * 60), "2006-01-02T20:49:05+05:45", "2006-01-02T20:49:05.000000001+05:45"},
      {At(0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(-1, 500000000, 0), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {At(951782400, 0, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back) << c.nano;
    EXPECT_EQ(back->sec, c.t.sec) << c.nano;
    EXPECT_EQ(back->nsec, c.t.nsec) << c.nano;
    EXPECT_EQ(back->offset, c.t.offset) << c.nano;
  }
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_EQ(Time{}.UnixMilli(), -62135596800000);
}

TEST(TimeFormat, RFC3339ParseEdges) {
  // The result is dereferenced without a check, so this lambda is used only on texts that must
  // parse.
  auto nsec = [](const char* s) { return ParseRFC3339(s)->nsec; };
  EXPECT_EQ(nsec("2006-01-02T15:04:05,5Z"), 500000000);
  EXPECT_EQ(nsec("2006-01-02T15:04:05.1234567891Z"), 123456789);  // cut, not rounded
  // Each refused text breaks one rule. The cases are a missing or lowercase T or Z, an offset
  // without a colon, out of range, or with a one-digit hour, and wrong field widths. Also refused
  // are an empty fraction, trailing space, an impossible month or day (2006 and 1900 are not leap
  // years), and hour 24, minute 60 or second 60.
  for (const char* bad : {
           "",
           "2006-01-02",
           "2006-01-02 15:04:05Z",
           "2006-01-02t15:04:05Z",
           "2006-01-02T15:04:05",
           "2006-01-02T15:04:05z",
           "2006-01-02T15:04:05+0800",
           "2006-01-02T15:04:05+08",
           "2006-01-02T15:04:05+25:00",
           "2006-01-02T15:04:05+08:61",
           "2006-01-02T15:04:05+8:00",
           "2006-01-02T:04:05Z",
           "2006-01-02T123:04:05Z",
           "2006-01-02T15:4:05Z",
           "2006-01-02T15:04:05.Z",
           "2006-01-02T15:04:05Z ",
           "2006-1-02T15:04:05Z",
           "2006-13-02T15:04:05Z",
           "2006-00-02T15:04:05Z",
           "2006-02-29T15:04:05Z",
           "1900-02-29T15:04:05Z",
           "2006-04-31T15:04:05Z",
           "2006-01-02T24:00:00Z",
           "2006-01-02T23:60:00Z",
           "2006-01-02T23:59:60Z",
       })
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  // What the platform's parser lets through beyond the strict form.
  struct Lenient {
    const char* in;
    int64_t sec;
    int offset;
  };
  // Traced values: hour 5 reads as 05:04:05, ten hours before kRef. +24:00 on January 3 at
  // 15:04:05 subtracts a whole day and lands on kRef. +07:60 counts as +08:00, so 23:04:05 is kRef
  // with offset 28800. -00:00 reads as UTC.
  for (const Lenient& c : {
           Lenient{"2006-01-02T5:04:05Z", kRef - 10 * 3600, 0},
           Lenient{"2006-01-03T15:04:05+24:00", kRef, 24 * 3600},
           Lenient{"2006-01-02T23:04:05+07:60", kRef, 8 * 3600},
           Lenient{"2006-01-02T15:04:05-00:00", kRef, 0},
       }) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->sec, c.sec) << c.in;
    EXPECT_EQ(t->offset, c.offset) << c.in;
  }
}

// At every instant used here this zone is +08:00, so each local expectation is the UTC clock plus
// eight hours.
TEST(TimeFormat, LocalZone) {
  InZone zone("Asia/Shanghai");
  EXPECT_EQ(LocalOffset(kRef), 8 * 3600);
  EXPECT_EQ(FormatLocal(kRef, "%Y-%m-%d %H:%M:%S"), "2006-01-02 23:04:05");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(kRef)), "2006-01-02T23:04:05+08:00");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixMilli(kRef * 1000 + 7)), "2006-01-02T23:04:05.007+08:00");
  // FromUnixMilli(-1) floors to sec -1 with nsec 999000000, so the plain form shows 07:59:59, not
  // 08:00:00.
  EXPECT_EQ(FormatRFC3339(Time::FromUnixMilli(-1)), "1970-01-01T07:59:59+08:00");
  EXPECT_EQ(Time::FromUnixMilli(-1).nsec, 999000000);
  // Local and UTC keep sec and change only the offset.
  EXPECT_EQ(FormatRFC3339(At(kRef, 0, 0).Local()), "2006-01-02T23:04:05+08:00");
  EXPECT_EQ(FormatRFC3339(At(kRef, 0, 3600).UTC()), "2006-01-02T15:04:05Z");

  // A trailing .000 is trimmed by the nano form, and a bare date means local midnight. The
  // all-zero date yields Time{} with offset 0, so it prints Z rather than +08:00.
  struct Case {
    const char* in;
    const char* out;  // empty: refused
  } cases[] = {
      {"2024-05-01 12:34:56.789", "2024-05-01T12:34:56.789+08:00"},
      {"2024-05-01 12:34:56.000", "2024-05-01T12:34:56+08:00"},
      {"2024-05-01 12:34:56", "2024-05-01T12:34:56+08:00"},
      {"2024-05-01", "2024-05-01T00:00:00+08:00"},
      {"0000-00-00 00:00:00", "0001-01-01T00:00:00Z"},
      {"0000-00-00", "0001-01-01T00:00:00Z"},
      {"2024-13-01 00:00:00", ""},
      {"2024-05-01T12:34:56", ""},
      {"2024-05-01 12:34", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseLocalDateTime(c.in);
    if (*c.out == 0) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out);
  }
}

// New York is -05:00 in January and -04:00 in July, so the offset must come from the zone rule at
// the parsed instant. 2024-07-15 08:00 at -04:00 is 12:00 UTC, which is 1721044800.
TEST(TimeFormat, LocalZoneWithDaylightSaving) {
  InZone zone("America/New_York");
  EXPECT_EQ(FormatRFC3339(*ParseLocalDateTime("2024-01-15 08:00:00")), "2024-01-15T08:00:00-05:00");
  EXPECT_EQ(FormatRFC3339(*ParseLocalDateTime("2024-07-15 08:00:00")), "2024-07-15T08:00:00-04:00");
  EXPECT_EQ(ParseLocalDateTime("2024-07-15 08:00:00")->sec, 1721044800);
}

// The formatter ignores offset and nsec, so a +08:00 time with 999999999 ns still prints kRef's
// UTC second. Every accepted form gives kRef with offset 0, including lowercase names and an
// asctime day padded with a space or a zero.
TEST(TimeFormat, HTTPDate) {
  EXPECT_EQ(FormatHTTPDate(At(kRef, 999999999, 8 * 3600)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(At(951868800, 0, 0)), "Wed, 01 Mar 2000 00:00:00 GMT");
  for (const char* in : {"Mon, 02 Jan 2006 15:04:05 GMT", "mon, 02 jan 2006 15:04:05 GMT",
                         "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006", "Mon Jan 02 15:04:05 2006"}) {
    auto t = ParseHTTPDate(in);
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(t->sec, kRef) << in;
    EXPECT_EQ(t->offset, 0);
  }
  // The two-digit year 70 of the RFC 850 form is read as 1970, which gives second 0.
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT")->sec, 0);
  for (const char* bad : {"", "Mon, 02 Jan 2006 15:04:05 UTC", "Mon, 2 Jan 2006 15:04:05 GMT",
                          "Mon, 02 Foo 2006 15:04:05 GMT", "Mon, 31 Feb 2006 15:04:05 GMT",
                          "Mon, 02 Jan 2006 15:04:05 GMT ", "2006-01-02T15:04:05Z"})
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
}

// From one minute up, every unit down to seconds is written, so 180s is 3m0s. Below one second,
// the largest unit that fits is used with a trimmed fraction. The int64 minimum has no positive
// counterpart, yet its magnitude must print as ...808.
TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {-1500ms, "-1.5s"},
      {180s, "3m0s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {5h + 6min + 7s + 1ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

// Each parse starts from -1ns, so a success that leaves out untouched is caught. A fraction may
// lack either its integer or its fractional digits, terms add up, and a bare 0 needs no unit. The
// last three cases reach the int64 limits exactly, one of them through a fractional microsecond
// count.
TEST(Duration, Parse) {
  struct Case {
    const char* text;
    Duration d;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0s", 0ns},
      {"180s", 180s},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"300ms", 300ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"-1.5h", -90min},
      {"+5m", 5min},
      {"1h1.5m10s", 1h + 90s + 10s},
      {"10ns", 10ns},
      {"7us", 7us},
      {"7\xc2\xb5s", 7us},
      {"7\xce\xbcs", 7us},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
      {"9223372036854775.807us", Duration(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    Duration d = -1ns;
    Error err = ParseDuration(c.text, d);
    ASSERT_FALSE(err) << c.text << ": " << err->Error();
    EXPECT_EQ(d, c.d) << c.text;
  }
}

// Each refusal starts from 42ns and must leave it unchanged. The unknown unit quoted is all the
// text after the number up to the next number, so "1s 2m" names "s ", with quotes and bytes such
// as 0xff escaped. Overflow past int64 nanoseconds is reported as invalid, even when it is only
// one second past the maximum.
TEST(Duration, ParseRefusals) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s 2m", R"(time: unknown unit "s " in duration "1s 2m")"},
      {"1\xff", R"(time: unknown unit "\xff" in duration "1\xff")"},
      {"1\"", R"(time: unknown unit "\"" in duration "1\"")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m17s", R"(time: invalid duration "2562047h47m17s")"},
  };
  for (const auto& c : cases) {
    Duration d = 42ns;
    Error err = ParseDuration(c.text, d);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->Error(), c.error);
    EXPECT_EQ(d, 42ns);
  }
}

}  // namespace
}  // namespace base
