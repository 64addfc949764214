/*
 * Escapes, unescapes and parses URLs and query strings. ShouldEscape decides, for each URL part
 * given by a Mode, which bytes stay as they are. That one table drives Escape, the checks inside
 * Unescape, and ValidEncoded's test of whether a sender's encoding may be kept. ParseURL splits
 * off the fragment, then Parse narrows one view in a fixed order: scheme, query, authority
 * (through ParseAuthority and ParseHost), then path. String, RequestURI and Redacted rebuild text
 * from the decoded fields, preferring raw_path and raw_fragment while those still decode to the
 * same value.
 */
#include "base/http/url.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/strconv.h"

namespace base::http {
namespace {

// One shared empty vector, so a missing key or an empty list can be returned by reference without
// allocating.
const std::vector<std::string>& NoValues() {
  static const std::vector<std::string> none;
  return none;
}

// Which part of a URL a byte belongs to; each part leaves a different set of characters unescaped.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

// Letters and digits are never escaped. In Host and Zone, the sub-delims, ':', brackets and '<',
// '>', '"' stay as they are. Reserved characters depend on the mode: '/' stays in Path but is
// escaped in PathSegment, and all of them are escaped in QueryComponent. Everything else is
// escaped, including space and every byte from 0x80 up. The only exceptions are '!', '(', ')' and
// '*' in a Fragment.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delims, ":" and brackets for "[v6]:port", and the few left that hosts could not
    // carry otherwise (they cannot %-encode ASCII).
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        // Host and Zone reach here only for '/', '?' and '@', since the other reserved characters
        // returned false above; these three fall through and are escaped.
        case Mode::Host: case Mode::Zone: break;
      }
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Allowed bytes are copied. In a query component a space becomes '+'. Every other byte becomes '%'
// and two uppercase hex digits. For example, "a b" gives "a%20b" as a path segment and "a+b" as a
// query component; a literal '+' in a query is written "%2B", so decoding it back cannot confuse
// it with a space.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return NewError("invalid URL escape " + Quote(s)); }

// Clears out, then decodes s into it. A '%' needs two hex digits after it, else the error quotes
// up to three bytes from the '%' (a trailing "%4" quotes "%4"). In query components '+' becomes a
// space. Host and Zone add the checks below. Returns nullptr on success; on failure out holds what
// was decoded so far.
Error Unescape(std::string_view s, Mode mode, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
        return EscapeError(s.substr(i, 3));
      }
      // For example "%7c" gives 0x7 << 4 | 0xC = 0x7C, which is '|'.
      int v = HexDigit(s[i + 1]) << 4 | HexDigit(s[i + 2]);
      std::string_view esc = s.substr(i, 3);
      // A host may %-encode only non-ASCII bytes, and "%25" for the zone of a scoped address.
      if (mode == Mode::Host && v < 0x80 && esc != "%25") return EscapeError(esc);
      // A zone may escape only what it could carry unescaped (and spaces, which some systems use).
      if (mode == Mode::Zone && esc != "%25" && v != ' ' && ShouldEscape(static_cast<unsigned char>(v), Mode::Host)) {
        return EscapeError(esc);
      }
      out.push_back(static_cast<char>(v));
      // Skips the two hex digits; the loop's ++i then moves past the second one.
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      // A raw ASCII byte in a host must be one the host may carry unescaped, so "a b" fails on the
      // space. Bytes from 0x80 up pass through as they are.
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && ShouldEscape(c, mode)) {
        return NewError("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      }
      out.push_back(static_cast<char>(c));
    }
  }
  return nullptr;
}

// Whether s may stand in a URL as it is: used to keep a sender's own encoding of a path.
bool ValidEncoded(std::string_view s, Mode mode) {
  // Reserved marks, '@', brackets and '%' pass in every mode, so "/a%7cb" counts as valid. A '%'
  // is not checked here; KeptOrEscaped confirms the escapes by decoding.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

}  // namespace

// An empty vector leaves v_ null, so an empty list owns no storage.
ValueList::ValueList(std::vector<std::string> v) {
  if (!v.empty()) v_ = std::make_shared<std::vector<std::string>>(std::move(v));
}

