/*
 * Writes a Cookie as a Set-Cookie value and reads Cookie request header lines back into cookies.
 * String drops the whole cookie when the name is not a token, strips bytes that a value, path or
 * domain may not carry, and quotes a value holding a space or comma. ReadCookies splits each
 * header line on semicolons, trims each pair, and keeps a pair only when its name is a token and
 * its value, once one pair of outer quotes is removed, has only allowed bytes.
 */
#include "base/http/cookie.h"

#include <algorithm>

#include "base/http/header.h"
#include "base/timefmt.h"

namespace base::http {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(ch) != std::string_view::npos;
  });
}

// Printable ASCII except quote, semicolon and backslash; space and comma pass here, and String
// then quotes the value.
bool ValidValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

bool ParseValue(std::string_view raw, std::string& out) {
  // Only one pair of surrounding quotes is removed: "\"abc\"" gives abc. A lone quote (size 1) is
  // kept and then fails the byte check.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw) {
    if (!ValidValueByte(static_cast<unsigned char>(c))) return false;
  }
  out = std::string(raw);
  return true;
}

std::string Sanitize(std::string_view v, bool (*valid)(unsigned char)) {
  std::string out;
  for (char c : v) {
    if (valid(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// A ';' would start a new attribute, so it is the only printable byte removed from a path or
// domain.
bool ValidPathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

}  // namespace

std::string Cookie::String() const {
  if (!IsToken(name)) return {};
  std::string out = name + "=";
  std::string v = Sanitize(value, ValidValueByte);
  // Sanitize has already removed every quote, so the quotes added here are the only ones in the
  // value.
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  out += v;
  if (!path.empty()) out += "; Path=" + Sanitize(path, ValidPathByte);
  if (!domain.empty()) {
    std::string_view d = domain;
    // A leading dot is dropped: ".example.org" is written as Domain=example.org.
    if (d.front() == '.') d.remove_prefix(1);
    out += "; Domain=" + Sanitize(d, ValidPathByte);
  }
  if (expires) out += "; Expires=" + FormatHTTPDate(Time::From(*expires));
  if (max_age > 0) out += "; Max-Age=" + std::to_string(max_age);
  else if (max_age < 0) out += "; Max-Age=0";
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::Default: break;
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
  }
  return out;
}

std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter) {
  std::vector<Cookie> out;
  for (const std::string& full : h.Values("Cookie")) {
    std::string_view line = TrimSpaces(full);
    while (!line.empty()) {
      std::string_view part = line;
      size_t semi = line.find(';');
      if (semi != std::string_view::npos) {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      } else {
        line = {};
      }
      part = TrimSpaces(part);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = TrimSpaces(part.substr(0, eq));
      // A pair without '=' gets an empty value, which ParseValue accepts, so "flag" yields a
      // cookie named flag with value "".
      std::string_view raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!IsToken(name)) continue;
      if (!filter.empty() && filter != name) continue;
      Cookie c;
      if (!ParseValue(raw, c.value)) continue;
      c.name = std::string(name);
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace base::http
