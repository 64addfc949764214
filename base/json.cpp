#include "base/json.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "base/b64.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: needs an escape; 2: start of a multi-byte sequence; 3: "<" ">" "&".
constexpr std::array<uint8_t, 256> MakeClass() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 3;
  t['>'] = 3;
  t['&'] = 3;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = MakeClass();

inline void AppendU00(std::string& out, unsigned char c) {
  char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(esc, 6);
}

[[noreturn]] void Unsupported(double f) {
  const char* text = std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf";
  throw UnsupportedValue(std::string("json: unsupported value: ") + text);
}

// Containers are kept on an explicit stack, so writing a deeply nested value (the reader takes
// 10,000 levels) costs heap, not thread stack.
class Writer {
 public:
  Writer(std::string& out, const WriteOptions& o) : out_(out), o_(o) {}

  void Write(const Json& v, int depth) {
    Open(v, depth);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const bool array = f.v->is_array();
      if (f.next == f.v->size()) {
        if (o_.indent) Newline(f.depth);
        out_ += array ? ']' : '}';
        if (f.sorted != kUnsorted) sorted_.resize(f.sorted);
        stack_.pop_back();
        continue;
      }
      if (f.next > 0) out_ += ',';
      if (o_.indent) Newline(f.depth + 1);
      const size_t i = f.next++;
      const int depth = f.depth + 1;
      const Json* child;
      if (array) {
        child = &f.v->get_ref<const Json::array_t&>()[i];
      } else {
        const MemberEntry& m = f.sorted != kUnsorted ? *sorted_[f.sorted + i] : f.v->get_ref<const Json::object_t&>().begin()[static_cast<std::ptrdiff_t>(i)];
        AppendString(out_, m.first, o_.escape_html);
        if (o_.indent)
          out_.append(": ", 2);
        else
          out_ += ':';
        child = &m.second;
      }
      Open(*child, depth);  // may grow the stack: f is not used after this
    }
  }

 private:
  static constexpr size_t kUnsorted = static_cast<size_t>(-1);
  using MemberEntry = Json::object_t::value_type;
  struct Frame {
    const Json* v;     // a non-empty array or object
    int depth;
    size_t next = 0;   // elements or members written
    size_t sorted;     // where its members start in sorted_, when written in key order
  };

  // Writes a scalar or an empty container whole; opens any other container.
  void Open(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_.append("null", 4);
        return;
      case Json::value_t::boolean:
        if (v.get<bool>())
          out_.append("true", 4);
        else
          out_.append("false", 5);
        return;
      case Json::value_t::number_integer:
        Int(v.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        Int(v.get<uint64_t>());
        return;
      case Json::value_t::number_float:
        AppendFloat(out_, v.get<double>());
        return;
      case Json::value_t::string:
        AppendString(out_, v.get_ref<const std::string&>(), o_.escape_html);
        return;
      case Json::value_t::binary: {
        // Byte strings travel as standard Base64 text.
        const auto& bin = v.get_binary();
        const std::string_view bytes(reinterpret_cast<const char*>(bin.data()), bin.size());
        AppendString(out_, b64::StdEncode(bytes), o_.escape_html);
        return;
      }
      case Json::value_t::array:
        if (v.empty()) {
          out_.append("[]", 2);
          return;
        }
        out_ += '[';
        stack_.push_back({&v, depth, 0, kUnsorted});
        return;
      case Json::value_t::object: {
        if (v.empty()) {
          out_.append("{}", 2);
          return;
        }
        out_ += '{';
        size_t sorted = kUnsorted;
        const auto& obj = v.get_ref<const Json::object_t&>();
        if ((o_.sort_keys || (o_.sort_top_keys && depth == o_.base_depth)) && obj.size() > 1) {
          // One scratch list serves every level; an object's members sit above its parent's.
          sorted = sorted_.size();
          for (const auto& m : obj) sorted_.push_back(&m);
          std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(sorted), sorted_.end(),
                    [](const MemberEntry* a, const MemberEntry* b) { return a->first < b->first; });
        }
        stack_.push_back({&v, depth, 0, sorted});
        return;
      }
    }
  }

  template <typename I>
  void Int(I i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }

  void Newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 4, ' ');
  }

  std::string& out_;
  const WriteOptions& o_;
  std::vector<Frame> stack_;
  std::vector<const MemberEntry*> sorted_;
};

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const uint8_t cls = kClass[c];
    if (cls == 0 || (cls == 3 && !escape_html)) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      const size_t len = static_cast<size_t>(d.size);
      if (d.rune == utf8::kRuneError && len == 1) {
        out.append(s.data() + start, i - start);
        out.append("\\ufffd", 6);
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (d.rune == 0x2028 || d.rune == 0x2029) {
        out.append(s.data() + start, i - start);
        out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
        i += 3;
        start = i;
        continue;
      }
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default:
        AppendU00(out, c);
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) Unsupported(f);
  if (f == 0) {
    out.append(std::signbit(f) ? "-0" : "0");
    return;
  }
  // Shortest digits that read back as f, as d.ddde±XX.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  const double a = std::fabs(f);
  if (a < 1e-6 || a >= 1e21) {
    // Exponent form with the exponent's leading zero dropped: 1e-07 -> 1e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  // Plain digits: lay the shortest digits out around the decimal point.
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(buf + n - p)));
  char digits[24];
  size_t nd = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[nd++] = *q;
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, buf + n, exp);
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.", 2);
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