const std::vector<std::string>& ValueList::get() const { return v_ ? *v_ : NoValues(); }

// Copy on write. A new vector is made when there is none, and a private copy when another
// ValueList shares this one (use_count above 1). The other copies therefore never see the new
// value.
void ValueList::push_back(std::string v) {
  if (!v_) {
    v_ = std::make_shared<std::vector<std::string>>();
  } else if (v_.use_count() > 1) {
    v_ = std::make_shared<std::vector<std::string>>(*v_);
  }
  v_->push_back(std::move(v));
}

// Three cases. An empty list shares more's vector outright. A list that alone owns its vector
// appends in place. A shared list builds a merged vector, so the other holders keep their old
// values.
void ValueList::Append(const ValueList& more) {
  if (more.empty()) return;
  if (empty()) {
    v_ = more.v_;
    return;
  }
  if (v_.use_count() == 1) {
    v_->insert(v_->end(), more.begin(), more.end());
    return;
  }
  auto merged = std::make_shared<std::vector<std::string>>();
  merged->reserve(size() + more.size());
  merged->insert(merged->end(), v_->begin(), v_->end());
  merged->insert(merged->end(), more.begin(), more.end());
  v_ = std::move(merged);
}

// The map's comparator is std::less<std::string>, so each lookup builds a std::string copy of key.
// A missing key and an empty list both give "".
std::string Values::Get(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>& Values::List(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? NoValues() : it->second.get();
}

bool Values::Has(std::string_view key) const { return values_.count(std::string(key)) > 0; }

// operator[] creates the key if needed. clear drops the shared vector, so the push_back writes to
// a fresh one: the key ends with exactly one value, and copies elsewhere keep theirs.
void Values::Set(std::string key, std::string value) {
  auto& v = values_[std::move(key)];
  v.clear();
  v.push_back(std::move(value));
}

void Values::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) { values_.erase(std::string(key)); }

// std::map walks keys in ascending order. Each key is escaped once, one key=value pair is written
// per value, and pairs are joined by '&'. A key with an empty list writes nothing. For example
// {b:["x y"], a:["1"]} gives "a=1&b=x+y".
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

// Each '&'-separated pair is handled on its own. Empty pairs are skipped, a pair without '=' gets
// an empty value, and "a=b=c" splits at the first '=' into "a" and "b=c". A failing pair is
// dropped and later pairs still parse. The semicolon error is assigned unconditionally, while
// escape errors only fill an empty err.
Error ParseQuery(std::string_view query, Values& out) {
  Error err;
  while (!query.empty()) {
    std::string_view pair = query;
    size_t amp = query.find('&');
    if (amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      // The last pair: empty the view so the loop ends.
      query = {};
    }
    // A ";" is reported over any escape error, as the platform does.
    if (pair.find(';') != std::string_view::npos) {
      err = NewError("invalid semicolon separator in query");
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
    if (Error e = Unescape(k, Mode::QueryComponent, key)) {
      if (!err) err = e;
      continue;
    }
    if (Error e = Unescape(v, Mode::QueryComponent, value)) {
      if (!err) err = e;
      continue;
    }
    out.Add(std::move(key), std::move(value));
  }
  return err;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::QueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::PathSegment); }
Error QueryUnescape(std::string_view s, std::string& out) { return Unescape(s, Mode::QueryComponent, out); }
Error PathUnescape(std::string_view s, std::string& out) { return Unescape(s, Mode::PathSegment, out); }

namespace {

// Accepts "" or ':' followed only by digits, so a bare ":" counts as an empty port.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "host:port" where the port is all digits; brackets of an IPv6 host are dropped.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view hp) {
  std::string_view host = hp, port;
  // The last ':' is used so the colons inside "[::1]:80" stay with the host. In "[::1]" the text
  // after the last ':' is "1]", not digits, so nothing is split; the brackets are then removed,
  // giving host "::1".
  size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(hp.substr(colon))) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

