/*
 * Parses and formats media types with their parameters, maps file extensions to types, and guesses
 * a type from a body's first bytes. ParseMediaType takes the parameters one at a time and holds
 * starred names aside, so that Stitch can join their RFC 2231 pieces after the loop.
 * FormatMediaType goes the other way and quotes any value that is not a bare token.
 * TypeByExtension reads a table built on first use from a builtin list and /etc/mime.types.
 * DetectContentType tries HTML signatures, then a fixed list of byte signatures in order, and
 * falls back to binary or plain text according to the bytes present.
 */
#include "base/http/mime.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/ascii.h"
#include "base/strconv.h"

namespace base::http {
namespace {

// std::strchr also finds the string's terminating NUL, so '\0' has to be excluded explicitly.
bool IsTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Token characters are visible ASCII, above space and below DEL, that are not separators.
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  return s;
}

// Splits a leading token off v.
std::string_view ConsumeToken(std::string_view& v) {
  // When the first character is not a token character, the result is empty and v is unchanged.
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  std::string_view tok = v.substr(0, i);
  v.remove_prefix(i);
  return tok;
}

// A token or a quoted string; false when v holds neither.
bool ConsumeValue(std::string_view& v, std::string& out) {
  // On success v is left just past the value. Inside quotes a backslash escapes only a separator,
  // so a\"b gives a"b, while \x keeps both the backslash and x. A raw CR or LF, or a missing
  // closing quote, fails.
  out.clear();
  if (v.empty()) return false;
  if (v.front() != '"') {
    std::string_view tok = ConsumeToken(v);
    out = std::string(tok);
    return !tok.empty();
  }
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
    } else if (c == '\r' || c == '\n') {
      return false;
    } else {
      out.push_back(c);
    }
  }
  return false;  // no closing quote
}

// Accepts a single token, or token/token with nothing after it; a bare "text" with no slash
// passes.
Error CheckMediaType(std::string_view s) {
  std::string_view rest = s;
  if (ConsumeToken(rest).empty()) return NewError("mime: no media type");
  if (rest.empty()) return nullptr;
  if (rest.front() != '/') return NewError("mime: expected slash after first token");
  rest.remove_prefix(1);
  if (ConsumeToken(rest).empty()) return NewError("mime: expected token after slash");
  if (!rest.empty()) return NewError("mime: unexpected content after media subtype");
  return nullptr;
}

// "%XX" decoded; false on a bad escape.
bool PercentHexUnescape(std::string_view s, std::string& out) {
  // Each '%' needs two hex digits after it. "a%2" fails because i + 2 reaches the end, while "%2F"
  // gives '/'.
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) return false;
    out.push_back(static_cast<char>(HexDigit(s[i + 1]) << 4 | HexDigit(s[i + 2])));
    i += 2;
  }
  return true;
}

// An RFC 2231 extended value, "charset'language'text"; only UTF-8 and US-ASCII are read.
bool Decode2231(std::string_view v, std::string& out) {
  // For "utf-8''a%20b" the charset is utf-8, the empty language between the quotes is ignored, and
  // the text after the second quote decodes to "a b". Fewer than two quotes, or another charset,
  // fails.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = ASCIILower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return PercentHexUnescape(v.substr(q2 + 1), out);
}

// Joins the RFC 2231 pieces of each name ("name*", or "name*0", "name*1*", ...) into params.
void Stitch(const std::map<std::string, std::map<std::string, std::string>>& continuation,
            std::map<std::string, std::string>& params) {
  // A single "name*" piece takes precedence over numbered ones and is kept only if it decodes.
  // Otherwise pieces are joined from 0 upward and stop at the first missing number, so name*0 and
  // name*2 without name*1 give piece 0 alone. A piece that fails to decode is dropped while the
  // rest are still joined.
  for (const auto& [name, pieces] : continuation) {
    std::string value;
    if (auto it = pieces.find(name + "*"); it != pieces.end()) {
      if (Decode2231(it->second, value)) params[name] = value;
      continue;
    }
    bool valid = false;
    std::string joined;
    for (int n = 0;; ++n) {
      const std::string simple = name + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      // Only the first piece names the charset; the others are just %-encoded.
      if (n == 0 ? Decode2231(it->second, value) : PercentHexUnescape(it->second, value)) joined += value;
    }
    if (valid) params[name] = joined;
  }
}

}  // namespace

