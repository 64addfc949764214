#include "base/http/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.h"
#include "base/strconv.h"

namespace base::http {
namespace {

const std::vector<std::string>& NoValues() {
  static const std::vector<std::string> none;
  return none;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

enum class Mode { Query, PathSegment, Path, Fragment };

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::Query: return true;
        case Mode::Fragment: return false;
      }
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::Query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Error Unescape(std::string_view s, bool query, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
        return NewError("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return nullptr;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>& Values::List(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? NoValues() : it->second;
}

bool Values::Has(std::string_view key) const { return values_.count(std::string(key)) > 0; }

void Values::Set(std::string key, std::string value) {
  auto& v = values_[std::move(key)];
  v.clear();
  v.push_back(std::move(value));
}

void Values::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) { values_.erase(std::string(key)); }

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : values_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Error ParseQuery(std::string_view query, Values& out) {
  Error first;
  while (!query.empty()) {
    std::string_view pair = query;
    size_t amp = query.find('&');
    if (amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view k = pair, v;
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    std::string key, value;
    if (Error e = Unescape(k, true, key)) {
      if (!first) first = e;
      continue;
    }
    if (Error e = Unescape(v, true, value)) {
      if (!first) first = e;
      continue;
    }
    out.Add(std::move(key), std::move(value));
  }
  return first;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::Query); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::PathSegment); }
Error QueryUnescape(std::string_view s, std::string& out) { return Unescape(s, true, out); }
Error PathUnescape(std::string_view s, std::string& out) { return Unescape(s, false, out); }

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return {};
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty()) {
    std::string decoded;
    if (!Unescape(raw_path, false, decoded) && decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::Path);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

std::string URL::Redacted() const {
  std::string out;
  if (!scheme.empty()) out = scheme + "://";
  out += host;
  std::string p = EscapedPath();
  if (!p.empty() && p.front() != '/' && !host.empty()) out.push_back('/');
  out += p;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!scheme.empty() || !host.empty()) {
    out += "//";
    if (!user_info.empty()) out += user_info + "@";
    out += host;
  }
  std::string p = EscapedPath();
  if (!p.empty() && p.front() != '/' && !host.empty()) out.push_back('/');
  out += p;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::Fragment);
  return out;
}

Values URL::Query() const {
  Values v;
  ParseQuery(raw_query, v);
  return v;
}

namespace {

Error FromView(const boost::urls::url_view& u, URL& out) {
  out = URL{};
  out.scheme = ASCIILower(u.scheme());
  if (u.has_userinfo()) out.user_info = std::string(u.encoded_userinfo());
  if (u.has_authority()) out.host = std::string(u.encoded_host_and_port());
  std::string_view enc = u.encoded_path();
  if (Error e = Unescape(enc, false, out.path)) return e;
  if (Escape(out.path, Mode::Path) != enc) out.raw_path = std::string(enc);
  if (u.has_query()) out.raw_query = std::string(u.encoded_query());
  if (u.has_fragment()) {
    if (Error e = Unescape(u.encoded_fragment(), false, out.fragment)) return e;
  }
  return nullptr;
}

}  // namespace

Error ParseURL(std::string_view text, URL& out) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return NewError("parse \"" + std::string(text.substr(0, text.find('?'))) + "\": invalid URL");
  return FromView(*r, out);
}

Error ParseRequestURI(std::string_view text, URL& out) {
  if (text == "*") {
    out = URL{};
    out.path = "*";
    return nullptr;
  }
  if (!text.empty() && text.front() == '/') {
    auto r = boost::urls::parse_origin_form(text);
    if (!r) return NewError("invalid request URI");
    return FromView(*r, out);
  }
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return NewError("invalid request URI");
  return FromView(*r, out);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace base::http