namespace {

// The sender's encoding when it is valid and still decodes to the field, else the default one.
std::string KeptOrEscaped(const std::string& raw, const std::string& decoded, Mode mode) {
  // raw is kept only if it passes ValidEncoded and decodes back to the field, so a field changed
  // after parsing is escaped afresh. For example, raw_path "/a%7cb" with path "/a|b" is returned
  // as is; once path becomes "/c", Escape gives "/c".
  if (!raw.empty() && ValidEncoded(raw, mode)) {
    std::string d;
    if (!Unescape(raw, mode, d) && d == decoded) return raw;
  }
  return Escape(decoded, mode);
}

}  // namespace

std::string URL::EscapedPath() const {
  // In Path mode '*' would be written as %2A, so the bare "*" target is returned unchanged.
  if (path == "*" && raw_path.empty()) return "*";
  return KeptOrEscaped(raw_path, path, Mode::Path);
}

std::string URL::EscapedFragment() const { return KeptOrEscaped(raw_fragment, fragment, Mode::Fragment); }

// An opaque URL is used as it stands, with the scheme put back in front when it begins with "//".
// Otherwise the encoded path is used, or "/" when it is empty. The query is appended raw, and a
// bare '?' is written when force_query is set.
std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

// Writes only scheme, host and path, so user_info is dropped along with the query and fragment.
// For an opaque URL, scheme and opaque are all that is written.
std::string URL::Redacted() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) return out + opaque;
  if (!scheme.empty() || !host.empty()) out += "//";
  out += Escape(host, Mode::Host);
  std::string p = EscapedPath();
  if (!p.empty() && p.front() != '/' && !host.empty()) out.push_back('/');
  out += p;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool has_user = !user_info.empty();
    if ((!scheme.empty() || !host.empty() || has_user) && !(omit_host && host.empty() && !has_user)) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += user_info + "@";
      out += Escape(host, Mode::Host);
    }
    std::string p = EscapedPath();
    if (!p.empty() && p.front() != '/' && !host.empty()) out.push_back('/');
    // A first segment with ":" would read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

// Parses raw_query afresh on each call; failing pairs are dropped and the error is discarded.
Values URL::Query() const {
  Values v;
  ParseQuery(raw_query, v);
  return v;
}

namespace {

// The scheme before the first ":", when the text starts with one.
Error GetScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  // Letters continue a possible scheme. Digits, '+', '-' and '.' continue it too, but as the first
  // byte they mean there is no scheme. Any other byte ends the scan, and only a ':' after at least
  // one byte splits a scheme off. So "1a:b" has no scheme, "a:b/c" gives "a" with rest "b/c",
  // ":foo" is an error, and "abc" has no scheme.
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return nullptr;
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return nullptr;
  }
  return nullptr;
}

// For a bracketed host, the last ']' closes the address and only ":digits" may follow it.
// Otherwise the first ':' starts a port that must be all digits. The whole text, port included, is
// then decoded with Host rules, so host keeps its port ("[::1]:99").
Error ParseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return NewError("invalid port " + Quote(colon_port) + " after host");
    // "%25" starts the zone of a scoped address ("[fe80::1%25en0]"), which has laxer escaping.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces are decoded separately and then joined. The text before the zone uses
      // Host rules, the zone from "%25" up to ']' uses Zone rules, and ']' plus the port uses Host
      // rules. For example "[fe80::1%25en0]" gives "[fe80::1" + "%en0" + "]".
      std::string a, b, c;
      if (Error e = Unescape(host.substr(0, zone), Mode::Host, a)) return e;
      if (Error e = Unescape(host.substr(zone, close - zone), Mode::Zone, b)) return e;
      if (Error e = Unescape(host.substr(close), Mode::Host, c)) return e;
      out = a + b + c;
      return nullptr;
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    // The first ":" starts the port: "h:80:80" is refused rather than read as host "h:80".
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return NewError("invalid port " + Quote(colon_port) + " after host");
  }
  return Unescape(host, Mode::Host, out);
}

