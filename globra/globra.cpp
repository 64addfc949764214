/*
 * Compiles a wildcard pattern into rules that alternate literal runs and wildcard runs, then
 * matches a whole text in one left-to-right pass. Compile applies the options before Parse,
 * because Parse folds literals as it reads them; Parse also records the longest literal so Match
 * can size its search window. Match walks the rules, using IndexOf to find each literal (anchored,
 * or at its first or last occurrence, as set by the wildcard before it), and gives each wildcard a
 * capture. Text is decoded one UTF-8 character at a time, and an undecodable byte ends any search.
 * Each Match ends in Record, which publishes the subject and captures under a mutex.
 */
#include "globra/globra.h"

#include <array>

namespace globra {
namespace {

// Callers test only this value, so a real U+FFFD in the text, which decodes with its true length
// of 3, is treated as undecodable too.
constexpr char32_t kBad = 0xFFFD;

// Decodes one character at the start of s. Invalid or truncated sequences, overlong forms and
// surrogates give (U+FFFD, 1), so U+FFFD always means "cannot be decoded" to the matcher.
std::pair<char32_t, std::size_t> Decode(std::string_view s) {
  // Reads the byte as unsigned so the range tests below work whatever the signedness of char.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The default range is the plain continuation range; narrower bounds for the second byte reject
  // overlong forms and out-of-range values.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 are left out because they could only start overlong forms. Example: C3 A9 gives
  // (0x03 << 6) | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kBad, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0 the second byte must be at least A0, which rules out overlongs below U+0800; after
    // ED it must be at most 9F, which excludes the surrogates.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {kBad, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 the second byte must be at least 90, which rules out overlongs; after F4 it must be
    // at most 8F, which caps the value at U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kBad, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  // Stray continuation bytes and F5 to FF end up here.
  return {kBad, 1};
}

void Encode(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Uses the same thresholds as Encode; it gives the byte length of a literal as stored in its rule.
std::size_t Utf8Len(char32_t r) { return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4; }

// Single characters folded to another code point; ranges are tested before these.
constexpr std::pair<char32_t, char32_t> kFoldSingles[] = {
    {0x00C0, 0x00E0}, {0x00C1, 0x00E1}, {0x00C2, 0x00E2}, {0x00C4, 0x00E4}, {0x00C5, 0x00E5},
    {0x00C6, 0x00E6}, {0x00C7, 0x00E7}, {0x00C8, 0x00E8}, {0x00C9, 0x00E9}, {0x00CA, 0x00EA},
    {0x00CB, 0x00EB}, {0x00CC, 0x00EC}, {0x00CD, 0x00ED}, {0x00CE, 0x00EE}, {0x00CF, 0x00EF},
    {0x00D0, 0x00F0}, {0x00D1, 0x00F1}, {0x00D3, 0x00F3}, {0x00D4, 0x00F4}, {0x00D5, 0x00F5},
    {0x00D6, 0x00F6}, {0x00D8, 0x00F8}, {0x00D9, 0x00F9}, {0x00DB, 0x00FB}, {0x00DC, 0x00FC},
    {0x00DD, 0x00FD}, {0x00DE, 0x00FE},
    {0x0100, 0x0101}, {0x0102, 0x0103}, {0x0104, 0x0105}, {0x0106, 0x0107}, {0x010C, 0x010D},
    {0x010E, 0x010F}, {0x0110, 0x0111}, {0x0112, 0x0113}, {0x0116, 0x0117}, {0x0118, 0x0119},
    {0x011A, 0x011B}, {0x012A, 0x012B}, {0x012E, 0x012F}, {0x0139, 0x013A}, {0x013D, 0x013E},
    {0x0141, 0x0142}, {0x0143, 0x0144}, {0x0147, 0x0148}, {0x014C, 0x014D}, {0x0152, 0x0153},
    {0x0154, 0x0155}, {0x0158, 0x0159}, {0x015A, 0x015B}, {0x0160, 0x0161}, {0x0164, 0x0165},
    {0x016A, 0x016B}, {0x016E, 0x016F}, {0x0172, 0x0173}, {0x0179, 0x017A}, {0x017B, 0x017C},
    {0x0218, 0x0219}, {0x021A, 0x021B},
    {0x0178, 0x00FF}, {0x0130, 0x0069}, {0x0386, 0x03AC}, {0x0388, 0x03AD}, {0x0389, 0x03AE},
    {0x038A, 0x03AF}, {0x038C, 0x03CC}, {0x038E, 0x03CD}, {0x038F, 0x03CE},
};

// ASCII takes the fast path, and nothing below U+00C0 folds further. The ranges shift Greek, basic
// Cyrillic and fullwidth Latin capitals by 32 (U+0391 gives U+03B1) and Armenian by 48. The
// singles table is checked only after that, and characters it does not list, such as U+00D2, come
// back unchanged.
char32_t Fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0xC0) return r;
  if (r >= 0x0391 && r <= 0x03A9) return r + 32;
  if (r >= 0x0410 && r <= 0x042F) return r + 32;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  if (r >= 0x0531 && r <= 0x0556) return r + 48;
  for (const auto& [from, to] : kFoldSingles) {
    if (from == r) return to;
  }
  return r;
}

bool IsWildcard(char32_t r, bool extm) {
  return r == '*' || r == '?' || (extm && (r == '+' || r == '.'));
}

// Anchored means the literal must start at pos. Lazy takes the first occurrence and Greedy the
// last.
enum class Mode { Anchored, Lazy, Greedy };

// Locates a literal in text from pos. Returns the end offset of the found occurrence or npos.
// The window holds the last n characters read, kept as a ring over buf.
std::size_t IndexOf(std::string_view text, std::size_t pos, const std::u32string& lit, bool fold,
                    Mode mode, char32_t* buf) {
  // n is never zero, because a literal rule is only created with at least one character. buf must
  // hold n entries, which Match guarantees through window_.
  const std::size_t n = lit.size();
  std::size_t head = 0;  // ring index of the oldest character
  // Fills the window with the first n characters; running out of text or meeting an undecodable
  // byte means no occurrence.
  for (std::size_t i = 0; i < n; ++i) {
    if (pos >= text.size()) return std::string_view::npos;
    auto [r, size] = Decode(text.substr(pos));
    if (r == kBad) return std::string_view::npos;
    buf[i] = fold ? Fold(r) : r;
    pos += size;
  }
  auto window_is_lit = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[(head + i) % n] != lit[i]) return false;
    }
    return true;
  };
  std::size_t found = std::string_view::npos;
  for (;;) {
    // Greedy keeps sliding and remembers the latest end. For example, "aa" in "aaa" records 2 and
    // then 3, and returns 3.
    if (window_is_lit()) {
      if (mode != Mode::Greedy) return pos;
      found = pos;
    } else if (mode == Mode::Anchored) {
      return std::string_view::npos;
    }
    if (pos >= text.size()) break;
    auto [r, size] = Decode(text.substr(pos));
    // Nothing past an undecodable byte is searched, so Greedy returns the last occurrence before
    // it.
    if (r == kBad) break;
    // Overwrites the oldest character and advances head, so the ring stays in reading order
    // starting from head.
    buf[head] = fold ? Fold(r) : r;
    head = (head + 1) % n;
    pos += size;
  }
  return found;
}

