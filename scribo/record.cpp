// Record text: cleaning, value forms, time stamps and the block layout of a record.
#include <unicode/uchar.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/timefmt.h"
#include "base/utf8.h"
#include "scribo/scribo.h"

namespace scribo {

namespace {

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // A range plus single code points. U+200B falls outside them, so a zero-width space is not
      // turned into a blank; IsGraphic then drops it as a format character.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Letters, marks, numbers, punctuation and symbols.
bool IsGraphic(char32_t cp) {
  // Separators, controls, format characters, private use, surrogates and unassigned code points
  // fall to default and are dropped.
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool TrailingSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A text that cleaning leaves unchanged as one line: printable ASCII, no trailing blank.
bool PlainLine(std::string_view s) {
  for (char c : s) {
    // Rejects controls, DEL and every byte of a multibyte sequence, whether char is signed or not.
    // Only a space needs the trailing check, because tabs and line breaks already fail.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return s.empty() || s.back() != ' ';
}

void AppendLines(std::string& out, const std::vector<std::string>& lines, std::string_view indent) {
  // A "|" ends the head line, and each line then follows on its own line with the indent.
  out += "|\n";
  for (const std::string& l : lines) {
    out += indent;
    out += l;
    out += '\n';
  }
}

// The canonical hex dump: offset, sixteen bytes in two groups of eight, the characters.
std::vector<std::string> HexDump(const Bytes& b) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string dump;
  for (size_t off = 0; off < b.size(); off += 16) {
    char head[32];
    std::snprintf(head, sizeof head, "%08zx  ", off);
    dump += head;
    // The last row may be short, so each missing byte is padded with three spaces to keep the
    // character column aligned. For example, 17 bytes give a full row at 00000000 and one byte at
    // 00000010.
    size_t n = std::min<size_t>(16, b.size() - off);
    std::string chars;
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) {
        unsigned char c = b[off + i];
        dump += hex[c >> 4];
        dump += hex[c & 15];
        dump += ' ';
        chars += (c < 32 || c > 126) ? '.' : static_cast<char>(c);
      } else {
        dump += "   ";
      }
      if (i == 7) dump += ' ';
    }
    dump += " |" + chars + "|\n";
  }
  while (!dump.empty() && (dump.back() == ' ' || dump.back() == '\n' || dump.back() == '\t')) dump.pop_back();
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = dump.find('\n', start);
    lines.push_back(dump.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

void AppendValue(std::string& out, const Value& v, bool resolve) {
  if (const std::string* t = v.text()) {
    out += *t;
    out += '\n';
  } else if (const Value::Lines* l = v.lines()) {
    AppendLines(out, *l, "    ");
  } else if (const Bytes* b = v.bytes()) {
    AppendLines(out, HexDump(*b), "    ");
  } else if (const Ref* r = v.ref(); r && resolve && r->render) {
    AppendValue(out, r->render(r->ptr), false);
  } else {
    out += '\n';
  }
}

// A per-thread cache of the formatted second and zone suffix, rebuilt only when the second
// changes. A time-zone change within the same second is not seen.
struct StampCache {
  std::int64_t sec = INT64_MIN;
  char head[24] = {};  // 20261214_093012
  char zone[32] = {};  // Z or +0800
  long gmtoff = 0;
};

StampCache& CachedSecond(std::int64_t sec) {
  thread_local StampCache c;
  if (c.sec != sec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(c.head, sizeof c.head, "%Y%m%d_%H%M%S", &tm);
    c.gmtoff = tm.tm_gmtoff;
    if (tm.tm_gmtoff == 0) {
      std::snprintf(c.zone, sizeof c.zone, "Z");
    } else {
      long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
      // Offset in hours and minutes; for example 28800 seconds gives "+0800" and -19800 gives
      // "-0530".
      std::snprintf(c.zone, sizeof c.zone, "%c%02ld%02ld", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
    }
    c.sec = sec;
  }
  return c;
}

void SplitTime(std::chrono::system_clock::time_point t, std::int64_t* sec, std::int64_t* nanos) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  *sec = ns / 1000000000;
  *nanos = ns % 1000000000;
  // Floors toward earlier time before the epoch: -1 ns splits into second -1 and 999999999 ns.
  if (*nanos < 0) {
    *nanos += 1000000000;
    *sec -= 1;
  }
}

void AppendStamp(std::string& out, std::chrono::system_clock::time_point t) {
  std::int64_t sec, nanos;
  SplitTime(t, &sec, &nanos);
  const StampCache& c = CachedSecond(sec);
  out += c.head;
  // Milliseconds are truncated, not rounded: 45999 microseconds print as ".045".
  int ms = static_cast<int>(nanos / 1000000);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += c.zone;
}

}  // namespace

std::vector<std::string> CleanLines(std::string_view s) {
  while (!s.empty() && TrailingSpace(s.back())) s.remove_suffix(1);
  // Starts with one empty line, so empty input yields {""}.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\r') {
        // "\r\n" counts as one break, and so does a lone "\r", so "a\r\n\r\nb" gives "a", "", "b".
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        lines.emplace_back();
      } else if (c == '\n') {
        lines.emplace_back();
      } else if (c == '\t' || c == '\v' || c == '\f') {
        lines.back() += ' ';
      } else if (c >= 0x20 && c < 0x7F) {
        lines.back() += static_cast<char>(c);
      }
      // Other ASCII controls and DEL match no branch and are dropped.
      ++i;
      continue;
    }
    // Non-ASCII input is decoded as UTF-8, and d.size skips what was consumed. An invalid byte
    // comes back as U+FFFD, a symbol, so it is kept as a mark.
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    if (IsUnicodeSpace(d.rune)) {
      lines.back() += ' ';
    } else if (IsGraphic(d.rune)) {
      base::utf8::AppendRune(lines.back(), d.rune);
    }
    i += static_cast<size_t>(d.size);
  }
  return lines;
}