void Write(std::string& out, const Json& v, const WriteOptions& opts) {
  Writer w(out, opts);
  w.Write(v, opts.base_depth);
  if (opts.trailing_newline) out += '\n';
}

void SortKeys(Json& v) {
  // Level by level from an explicit list, as values may be nested as deep as the reader allows.
  std::vector<Json*> todo{&v};
  while (!todo.empty()) {
    Json& cur = *todo.back();
    todo.pop_back();
    if (cur.is_array()) {
      for (auto& e : cur) {
        if (e.is_structured()) todo.push_back(&e);
      }
      continue;
    }
    if (!cur.is_object()) continue;
    auto& obj = cur.get_ref<Json::object_t&>();
    // Keys are const inside the map: rebuild it in order.
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(obj.size());
    for (auto& m : obj) members.emplace_back(m.first, std::move(m.second));
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json::object_t sorted;
    sorted.reserve(members.size());
    for (auto& m : members) sorted.Json::object_t::Container::emplace_back(std::move(m.first), std::move(m.second));
    obj = std::move(sorted);
    for (auto& m : obj) {
      if (m.second.is_structured()) todo.push_back(&m.second);
    }
  }
}

Json Copy(const Json& v) {
  auto shell = [](const Json& from) {
    if (from.is_array()) {
      Json a = Json::array();
      a.get_ref<Json::array_t&>().reserve(from.size());
      return a;
    }
    if (from.is_object()) {
      Json o = Json::object();
      o.get_ref<Json::object_t&>().reserve(from.size());
      return o;
    }
    return from;  // a scalar: its copy does not recurse
  };
  Json out = shell(v);
  struct Frame {
    const Json* from;
    Json* to;  // reserved to from's size, so it never moves while its members are added
    size_t next;
  };
  std::vector<Frame> stack;
  if (v.is_structured()) stack.push_back({&v, &out, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.from->size()) {
      stack.pop_back();
      continue;
    }
    const auto i = static_cast<std::ptrdiff_t>(f.next++);
    const Json* from;
    Json* to;
    if (f.from->is_array()) {
      from = &f.from->get_ref<const Json::array_t&>()[static_cast<size_t>(i)];
      auto& arr = f.to->get_ref<Json::array_t&>();
      arr.push_back(shell(*from));
      to = &arr.back();
    } else {
      const auto& m = f.from->get_ref<const Json::object_t&>().begin()[i];
      from = &m.second;
      auto& obj = f.to->get_ref<Json::object_t&>();
      obj.Json::object_t::Container::emplace_back(m.first, shell(*from));
      to = &obj.back().second;
    }
    if (from->is_structured() && !from->empty()) stack.push_back({from, to, 0});
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Decoding.

namespace {

constexpr size_t kMaxDepth = 10000;

// Thrown past the reader's value budget.
struct ValueBudget {};
// Thrown past the reader's byte budget.
struct ByteBudget {};

// The block glibc hands out for a request of n bytes on a 64-bit machine: n and its 8-byte size
// word rounded up to 16, at least 32; from 128 KiB (its first threshold for mapping a block of its
// own) whole pages, as a mapped block takes.
constexpr size_t Chunk(size_t n) {
  if (n >= size_t{128} << 10) return (n + 16 + 4095) & ~size_t{4095};
  return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t{15});
}
// libstdc++ keeps this many bytes of a string inside it.
constexpr size_t kInlineText = 15;
// The buffer of a string of that capacity, if it has one.
constexpr size_t TextBlock(size_t capacity) { return capacity > kInlineText ? Chunk(capacity + 1) : 0; }
// The values that live in a block of their own, apart from their slot in the parent.
constexpr size_t kStringValue = Chunk(sizeof(Json::string_t));
constexpr size_t kArrayValue = Chunk(sizeof(Json::array_t));
constexpr size_t kObjectValue = Chunk(sizeof(Json::object_t));

class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& opts)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        values_left_(opts.max_values == 0 ? SIZE_MAX : opts.max_values),
        max_held_(opts.max_bytes == 0 ? SIZE_MAX : opts.max_bytes) {}

  // Also keep, for each member of a top-level object, the text of its value as written.
  void KeepRawMembers(std::vector<std::string_view>* raw) { raw_ = raw; }

  // The most the decode held at once, in bytes as allocated.
  size_t most_held() const { return most_held_; }

  // Containers are kept on an explicit stack, so deep nesting costs heap, not thread stack.
  Json Document() {
    std::vector<Frame> stack;
    const char* context = "looking for beginning of value";
    Json v;
    const unsigned char* member_start = nullptr;  // of the top-level object's member being read
    while (true) {
      SkipSpace();
      if (p_ == end_) Unexpected(context);
      if (stack.size() == 1) member_start = p_;
      if (values_left_-- == 0) throw ValueBudget{};
      const unsigned char c = *p_;
      if (c == '[' || c == '{') {
        if (stack.size() >= kMaxDepth) Unexpected("exceeded max depth");
        ++p_;
        SkipSpace();
        Take(c == '[' ? kArrayValue : kObjectValue);
        if (p_ != end_ && *p_ == (c == '[' ? ']' : '}')) {
          ++p_;
          v = c == '[' ? Json::array() : Json::object();
        } else {
          Room(stack);
          stack.emplace_back(c == '[' ? Json::array() : Json::object());
          if (c == '{') Key(stack.back());
          continue;
        }
      } else {
        v = Scalar(context);
      }
      // A whole value: hand it to the open containers, closing those that end here.
      while (true) {
        if (stack.empty()) {
          SkipSpace();
          if (p_ != end_) Unexpected("after top-level value");
          if (!type_error_.empty()) throw DecodeError(type_error_, type_error_offset_);
          return v;
        }
        Frame& f = stack.back();
        const bool array = f.value.is_array();
        if (array) {
          auto& a = f.value.get_ref<Json::array_t&>();
          Room(a);
          a.push_back(std::move(v));
        } else {
          const size_t at = Put(f, std::move(v));
          if (raw_ && stack.size() == 1) {
            const std::string_view text(reinterpret_cast<const char*>(member_start), static_cast<size_t>(p_ - member_start));
            if (at < raw_->size()) {
              (*raw_)[at] = text;
            } else {
              Room(*raw_);
              raw_->push_back(text);
            }
          }
        }
        SkipSpace();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          if (!array) Key(f);
          break;
        }
        if (p_ != end_ && *p_ == (array ? ']' : '}')) {
          ++p_;
          v = std::move(f.value);
          Give(TextBlock(f.key.capacity()) + Chunk(f.index.size() * sizeof(uint64_t)));
          stack.pop_back();
          continue;
        }
        Unexpected(array ? "after array element" : "after object key:value pair");
      }
      context = "looking for beginning of value";
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& text) { throw DecodeError(text, static_cast<size_t>(p_ - begin_)); }
  [[noreturn]] void Unexpected(const char* context) {
    if (p_ == end_) Fail("unexpected end of JSON input");
    // The offending byte is quoted as the rune of the same number.
    Fail("invalid character " + QuoteRune(*p_) + " " + context);
  }
  // Inside a token the end of input reads as the space the platform's scanner feeds it there.
  [[noreturn]] void Unfinished(const char* context) {
    if (p_ == end_) Fail(std::string("invalid character ' ' ") + context);
    Unexpected(context);
  }

  // Counts a block about to be taken, failing first when it would pass the budget.
  void Take(size_t bytes) {
    if (bytes > max_held_ - held_) throw ByteBudget{};
    held_ += bytes;
    most_held_ = std::max(most_held_, held_);
  }
  void Give(size_t bytes) { held_ -= bytes; }

  // Room for one more element, grown as push_back grows it (twice the size), the new block
  // counted while the old one is still held.
  template <class Vector>
  void Room(Vector& v) {
    if (v.size() < v.capacity()) return;
    const size_t old = v.capacity();
    const size_t want = old == 0 ? 1 : 2 * old;
    Take(Chunk(want * sizeof(typename Vector::value_type)));
    v.reserve(want);
    Give(Chunk(old * sizeof(typename Vector::value_type)));
  }
  // Room for n more bytes of text, grown as appending grows it.
  void TextRoom(std::string& s, size_t n) {
    if (s.capacity() - s.size() >= n) return;
    const size_t old = s.capacity();
    const size_t want = std::max(s.size() + n, 2 * old);
    Take(TextBlock(want));
    s.reserve(want);
    Give(TextBlock(old));
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // `context` names what was being looked for, for the error text.
  Json Scalar(const char* context) {
    switch (*p_) {
      case '"': {
        std::string s;
        String(s);
        Take(kStringValue);
        return Json(std::move(s));
      }
      case 't':
        Literal("true");
        return Json(true);
      case 'f':
        Literal("false");
        return Json(false);
      case 'n':
        Literal("null");
        return Json(nullptr);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Number();
        Unexpected(context);
    }
  }

  void Literal(const char* word) {
    ++p_;
    for (const char* w = word + 1; *w; ++w, ++p_) {
      if (p_ == end_ || *p_ != static_cast<unsigned char>(*w)) {
        const std::string context = std::string("in literal ") + word + " (expecting " +
                                    QuoteRune(static_cast<unsigned char>(*w)) + ")";
        Unfinished(context.c_str());
      }
    }
  }

  Json Number() {
    const unsigned char* start = p_;
    bool integral = true;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) Unfinished("in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) Unfinished("after decimal point in numeric literal");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) Unfinished("in exponent of numeric literal");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* s = reinterpret_cast<const char*>(start);
    const char* e = reinterpret_cast<const char*>(p_);
    if (integral) {
      if (*s == '-') {
        int64_t i = 0;
        auto r = std::from_chars(s, e, i);
        // "-0" keeps its sign, as a float: there is no negative integer zero.
        if (r.ec == std::errc() && r.ptr == e) return i == 0 ? Json(-0.0) : Json(i);
      } else {
        uint64_t u = 0;
        auto r = std::from_chars(s, e, u);
        if (r.ec == std::errc() && r.ptr == e) return Json(u);
      }
    }
    double d = 0;
    auto r = std::from_chars(s, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as (nearly) zero; overflow is refused as the platform does.
      d = std::strtod(std::string(s, e).c_str(), nullptr);
      if (std::isinf(d)) {
        if (type_error_.empty()) {
          type_error_ = UnmarshalTypeErrorText("number " + std::string(s, e), "float64");
          type_error_offset_ = static_cast<size_t>(p_ - begin_);
        }
        d = 0;
      }
    }
    return Json(d);
  }

  uint32_t Hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = p_ == end_ ? -1 : HexDigit(*p_);
      if (h < 0) Unfinished("in \\u hexadecimal character escape");
      v = v << 4 | static_cast<uint32_t>(h);
      ++p_;
    }
    return v;
  }

  // Reads the escape-free run of a "\uXXXX" second half of a surrogate pair, if present.
  bool PeekLowSurrogate(uint32_t& lo) {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    uint32_t v = 0;
    for (int k = 2; k < 6; ++k) {
      const int h = HexDigit(p_[k]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    if (v < 0xDC00 || v > 0xDFFF) return false;
    lo = v;
    return true;
  }

  void String(std::string& out) {
    ++p_;  // opening quote
    const unsigned char* run = p_;
    while (true) {
      if (p_ == end_) Unexpected("");
      const unsigned char c = *p_;
      if (c == '"') {
        TextRoom(out, static_cast<size_t>(p_ - run));
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
        ++p_;
        return;
      }
      if (c < 0x20) Unexpected("in string literal");
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      // The run, and the at most 4 bytes of what follows it.
      TextRoom(out, static_cast<size_t>(p_ - run) + 4);
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (c >= 0x80) {
        const utf8::Decoded d =
            utf8::DecodeRune(std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_)));
        const size_t len = static_cast<size_t>(d.size);
        if (d.rune == utf8::kRuneError && len == 1) {
          utf8::AppendRune(out, utf8::kRuneError);
          ++p_;
        } else {
          out.append(reinterpret_cast<const char*>(p_), len);
          p_ += len;
        }
        run = p_;
        continue;
      }
      ++p_;  // backslash
      if (p_ == end_) Unfinished("in string escape code");
      switch (*p_) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ++p_;
          uint32_t r = Hex4();
          if (r >= 0xD800 && r <= 0xDFFF) {
            uint32_t lo = 0;
            if (r < 0xDC00 && PeekLowSurrogate(lo)) {
              p_ += 6;
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              r = utf8::kRuneError;
            }
          }
          utf8::AppendRune(out, r);
          run = p_;
          continue;
        }
        default:
          Unexpected("in string escape code");
      }
      ++p_;
      run = p_;
    }
  }

  struct Frame {
    explicit Frame(Json v) : value(std::move(v)) {}
    Json value;
    std::string key;  // of the member being read
    // Duplicate keys: the last value wins, in the place of the first. Large objects get an index
    // of their members by key, open addressing over a power of two slots, at most half of them
    // used: each slot is a member's hash (high 32 bits) and its place plus one (0: empty).
    std::vector<uint64_t> index;
  };

  // A member's key and its colon.
  void Key(Frame& f) {
    SkipSpace();
    if (p_ == end_ || *p_ != '"') Unexpected("looking for beginning of object key string");
    f.key.clear();
    String(f.key);
    SkipSpace();
    if (p_ == end_ || *p_ != ':') Unexpected("after object key");
    ++p_;
  }

  static uint32_t KeyHash(std::string_view key) { return static_cast<uint32_t>(std::hash<std::string_view>{}(key)); }

  // Moves the index to a table of `slots` slots.
  void Reindex(Frame& f, size_t slots) {
    Take(Chunk(slots * sizeof(uint64_t)));
    std::vector<uint64_t> next(slots, 0);
    const size_t mask = slots - 1;
    for (const uint64_t e : f.index) {
      if (e == 0) continue;
      size_t i = (e >> 32) & mask;
      while (next[i] != 0) i = (i + 1) & mask;
      next[i] = e;
    }
    Give(Chunk(f.index.size() * sizeof(uint64_t)));
    f.index.swap(next);
  }

  // Returns the member's place in the object.
  size_t Put(Frame& f, Json value) {
    auto& o = f.value.get_ref<Json::object_t&>();
    auto member = [&o](size_t i) -> Json::object_t::value_type& { return *(o.begin() + static_cast<std::ptrdiff_t>(i)); };
    constexpr size_t kLinear = 16;
    if (o.size() < kLinear) {
      for (size_t i = 0; i < o.size(); ++i) {
        if (member(i).first == f.key) {
          member(i).second = std::move(value);
          return i;
        }
      }
    } else {
      if (f.index.empty()) {
        Reindex(f, 4 * kLinear);
        const size_t mask = f.index.size() - 1;
        for (size_t i = 0; i < o.size(); ++i) {
          const uint32_t h = KeyHash(member(i).first);
          size_t at = h & mask;
          while (f.index[at] != 0) at = (at + 1) & mask;
          f.index[at] = uint64_t{h} << 32 | (i + 1);
        }
      }
      const uint32_t h = KeyHash(f.key);
      const size_t mask = f.index.size() - 1;
      size_t at = h & mask;
      for (; f.index[at] != 0; at = (at + 1) & mask) {
        const uint64_t e = f.index[at];
        if (static_cast<uint32_t>(e >> 32) != h) continue;
        const size_t i = static_cast<size_t>(e & 0xffffffff) - 1;
        if (member(i).first == f.key) {
          member(i).second = std::move(value);
          return i;
        }
      }
      f.index[at] = uint64_t{h} << 32 | (o.size() + 1);
    }
    Room(o);
    o.Json::object_t::Container::emplace_back(std::move(f.key), std::move(value));
    if (!f.index.empty() && 2 * o.size() > f.index.size()) Reindex(f, 2 * f.index.size());
    return o.size() - 1;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::string type_error_;
  size_t type_error_offset_ = 0;
  std::vector<std::string_view>* raw_ = nullptr;
  size_t values_left_;  // values the text may still hold
  size_t max_held_;     // bytes the decode may hold
  size_t held_ = 0;
  size_t most_held_ = 0;
};

