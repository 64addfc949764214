/*
 * Normalises parameter names, splits help texts into paragraphs and turns numeric values into
 * signed 64-bit integers. TrimSpace underlies both Key and Segment: it keeps the span from the
 * first to the last non-blank rune. Segment drops CRs, right-trims each line and hands each group
 * of lines ended by a blank line to ClosePara.
 */
#include "restiva/internal/util.h"

#include <cmath>

#include "base/utf8.h"
#include "restiva/internal/utf8.h"

namespace restiva::internal {
namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// White space as Unicode defines it, so that a full-width blank counts too.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    // An undecodable byte counts as text, so it stays inside the trimmed span.
    const bool space = (d.rune != base::utf8::kRuneError || d.size != 1) && IsSpace(d.rune);
    if (!space) {
      if (!seen) begin = i;
      seen = true;
      end = i + d.size;
    }
    i += d.size;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

std::string_view TrimRight(std::string_view s) {
  const std::string_view t = TrimSpace(s);
  // The result is measured from s's start to the end of the trimmed view, so leading blanks stay:
  // "  x  " gives "  x". An empty result is returned as is, since its pointer need not lie in s.
  return t.empty() ? t : s.substr(0, t.data() + t.size() - s.data());
}

// Closes one paragraph of Segment: strips the first line's indentation where it is shared.
void ClosePara(std::vector<std::string_view>& lines, std::vector<std::string>& out) {
  if (lines.empty()) return;
  size_t n = 0;
  const std::string_view first = lines.front();
  while (n < first.size() && (first[n] == ' ' || first[n] == '\t' || first[n] == '\n' || first[n] == '\f' ||
                              first[n] == '\r'))
    ++n;
  const std::string_view indent = first.substr(0, n);
  std::string para;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A line whose own prefix differs keeps all its text: with a first-line indent of two spaces,
    // "    b" loses two and " c" loses none.
    if (!indent.empty() && line.starts_with(indent)) line.remove_prefix(indent.size());
    if (i) para += '\n';
    para += line;
  }
  out.push_back(std::move(para));
  lines.clear();
}

}  // namespace

// Only upper-case ASCII or a non-ASCII byte triggers the Unicode lower-casing; otherwise the
// trimmed name is copied once.
std::string Key(std::string_view name) {
  const std::string_view t = TrimSpace(name);
  for (char c : t) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return utf8::ToLower(t);
  }
  return std::string(t);
}

std::vector<std::string> Segment(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r') clean += c;
  }
  std::vector<std::string> out;
  std::vector<std::string_view> lines;
  std::string_view rest = clean;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A line of blanks only, Unicode ones included, ends the paragraph; repeated blank lines add
    // nothing, since ClosePara ignores an empty list.
    if (TrimSpace(line).empty()) {
      ClosePara(lines, out);
      continue;
    }
    lines.push_back(TrimRight(line));
  }
  ClosePara(lines, out);
  return out;
}

std::pair<int64_t, base::Error> Num(const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::Int:
      return {v.as_int(), nullptr};
    case K::Uint:
      // Values above INT64_MAX wrap, e.g. 18446744073709551615 becomes -1.
      return {static_cast<int64_t>(v.as_uint()), nullptr};
    case K::Float: {
      const double f = std::trunc(v.as_float());
      // Out-of-range floats have no defined conversion; pin them to the nearest bound.
      if (std::isnan(f)) return {0, nullptr};
      // 9223372036854775807.0 rounds to 2^63 as a double, so >= catches every value that would not
      // fit.
      if (f >= 9223372036854775807.0) return {INT64_MAX, nullptr};
      if (f <= -9223372036854775808.0) return {INT64_MIN, nullptr};
      return {static_cast<int64_t>(f), nullptr};
    }
    default:
      return {0, base::NewError(base::Sprintf("Num: cannot cast '%T' into '%T'", {v, base::Value(int64_t{0}).Named("int")}))};
  }
}

std::pair<int64_t, base::Error> Num(const nlohmann::ordered_json& v) { return Num(base::Value::FromJson(v)); }

}  // namespace restiva::internal