std::string Stamp(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendStamp(out, t);
  return out;
}

namespace detail {

Value TextValue(std::string_view text) {
  // Printable one-line text is kept as it is. Otherwise the text is cleaned: one line stays a
  // string, and more lines become a list.
  if (PlainLine(text)) return std::string(text);
  std::vector<std::string> lines = CleanLines(text);
  if (lines.size() == 1) return std::move(lines[0]);
  return lines;
}

std::string FloatText(double f) { return base::ToString(base::Value(f)); }

std::string ComplexText(std::complex<double> c) {
  std::string im = FloatText(c.imag());
  // Adds "+" unless the imaginary part is negative, so (1, -2) prints "(1-2i)" and (0.5, 3) prints
  // "(0.5+3i)".
  if (im.empty() || im[0] != '-') im.insert(0, "+");
  return "(" + FloatText(c.real()) + im + "i)";
}

std::string TimeText(const base::Time& t) { return base::FormatRFC3339Nano(t); }

std::string DurationText(std::int64_t nanos) { return base::FormatDuration(base::Duration(nanos)); }

std::string HexText(std::uint64_t v, int digits) {
  char buf[24];
  // Zero-padded to the given width; for example 10 with 4 digits gives "000a".
  std::snprintf(buf, sizeof buf, "%0*" PRIx64, digits, v);
  return buf;
}

}  // namespace detail

void LogItem::AppendTo(std::string& out) const {
  out += "- ";
  AppendStamp(out, When);
  out += ": ";
  if (PlainLine(Mesg)) {
    out += Mesg;
    out += '\n';
  } else {
    std::vector<std::string> lines = CleanLines(Mesg);
    if (lines.size() == 1) {
      out += lines[0];
      out += '\n';
    } else {
      AppendLines(out, lines, "  ");
    }
  }
  // The callstack is held back and written after all other attributes, one "- " line per frame. A
  // text value counts as a single frame, and an empty list prints nothing.
  const Value* stack = nullptr;
  for (const auto& [name, v] : Attr) {
    if (name == "callstack") {
      stack = &v;
      continue;
    }
    out += "  ";
    out += name;
    out += ": ";
    AppendValue(out, v, true);
  }
  if (stack != nullptr) {
    const Value::Lines* frames = stack->lines();
    Value::Lines one;
    if (frames == nullptr && stack->text()) {
      one.push_back(*stack->text());
      frames = &one;
    }
    if (frames != nullptr && !frames->empty()) {
      out += "  callstack:\n";
      for (const std::string& f : *frames) {
        out += "  - ";
        out += f;
        out += '\n';
      }
    }
  }
}

Error LogItem::Flush(guardo::Writer& w) const {
  std::string out;
  out.reserve(256);
  AppendTo(out);
  return w.Write(out);
}

}  // namespace scribo