// The media type is the text before the first ';', trimmed and lower-cased. Each parameter is ';',
// a token, '=', and a value, with blanks allowed between them. Names are lower-cased; values are
// kept as written.
Error ParseMediaType(std::string_view v, std::string& media_type,
                     std::map<std::string, std::string>& params) {
  params.clear();
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  media_type = ASCIILower(TrimASCIISpace(base));
  if (Error e = CheckMediaType(media_type)) {
    media_type.clear();
    return e;
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  // Parameters with a "*" in their name, by the name before it.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  while (!rest.empty()) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    std::string_view r = rest;
    bool ok = false;
    std::string key, value;
    if (r.front() == ';') {
      r.remove_prefix(1);
      r = TrimLeft(r);
      key = ASCIILower(ConsumeToken(r));
      r = TrimLeft(r);
      if (!key.empty() && !r.empty() && r.front() == '=') {
        r.remove_prefix(1);
        r = TrimLeft(r);
        ok = ConsumeValue(r, value);
      }
    }
    // Anything that is not a whole parameter fails the parse and clears params. The exception is a
    // lone trailing ';', so "text/plain; a=1;" gives a=1.
    if (!ok) {
      if (TrimASCIISpace(rest) == ";") break;  // a trailing semicolon
      params.clear();
      return NewError("mime: invalid media parameter");
    }
    // A name containing '*' is filed in continuation under the part before the star, e.g.
    // "title*0" under "title". A repeated name in either map fails and clears both media_type and
    // params.
    size_t star = key.find('*');
    auto& into = star == std::string::npos ? params : continuation[key.substr(0, star)];
    if (into.count(key)) {
      media_type.clear();
      params.clear();
      return NewError("mime: duplicate parameter name");
    }
    into[key] = value;
    rest = r;
  }
  // Stitched values are written after the plain ones, so a decodable "title*" replaces a plain
  // "title".
  Stitch(continuation, params);
  return nullptr;
}

// The type and the names are lower-cased, and parameters come out in the map's sorted order. An
// empty value, or one holding any non-token character, is quoted with '"' and '\' escaped: {x: a
// b} gives "; x=\"a b\"".
std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params) {
  std::string out = ASCIILower(type);
  for (const auto& [k, v] : params) {
    out += "; ";
    out += ASCIILower(k);
    out.push_back('=');
    bool token = !v.empty() && std::all_of(v.begin(), v.end(), IsTokenChar);
    if (token) {
      out += v;
    } else {
      out.push_back('"');
      for (char c : v) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
    }
  }
  return out;
}