std::string Quote(char32_t r) {
  std::string s;
  Encode(r, s);
  return s;
}

}  // namespace

// These only set flags; they take effect because Compile runs every option before Parse.
void CaseInsensitive(Matcher& m) { m.fold_ = true; }
void Extended(Matcher& m) { m.extm_ = true; }

std::pair<std::shared_ptr<Matcher>, base::Error> Compile(std::string_view pattern,
                                                         std::initializer_list<Option> options) {
  // The constructor is private and Compile is a friend, which is why plain new is used here.
  std::shared_ptr<Matcher> m(new Matcher());
  for (const auto& opt : options) {
    if (opt) opt(*m);
  }
  // On error the partly built matcher is dropped.
  if (auto err = m->Parse(pattern)) return {nullptr, err};
  return {m, nullptr};
}

// cur gathers either a wildcard run or a literal run; switching kinds closes it. For example,
// "a*?b" gives the rules "a", "*?" and "b".
base::Error Matcher::Parse(std::string_view pattern) {
  Rule cur;
  bool escaped = false;
  auto close = [&] {
    rules_.push_back(std::move(cur));
    cur = Rule{};
  };
  auto literal = [&](char32_t r) {
    if (!cur.verb.empty()) close();
    // Literals are folded here so IndexOf can compare them directly with folded text characters.
    cur.subj += fold_ ? Fold(r) : r;
  };
  for (std::size_t i = 0; i < pattern.size();) {
    auto [r, size] = Decode(pattern.substr(i));
    i += size;
    // An escape can only be set in extended mode; it turns a wildcard character or a backslash
    // into a literal.
    if (escaped) {
      escaped = false;
      if (r == '*' || r == '?' || r == '+' || r == '.' || r == '\\') {
        literal(r);
        continue;
      }
      return base::NewError("cannot escape '" + Quote(r) + "'");
    }
    if (IsWildcard(r, extm_)) {
      if (!cur.subj.empty()) close();
      cur.verb += static_cast<char>(r);
    } else if (r == '\\' && extm_) {
      escaped = true;
    } else {
      literal(r);
    }
  }
  if (escaped) return base::NewError("dangling escape");
  if (!cur.verb.empty() || !cur.subj.empty()) close();

  // Literals get their byte length and widen window_. Each wildcard run counts once, for one
  // capture. Valid runs are a single character, or "*?" and "+?" in extended mode, which shrink to
  // one character with stop set.
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    Rule& r = rules_[i];
    if (r.verb.empty()) {
      for (char32_t c : r.subj) r.slen += Utf8Len(c);
      if (r.subj.size() > window_) window_ = r.subj.size();
      continue;
    }
    ++wildcards_;
    if (r.verb.size() == 1) continue;
    if (r.verb.size() == 2 && extm_ && (r.verb == "*?" || r.verb == "+?")) {
      r.verb.resize(1);
      // stop is only set when a literal follows, so a lazy star at the end acts as a plain star.
      r.stop = i + 1 < rules_.size() && rules_[i + 1].verb.empty();
      continue;
    }
    // A two-character run in simple mode gets the simple-mode message; longer runs always get the
    // plain one.
    if (r.verb.size() == 2 && !extm_) return base::NewError("bad pattern '" + r.verb + "' for simple mode");
    return base::NewError("bad pattern '" + r.verb + "'");
  }
  // Starts with every capture unset, so Captures called before any Match returns unset pairs.
  catch_.assign(wildcards_ + 1, Capture{});
  return nullptr;
}