// Only letters, digits and the listed marks pass; '^' or any byte from 0x80 up fails. A '%' is not
// checked here; the Unescape calls in ParseAuthority check it.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL& out) {
  // The last '@' separates the user info, so an earlier '@' stays in the user info. The host is
  // parsed first, so a bad host is reported before bad user info.
  size_t at = authority.rfind('@');
  if (Error e = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), out.host)) return e;
  if (at == std::string_view::npos) return nullptr;
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return NewError("net/url: invalid userinfo");
  // Kept in the form String writes back: each part decoded, then escaped again.
  size_t colon = info.find(':');
  std::string user, pass;
  // The user ends at the first ':'; with no ':', npos makes it all of info. For example
  // "u%3Ax:p%40w" decodes to "u:x" and "p@w", and escaping these again gives back "u%3Ax" and
  // "p%40w".
  if (Error e = Unescape(info.substr(0, colon), Mode::UserPassword, user)) return e;
  out.user_info = Escape(user, Mode::UserPassword);
  if (colon != std::string_view::npos) {
    if (Error e = Unescape(info.substr(colon + 1), Mode::UserPassword, pass)) return e;
    out.user_info += ":" + Escape(pass, Mode::UserPassword);
  }
  return nullptr;
}

// raw_path is kept only when the input differs from what Escape would write. "/a%7cb" keeps it,
// since Escape gives "/a%7Cb"; "/a%20b" leaves it empty.
Error SetPath(std::string_view p, URL& out) {
  if (Error e = Unescape(p, Mode::Path, out.path)) return e;
  out.raw_path = Escape(out.path, Mode::Path) == p ? std::string() : std::string(p);
  return nullptr;
}

// Resets out and refuses control bytes anywhere, the query included, before any other check. With
// via_request set, an empty text and a rootless path are refused, and a scheme-less "//..." is
// read as a path.
Error Parse(std::string_view raw, bool via_request, URL& out) {
  out = URL{};
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return NewError("net/url: invalid control character in URL");
  }
  if (raw.empty() && via_request) return NewError("empty url");
  if (raw == "*") {
    out.path = "*";
    return nullptr;
  }
  std::string_view scheme, rest;
  if (Error e = GetScheme(raw, scheme, rest)) return e;
  out.scheme = ASCIILower(scheme);
  // A single trailing '?' with no other '?' sets force_query and leaves raw_query empty. Otherwise
  // the first '?' splits off the query, which is kept raw and never checked for escapes.
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    out.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!out.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b.c").
      out.opaque = std::string(rest);
      return nullptr;
    }
    if (via_request) return NewError("invalid URI for request");
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return NewError("first path segment in URL cannot contain colon");
    }
  }
  if ((!out.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error e = ParseAuthority(authority, out)) return e;
  } else if (!out.scheme.empty() && rest.starts_with('/')) {
    out.omit_host = true;
  }
  return SetPath(rest, out);
}

// The platform's *url.Error text; the query stays out of it, as it may hold a token.
Error Wrap(std::string_view text, const Error& e) {
  return NewError("parse " + Quote(text.substr(0, text.find('?'))) + ": " + e->Error());
}

}  // namespace

Error ParseURL(std::string_view text, URL& out) {
  // Splits at the first '#', so "p#f#g" leaves fragment "f#g", which String writes as "f%23g".
  // Errors from Parse quote the text without the fragment; fragment errors quote the whole text.
  // raw_fragment is kept only when it differs from Escape's output.
  size_t hash = text.find('#');
  std::string_view u = text.substr(0, hash);
  if (Error e = Parse(u, false, out)) return Wrap(u, e);
  if (hash == std::string_view::npos) return nullptr;
  std::string_view frag = text.substr(hash + 1);
  if (Error e = Unescape(frag, Mode::Fragment, out.fragment)) return Wrap(text, e);
  out.raw_fragment = Escape(out.fragment, Mode::Fragment) == frag ? std::string() : std::string(frag);
  return nullptr;
}

Error ParseRequestURI(std::string_view text, URL& out) {
  // '#' is not split off here, so "/p?q#f" keeps "q#f" as raw_query.
  if (Error e = Parse(text, true, out)) return Wrap(text, e);
  return nullptr;
}

// One pass: r reads p while out is written. dotdot marks how far a ".." may back up: past the root
// '/' for rooted paths, or past the leading ".." elements otherwise. Empty and "." elements are
// dropped. For example "//a/./b/../c" writes "/a", then "/a/b", which ".." cuts back to "/a", and
// ends as "/a/c".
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
      // Backs up to the '/' before the last element, or to dotdot. So relative "a/b/.." leaves
      // "a", and "a/.." leaves "", which returns ".".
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