// Runs the parser into out, which is left unchanged on failure.
Error Decode(Parser& p, Json& out, const ReadOptions& opts) {
  Error err;
  try {
    out = p.Document();
  } catch (const DecodeError& e) {
    err = NewError(e.what());
  } catch (const ValueBudget&) {
    err = std::make_shared<TooManyValues>(opts.max_values);
  } catch (const ByteBudget&) {
    err = std::make_shared<TooLarge>(opts.max_bytes);
  }
  if (opts.most_held) *opts.most_held = p.most_held();
  return err;
}

std::atomic<int> give_back_state{0};  // 0: idle; 1: running; 2: running and asked again

}  // namespace

std::string TooManyValues::Error() const { return "json: more than " + std::to_string(limit_) + " values"; }

const TooManyValues* AsTooManyValues(const base::Error& err) { return dynamic_cast<const TooManyValues*>(err.get()); }

std::string TooLarge::Error() const {
  return "json: value too large to decode (more than " + std::to_string(limit_) + " bytes decoded)";
}

const TooLarge* AsTooLarge(const base::Error& err) { return dynamic_cast<const TooLarge*>(err.get()); }

void GiveBackFreed() {
  int s = give_back_state.load();
  while (true) {
    if (s == 0 && give_back_state.compare_exchange_weak(s, 1)) break;
    if (s == 2 || (s == 1 && give_back_state.compare_exchange_weak(s, 2))) return;
  }
  while (true) {
    ::malloc_trim(0);
    int running = 1;
    if (give_back_state.compare_exchange_strong(running, 0)) return;
    give_back_state.store(1);  // asked again meanwhile: what that caller freed is after this trim's start
  }
}

Json Parse(std::string_view text) { return Parser(text, {}).Document(); }

Error Unmarshal(std::string_view text, Json& out, const ReadOptions& opts) {
  Parser p(text, opts);
  return Decode(p, out, opts);
}

Error UnmarshalRawMembers(std::string_view text, Json& out, std::vector<std::string_view>& raw, const ReadOptions& opts) {
  std::vector<std::string_view> kept;
  Parser p(text, opts);
  p.KeepRawMembers(&kept);
  if (Error err = Decode(p, out, opts)) return err;
  raw = std::move(kept);
  if (!out.is_object()) raw.clear();
  return nullptr;
}

std::string UnmarshalTypeErrorText(std::string_view value, std::string_view go_type, std::string_view field) {
  std::string s = "json: cannot unmarshal ";
  s += value;
  if (field.empty()) {
    s += " into Go value of type ";
  } else {
    s += " into Go struct field ";
    s += field;
    s += " of type ";
  }
  s += go_type;
  return s;
}

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace base::json