bool Matcher::Match(std::string_view text) const {
  // The captures are local to the call, so concurrent calls never share them until Record.
  std::vector<Capture> catches(wildcards_ + 1);
  if (rules_.empty()) {
    // The empty pattern matches any text but records no subject and only unset captures.
    Record({}, std::move(catches), false);
    return true;
  }
  // Literals are short; keep the search window on the stack unless one is not.
  std::array<char32_t, 64> small;
  std::vector<char32_t> large;
  char32_t* buf = small.data();
  // A literal longer than 64 characters moves the window to the heap.
  if (window_ > small.size()) {
    large.resize(window_);
    buf = large.data();
  }

  const std::size_t len = text.size();
  catches[0] = {0, static_cast<std::ptrdiff_t>(len)};
  std::size_t pos = 0;
  std::size_t ci = 1;  // next capture
  // The first literal is anchored at offset 0; each wildcard then sets the mode for the literal
  // after it.
  Mode mode = Mode::Anchored;
  auto finish = [&](bool ok) {
    Record(text, std::move(catches), ok);
    return ok;
  };
  // Returns 0 both at the end of the text and at an undecodable byte, so "+", "." and "?" fail on
  // a bad byte.
  auto take_char = [&]() -> std::size_t {  // size of a valid character at pos, 0 if none
    if (pos >= len) return 0;
    auto [r, size] = Decode(text.substr(pos));
    return r == kBad ? 0 : size;
  };

  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    const bool last = i + 1 == rules_.size();
    const auto at = static_cast<std::ptrdiff_t>(pos);
    if (rule.verb.empty()) {
      std::size_t end = IndexOf(text, pos, rule.subj, fold_, mode, buf);
      if (end == std::string_view::npos) return finish(false);
      const auto start = static_cast<std::ptrdiff_t>(end) - static_cast<std::ptrdiff_t>(rule.slen);
      if (i > 0 && (rules_[i - 1].verb == "*" || rules_[i - 1].verb == "+")) catches[ci - 1].end = start;
      pos = end;
      continue;
    }
    switch (rule.verb[0]) {
      case '*':
        catches[ci++] = {at, at};
        // A star at the end of the text succeeds only if it is the last rule, so "a*b" fails on
        // "a".
        if (pos == len) return finish(last);
        mode = rule.stop ? Mode::Lazy : Mode::Greedy;
        break;
      case '+': {
        // "+" takes exactly one character here; the rest is absorbed by the next literal's search
        // or by the tail extension below.
        std::size_t size = take_char();
        if (size == 0) return finish(false);
        pos += size;
        catches[ci++] = {at, static_cast<std::ptrdiff_t>(pos)};
        if (pos == len) return finish(last);
        mode = rule.stop ? Mode::Lazy : Mode::Greedy;
        break;
      }
      case '.': {
        std::size_t size = take_char();
        if (size == 0) return finish(false);
        pos += size;
        catches[ci++] = {at, static_cast<std::ptrdiff_t>(pos)};
        mode = Mode::Anchored;
        break;
      }
      case '?': {
        // "?" may match nothing only at the end of the text and as the last rule; "a?" on "a"
        // records {1, 1}.
        if (pos == len) {
          catches[ci++] = {at, at};
          return finish(last);
        }
        std::size_t size = take_char();
        if (size == 0) return finish(false);
        pos += size;
        catches[ci++] = {at, static_cast<std::ptrdiff_t>(pos)};
        mode = Mode::Anchored;
        break;
      }
    }
  }
  const std::string& tail = rules_.back().verb;
  // A trailing "*" or "+" absorbs the rest of the text. Otherwise the text must be used up
  // exactly: lazy "*?\.txt" stops at offset 5 of "a.txt.txt", which is not 9, so it fails.
  if (tail == "*" || tail == "+") {
    catches[ci - 1].end = static_cast<std::ptrdiff_t>(len);
    return finish(true);
  }
  return finish(pos == len);
}

// Subject and captures are replaced together under the lock, so readers see the pair from
// whichever call ended last, and a failure resets both.
void Matcher::Record(std::string_view text, std::vector<Capture> catches, bool matched) const {
  std::lock_guard lock(mu_);
  if (matched) {
    subj_.assign(text);
    catch_ = std::move(catches);
  } else {
    subj_.clear();
    catch_.assign(wildcards_ + 1, Capture{});
  }
}

// Re-adds the lazy '?' and escapes literal wildcard characters and backslashes, so simple "a+b.c"
// becomes "a\+b\.c". Literals appear in folded form.
std::string Matcher::String() const {
  std::string out;
  for (const Rule& r : rules_) {
    if (!r.verb.empty()) {
      out += r.verb;
      if (r.stop) out += '?';
      continue;
    }
    for (char32_t c : r.subj) {
      if (c == '*' || c == '+' || c == '.' || c == '?' || c == '\\') out += '\\';
      Encode(c, out);
    }
  }
  return out;
}

std::string Matcher::Subject() const {
  std::lock_guard lock(mu_);
  return subj_;
}

std::vector<Capture> Matcher::Captures() const {
  std::lock_guard lock(mu_);
  return catch_;
}

}  // namespace globra