namespace {

// exact keys extensions as written and lower keys their lower-cased forms, so a lookup can try the
// case-sensitive match first.
struct ExtTable {
  std::unordered_map<std::string, std::string> exact;
  std::unordered_map<std::string, std::string> lower;
};

const ExtTable& Extensions() {
  // Built once, on the first call, as a function-local static; later changes to /etc/mime.types
  // are not seen.
  static const ExtTable table = [] {
    ExtTable t;
    const std::pair<const char*, const char*> builtin[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // emplace never replaces an entry, so builtins win over the file, and within the file the
    // first line naming an extension wins. A missing file leaves only the builtins.
    for (const auto& [ext, type] : builtin) {
      t.exact.emplace(ext, type);
      t.lower.emplace(ext, type);
    }
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      // Types under text/ get a UTF-8 charset, matching the builtin text entries; a line holding
      // only a type adds nothing.
      if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
      while (fields >> ext) {
        t.exact.emplace("." + ext, type);
        t.lower.emplace("." + ASCIILower(ext), type);
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

// The leading dot is expected. For ".HTML" there is no exact entry, so lower-cased ".html" is
// tried; the result is empty when neither table has it.
std::string TypeByExtension(std::string_view ext) {
  const ExtTable& t = Extensions();
  auto it = t.exact.find(std::string(ext));
  if (it != t.exact.end()) return it->second;
  it = t.lower.find(ASCIILower(ext));
  return it == t.lower.end() ? std::string() : it->second;
}

namespace {

// Vertical tab is not counted as whitespace here.
bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// A signature compared byte by byte after masking the data.
struct Masked {
  std::string_view mask, pat;
  bool skip_ws;
  const char* ct;
};

// Takes the literal's size instead of stopping at the first NUL, so embedded zero bytes stay in
// the pattern.
#define SV(s) std::string_view(s, sizeof(s) - 1)

// Each data byte ANDed with its mask byte must equal the pattern byte, so a zero mask byte matches
// anything. Leading whitespace is skipped only when skip_ws is set. On a mismatch the result is an
// empty view, which the caller tests.
std::string_view MatchMasked(const Masked& m, std::string_view data, size_t first) {
  if (m.skip_ws) data.remove_prefix(first);
  if (data.size() < m.pat.size()) return {};
  for (size_t i = 0; i < m.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i]))
      return {};
  }
  return m.ct;
}

// For letters in the signature, bit 0x20 of the data byte is cleared, so "<html>" matches "<HTML".
// The byte after the signature must be a space or '>', so "<br/>" does not match, and neither does
// "<a" at the very end.
bool MatchHtml(std::string_view sig, std::string_view data, size_t first) {
  data.remove_prefix(first);
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(sig[i]);
    unsigned char db = static_cast<unsigned char>(data[i]);
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  char tt = data[sig.size()];
  return tt == ' ' || tt == '>';
}

// The first four bytes are the box length, big-endian; it must be a multiple of 4 and fit within
// the data. Brands follow from byte 8 in 4-byte steps, and any starting with "mp4" matches. A box
// of 8 or less checks no brand.
bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// Only the first 512 bytes are examined. first is the offset past leading whitespace and is used
// by the HTML checks and the XML mask. The first match wins: HTML, then the table from top to
// bottom.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t first = 0;
  while (first < data.size() && IsWS(static_cast<unsigned char>(data[first]))) ++first;

  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",   "<BODY",  "<BR", "<P", "<!--"};
  for (std::string_view sig : kHtml) {
    if (MatchHtml(sig, data, first)) return "text/html; charset=utf-8";
  }

  // The 34 zero mask bytes let any leading bytes pass, so only the two bytes at offset 34 are
  // compared.
  static const std::string kEotPat = std::string(34, '\0') + "LP";
  static const std::string kEotMask = std::string(34, '\0') + "\xFF\xFF";
  struct Sig {
    enum Kind { Exact, Mask, Mp4 } kind;
    std::string_view a, b;  // exact: prefix; masked: mask, pattern
    bool skip_ws;
    const char* ct;
  };
  static const Sig kSigs[] = {
      {Sig::Mask, SV("\xFF\xFF\xFF\xFF\xFF"), SV("<?xml"), true, "text/xml; charset=utf-8"},
      {Sig::Exact, SV("%PDF-"), {}, false, "application/pdf"},
      {Sig::Exact, SV("%!PS-Adobe-"), {}, false, "application/postscript"},
      {Sig::Mask, SV("\xFF\xFF\x00\x00"), SV("\xFE\xFF\x00\x00"), false, "text/plain; charset=utf-16be"},
      {Sig::Mask, SV("\xFF\xFF\x00\x00"), SV("\xFF\xFE\x00\x00"), false, "text/plain; charset=utf-16le"},
      {Sig::Mask, SV("\xFF\xFF\xFF\x00"), SV("\xEF\xBB\xBF\x00"), false, "text/plain; charset=utf-8"},
      {Sig::Exact, SV("\x00\x00\x01\x00"), {}, false, "image/x-icon"},
      {Sig::Exact, SV("\x00\x00\x02\x00"), {}, false, "image/x-icon"},
      {Sig::Exact, SV("BM"), {}, false, "image/bmp"},
      {Sig::Exact, SV("GIF87a"), {}, false, "image/gif"},
      {Sig::Exact, SV("GIF89a"), {}, false, "image/gif"},
      {Sig::Mask, SV("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"),
       SV("RIFF\x00\x00\x00\x00WEBPVP"), false, "image/webp"},
      {Sig::Exact, SV("\x89PNG\x0D\x0A\x1A\x0A"), {}, false, "image/png"},
      {Sig::Exact, SV("\xFF\xD8\xFF"), {}, false, "image/jpeg"},
      {Sig::Mask, SV("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), SV("FORM\x00\x00\x00\x00" "AIFF"),
       false, "audio/aiff"},
      {Sig::Mask, SV("\xFF\xFF\xFF"), SV("ID3"), false, "audio/mpeg"},
      {Sig::Mask, SV("\xFF\xFF\xFF\xFF\xFF"), SV("OggS\x00"), false, "application/ogg"},
      {Sig::Mask, SV("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), SV("MThd\x00\x00\x00\x06"), false, "audio/midi"},
      {Sig::Mask, SV("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), SV("RIFF\x00\x00\x00\x00" "AVI "),
       false, "video/avi"},
      {Sig::Mask, SV("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), SV("RIFF\x00\x00\x00\x00WAVE"),
       false, "audio/wave"},
      {Sig::Mp4, {}, {}, false, "video/mp4"},
      {Sig::Exact, SV("\x1A\x45\xDF\xA3"), {}, false, "video/webm"},
      {Sig::Mask, kEotMask, kEotPat, false, "application/vnd.ms-fontobject"},
      {Sig::Exact, SV("\x00\x01\x00\x00"), {}, false, "font/ttf"},
      {Sig::Exact, SV("OTTO"), {}, false, "font/otf"},
      {Sig::Exact, SV("ttcf"), {}, false, "font/collection"},
      {Sig::Exact, SV("wOFF"), {}, false, "font/woff"},
      {Sig::Exact, SV("wOF2"), {}, false, "font/woff2"},
      {Sig::Exact, SV("\x1F\x8B\x08"), {}, false, "application/x-gzip"},
      {Sig::Exact, SV("PK\x03\x04"), {}, false, "application/zip"},
      {Sig::Exact, SV("Rar!\x1A\x07\x00"), {}, false, "application/x-rar-compressed"},
      {Sig::Exact, SV("Rar!\x1A\x07\x01\x00"), {}, false, "application/x-rar-compressed"},
      {Sig::Exact, SV("\x00\x61\x73\x6D"), {}, false, "application/wasm"},
  };
  for (const Sig& s : kSigs) {
    switch (s.kind) {
      case Sig::Exact:
        if (data.substr(0, s.a.size()) == s.a) return s.ct;
        break;
      case Sig::Mask:
        if (!MatchMasked(Masked{s.a, s.b, s.skip_ws, s.ct}, data, first).empty()) return s.ct;
        break;
      case Sig::Mp4:
        if (MatchMp4(data)) return s.ct;
        break;
    }
  }
  // With no signature matched, a control byte other than tab, LF, FF, CR or ESC marks the data as
  // binary. Empty or all-whitespace data comes out as plain text.
  for (size_t i = first; i < data.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace base::http
