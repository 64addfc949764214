/*
 * Implements Sprintf and Errorf as a printf-style formatter over a list of Value arguments. For
 * each %, Run reads the flags, an optional [n] argument index, a width and a precision (either may
 * come from an argument through '*'), then the verb. It passes the argument to PrintArg, which
 * picks a Fmt routine by the Value's kind, and every routine writes into one buffer. Mistakes
 * appear in the output as %!verb(...) markers, and leftover arguments as %!(EXTRA ...) unless an
 * index was used. Errorf also records the arguments of %w and wraps those errors so that Is can
 * reach them through Unwrap.
 */
#include "base/format.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace base {

// Only a non-null error changes the kind; a null one leaves the value as constructed.
Value::Value(Error e) {
  if (e) {
    kind_ = Kind::Error;
    type_ = e->TypeName();
    err_ = std::move(e);
  }
}

Value::Value(std::shared_ptr<const Formattable> f) {
  if (f) {
    kind_ = Kind::Custom;
    type_ = f->TypeName();
    custom_ = std::move(f);
  }
}

Value Value::FromJson(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_integer:
      return Value(j.get<long long>());
    case T::number_unsigned: {
      const auto u = j.get<unsigned long long>();
      // An unsigned JSON number that fits in long long becomes Int, so a small number prints the
      // same whichever way the parser stored it. Only values above 2^63-1 stay Uint.
      if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        return Value(static_cast<long long>(u));
      }
      return Value(u);
    }
    case T::number_float:
      return Value(j.get<double>());
    case T::string:
      return Value(j.get_ref<const std::string&>());
    case T::object:
    case T::array: {
      Value v;
      v.kind_ = Kind::Json;
      v.json_ = std::make_shared<const nlohmann::ordered_json>(json::Copy(j));
      // Objects and arrays carry the type names that %T prints for a map or a list.
      v.type_ = j.is_object() ? "map[string]interface {}" : "[]interface {}";
      return v;
    }
    default:
      return Value();
  }
}

namespace {

// Index 16 holds the letter used after 0 in the # prefix, in the same case as the digits.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

bool TooLarge(int x) { return x > 1'000'000 || x < -1'000'000; }

// Digits from s[start, end) as a number; stops at the first non-digit. A number above 10^6 is
// no number (too_large): a width or precision of that size would cost its size in memory.
struct ParsedNum {
  int num;
  bool ok;
  size_t next;
  bool too_large = false;
};
ParsedNum ParseNum(std::string_view s, size_t start, size_t end) {
  if (start >= end) return {0, false, end};
  int num = 0;
  bool isnum = false, too_large = false;
  size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Once the value is too large, num stops changing so it cannot overflow int. The loop still
    // reads the remaining digits, so next points past the whole run.
    if (!too_large) num = num * 10 + (s[i] - '0');
    too_large = too_large || TooLarge(num);
    isnum = true;
  }
  if (too_large) return {0, false, i, true};
  return {num, isnum, i};
}

// Inserts the separator every three digits from the right of a run of digits.
std::string Group(std::string_view digits, char sep) {
  if (digits.size() <= 3) return std::string(digits);
  std::string out;
  // The leading group takes the remainder. 1234567 has 7 digits, so the first group is 1, giving
  // 1,234,567.
  const size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits.substr(0, first));
  for (size_t i = first; i < digits.size(); i += 3) {
    out.push_back(sep);
    out.append(digits.substr(i, 3));
  }
  return out;
}

class Printer {
 public:
  explicit Printer(const FormatOptions& opts) : opts_(opts) {}

  std::string Run(std::string_view format, std::span<const Value> a);
  void PrintArg(const Value& v, char32_t verb);

  // Errorf mode: "%w" takes an error and records its argument index.
  bool wrap_errs = false;
  std::vector<size_t> wrapped;
  bool reordered() const { return reordered_; }

 private:
  void WritePadding(int n) {
    if (n <= 0) return;
    buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      buf_.append(s);
      return;
    }
    // Width counts runes, not bytes, so a two-byte "é" printed with %3s gets two pad characters.
    const int width = f_.wid - static_cast<int>(utf8::RuneCount(s));
    if (!f_.minus) {
      WritePadding(width);
      buf_.append(s);
    } else {
      buf_.append(s);
      WritePadding(width);
    }
  }
  // Used where a sign or prefix is already part of the string. Zero padding would land in front of
  // it, so blanks are used, and callers put any zeros into the number itself.
  void PadNoZero(std::string_view s) {
    const bool old = f_.zero;
    f_.zero = false;
    Pad(s);
    f_.zero = old;
  }
  std::string_view Truncate(std::string_view s) const {
    if (!f_.prec_present) return s;
    // Precision limits runes, not bytes. The loop steps by each decoded rune's size, so a
    // multi-byte character is never cut.
    int n = f_.prec;
    size_t i = 0;
    while (i < s.size()) {
      if (n <= 0) return s.substr(0, i);
      --n;
      i += static_cast<size_t>(utf8::DecodeRune(s.substr(i)).size);
    }
    return s;
  }
  void WriteRune(char32_t r) { utf8::AppendRune(buf_, r); }

  void BadVerb(const Value& v, char32_t verb);
  void FmtBool(bool b, const Value& v, char32_t verb);
  void FmtInteger(uint64_t u, bool is_signed, const Value& v, char32_t verb);
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);
  void FmtFloat(double x, int size, const Value& v, char32_t verb);
  void FmtFloatAs(double x, int size, char verb, int prec, bool group);
  void Alternate(std::string& num, char verb, int prec);
  void FmtString(const std::string& s, const Value& v, char32_t verb);
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtSx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void PrintJson(const nlohmann::ordered_json& j, char32_t verb);
  void PrintJsonElem(const nlohmann::ordered_json& j, char32_t verb);

  const FormatOptions& opts_;
  std::string buf_;
  Flags f_;
  bool erroring_ = false;
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

void Printer::BadVerb(const Value& v, char32_t verb) {
  // While erroring_ is set, an error or custom argument inside the marker prints as plain text, so
  // a bad verb on it cannot recurse into another marker.
  erroring_ = true;
  buf_ += "%!";
  WriteRune(verb);
  buf_.push_back('(');
  if (v.kind() == Value::Kind::Nil) {
    buf_ += "<nil>";
  } else {
    buf_ += v.type_name();
    buf_.push_back('=');
    PrintArg(v, 'v');
  }
  buf_.push_back(')');
  erroring_ = false;
}

void Printer::FmtBool(bool b, const Value& v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(b ? "true" : "false");
  } else {
    BadVerb(v, verb);
  }
}

void Printer::FmtInteger(uint64_t u, bool is_signed, const Value& v, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v prints unsigned values in hex with 0x; signed values stay decimal.
      if (f_.sharp_v && !is_signed) {
        const bool old = f_.sharp;
        f_.sharp = true;
        FmtIntegerBase(u, 16, false, 'v', kLowerHex);
        f_.sharp = old;
      } else {
        FmtIntegerBase(u, 10, is_signed, verb, kLowerHex);
      }
      break;
    case 'd':
      FmtIntegerBase(u, 10, is_signed, verb, kLowerHex);
      break;
    case 'b':
      FmtIntegerBase(u, 2, is_signed, verb, kLowerHex);
      break;
    case 'o':
    case 'O':
      FmtIntegerBase(u, 8, is_signed, verb, kLowerHex);
      break;
    case 'x':
      FmtIntegerBase(u, 16, is_signed, verb, kLowerHex);
      break;
    case 'X':
      FmtIntegerBase(u, 16, is_signed, verb, kUpperHex);
      break;
    case 'c':
      FmtC(u);  // a negative value is far above the last rune
      break;
    case 'q':
      FmtQc(u);
      break;
    case 'U':
      FmtUnicode(u);
      break;
    default:
      BadVerb(v, verb);
  }
}

void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  // Negation on the unsigned bits gives the magnitude. For the smallest int64 it gives 2^63, which
  // still prints correctly as an unsigned number.
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = -u;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // %.0d of zero prints no digits, only the width in blanks.
    if (prec == 0 && u == 0) {
      const bool old = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }
  std::string num;
  do {
    num.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  std::reverse(num.begin(), num.end());
  // Grouping applies only to decimal %d and %v, and only when the options ask for it.
  if (base == 10 && (verb == 'd' || verb == 'v') && opts_.group_thousands) {
    num = Group(num, opts_.group_separator);
  }
  if (static_cast<int>(num.size()) < prec) num.insert(0, static_cast<size_t>(prec) - num.size(), '0');
  if (f_.sharp) {
    switch (base) {
      case 2:
        num.insert(0, "0b");
        break;
      case 8:
        // %#o adds a leading 0 only when the digits do not already start with one, which
        // zero-filling by precision can produce.
        if (num[0] != '0') num.insert(0, "0");
        break;
      case 16:
        num.insert(0, 1, digits[16]);
        num.insert(0, "0");
        break;
    }
  }
  // %O always gets 0o, with or without the # flag.
  if (verb == 'O') num.insert(0, "0o");
  if (negative) {
    num.insert(0, "-");
  } else if (f_.plus) {
    num.insert(0, "+");
  } else if (f_.space) {
    num.insert(0, " ");
  }
  PadNoZero(num);
}

void Printer::FmtC(uint64_t c) {
  // Values past the last rune, including negative ones seen as huge unsigned values, print as the
  // replacement character.
  const char32_t r = c > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(c);
  std::string s;
  utf8::AppendRune(s, r);
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  const char32_t r = c > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(c);
  Pad(f_.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
}

void Printer::FmtUnicode(uint64_t u) {
  // At least four hex digits are printed, so 0x41 gives U+0041. The # flag adds the character in
  // quotes when it is printable: U+0041 'A'.
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string tail;
  if (f_.sharp && u <= utf8::kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    tail = " '";
    utf8::AppendRune(tail, static_cast<char32_t>(u));
    tail.push_back('\'');
  }
  std::string hex;
  do {
    hex.push_back(kUpperHex[u & 0xF]);
    u >>= 4;
  } while (u != 0);
  while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
  std::reverse(hex.begin(), hex.end());
  PadNoZero("U+" + hex + tail);
}

void Printer::FmtFloat(double x, int size, const Value& v, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloatAs(x, size, 'g', -1, opts_.group_thousands);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloatAs(x, size, static_cast<char>(verb), -1, false);
      break;
    case 'f':
    case 'e':
    case 'E':
      FmtFloatAs(x, size, static_cast<char>(verb), 6, false);
      break;
    case 'F':
      FmtFloatAs(x, size, 'f', 6, false);
      break;
    default:
      BadVerb(v, verb);
  }
}

void Printer::FmtFloatAs(double x, int size, char verb, int prec, bool group) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(x, verb, prec, size);
  // A sign is always put first, so later steps can test num[0] the same way every time and drop an
  // unwanted '+' at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(0, "+");
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Inf keeps its sign, '+' included. NaN drops its '+' unless the + or space flag asked for one.
  // Neither is zero-padded.
  if (num[1] == 'I' || num[1] == 'N') {
    std::string_view s = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) s.remove_prefix(1);
    PadNoZero(s);
    return;
  }
  if (f_.sharp && verb != 'b') Alternate(num, verb, prec);
  // Grouping for %v skips exponent forms and groups only the integer digits between the sign and
  // the point.
  if (group && num.find_first_of("eE") == std::string::npos) {
    const size_t dot = std::min(num.find('.'), num.size());
    num = num.substr(0, 1) + Group(std::string_view(num).substr(1, dot - 1), opts_.group_separator) + num.substr(dot);
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits: %08.2f of -3.5 writes '-', then three
    // zeros, then 3.50.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // The '+' that was not asked for is dropped here.
  Pad(std::string_view(num).substr(1));
}

// The "#" form: always a decimal point, and for %g-like verbs trailing zeros up to the precision
// (6 when none is given). As the platform does, the "x" of a %x mantissa counts as a digit and %X
// gets no zeros.
void Printer::Alternate(std::string& num, char verb, int prec) {
  int digits = 0;
  if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
  std::string tail;
  bool has_point = false, nonzero = false;
  for (size_t i = 1; i < num.size(); ++i) {
    const char c = num[i];
    if (c == '.') {
      has_point = true;
      continue;
    }
    if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
      tail = num.substr(i);
      num.resize(i);
      break;
    }
    if (c != '0') nonzero = true;
    // Digits are counted only from the first non-zero one, so the leading zeros of 0.001 do not
    // use up the precision.
    if (nonzero) --digits;
  }
  if (!has_point) {
    if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
    num.push_back('.');
  }
  if (digits > 0) num.append(static_cast<size_t>(digits), '0');
  num += tail;
}

void Printer::FmtString(const std::string& s, const Value& v, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's':
      FmtS(s);
      break;
    case 'x':
      FmtSx(s, kLowerHex);
      break;
    case 'X':
      FmtSx(s, kUpperHex);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      BadVerb(v, verb);
  }
}

void Printer::FmtSx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  // Here precision limits bytes, not runes.
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      // With the space flag each byte is its own field. %# x puts "0x" before every byte and a
      // space between bytes, so "ab" becomes 0x61 0x62, nine characters wide.
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  // %#q uses back quotes when CanBackquote allows it, otherwise a quoted string. The + flag
  // selects the ASCII-only quoting.
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
    return;
  }
  Pad(f_.plus ? QuoteToASCII(s) : Quote(s));
}

void Printer::PrintJsonElem(const nlohmann::ordered_json& j, char32_t verb) {
  // A JSON null inside a container prints as <nil> directly. Its Nil value would make PrintArg
  // report a bad verb for any verb other than v and T.
  if (j.is_null()) {
    buf_ += "<nil>";
  } else {
    PrintArg(Value::FromJson(j), verb);
  }
}

// Maps as "map[k:v ...]" in key order, lists as "[a b]". Open containers are kept on an
// explicit stack: a value may be nested as deep as the JSON reader allows.
void Printer::PrintJson(const nlohmann::ordered_json& root, char32_t verb) {
  using Json = nlohmann::ordered_json;
  struct Frame {
    bool object;
    // Pointers to the object's members, sorted by key so that maps print in key order whatever
    // order they were read in.
    std::vector<const Json::object_t::value_type*> members;  // in key order
    const Json::array_t* elems = nullptr;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const Json& j) {
    Frame f;
    f.object = j.is_object();
    if (f.object) {
      const auto& obj = j.get_ref<const Json::object_t&>();
      f.members.reserve(obj.size());
      for (const auto& m : obj) f.members.push_back(&m);
      std::sort(f.members.begin(), f.members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      buf_ += "map[";
    } else {
      f.elems = &j.get_ref<const Json::array_t&>();
      buf_.push_back('[');
    }
    stack.push_back(std::move(f));
  };
  open(root);
  while (!stack.empty()) {
    // Each turn either prints one element of the innermost open container or closes it. A nested
    // container is opened, and its elements print before the parent continues.
    Frame& f = stack.back();
    const size_t n = f.object ? f.members.size() : f.elems->size();
    if (f.next == n) {
      buf_.push_back(']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) buf_.push_back(' ');
    const Json* e;
    if (f.object) {
      const auto* m = f.members[f.next];
      // Keys go through PrintArg as strings, so the verb applies to them too: %q quotes keys and
      // values alike.
      PrintArg(Value(m->first), verb);
      buf_.push_back(':');
      e = &m->second;
    } else {
      e = &(*f.elems)[f.next];
    }
    ++f.next;
    if (e->is_structured()) {
      open(*e);  // f is not used after this
    } else {
      PrintJsonElem(*e, verb);
    }
  }
}

void Printer::PrintArg(const Value& v, char32_t verb) {
  using K = Value::Kind;
  if (v.kind() == K::Nil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(v, verb);
    }
    return;
  }
  // %T prints the type name for any kind except Nil.
  if (verb == 'T') {
    FmtS(v.type_name());
    return;
  }
  // %w is accepted only in Errorf mode and only for an error argument; it then prints as %v.
  if (verb == 'w') {
    if (v.kind() != K::Error || !wrap_errs) {
      BadVerb(v, verb);
      return;
    }
    verb = 'v';
  }
  switch (v.kind()) {
    case K::Bool:
      FmtBool(v.as_bool(), v, verb);
      break;
    case K::Int:
      FmtInteger(static_cast<uint64_t>(v.as_int()), true, v, verb);
      break;
    case K::Uint:
      FmtInteger(v.as_uint(), false, v, verb);
      break;
    case K::Float:
      FmtFloat(v.as_float(), v.type_name() == "float32" ? 32 : 64, v, verb);
      break;
    case K::String:
      FmtString(v.as_string(), v, verb);
      break;
    case K::Error:
    case K::Custom: {
      const std::string text = v.kind() == K::Error ? v.as_error()->Error() : v.as_custom()->String();
      if (erroring_) {
        FmtS(text);
      } else if (verb == 'v' && f_.sharp_v && v.type_name() == "*errors.errorString") {
        FmtS("&errors.errorString{s:" + Quote(text) + "}");
      } else if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        FmtString(text, v, verb);
      } else {
        BadVerb(v, verb);
      }
      break;
    }
    case K::Json:
      PrintJson(v.as_json(), verb);
      break;
    case K::Nil:
      break;
  }
}

// The index of "[n]" at i, if any: sets reordered_, and good_arg_num_ false on a bad index.
struct ArgNum {
  size_t arg;
  size_t next;
  bool found;
};

ArgNum ArgNumber(size_t arg_num, std::string_view format, size_t i, size_t num_args, bool& reordered,
                 bool& good) {
  // Anything other than '[' leaves the argument number unchanged.
  if (format.size() <= i || format[i] != '[') return {arg_num, i, false};
  reordered = true;
  std::string_view s = format.substr(i);
  // "[n]" with n counted from 1.
  size_t width = 1;
  bool ok = false;
  int index = 0;
  if (s.size() >= 3) {
    for (size_t k = 1; k < s.size(); ++k) {
      if (s[k] == ']') {
        const ParsedNum p = ParseNum(s, 1, k);
        // A bracket holding non-digits or nothing still moves past the ']', but ok stays false.
        if (!p.ok || p.next != k) {
          width = k + 1;
        } else {
          index = p.num - 1;
          width = k + 1;
          ok = true;
        }
        break;
      }
    }
  }
  // The index counts from 1, so "%[2]d" selects a[1]. An index of 0 or one beyond the argument
  // count is a bad index.
  if (ok && index >= 0 && static_cast<size_t>(index) < num_args) return {static_cast<size_t>(index), i + width, true};
  good = false;
  return {arg_num, i + width, ok};
}

// An integer argument for '*' width or precision.
bool IntFromArg(std::span<const Value> a, size_t& arg_num, int& num) {
  num = 0;
  // Each '*' uses up one argument if one is left. Only an integer within int and within ±10^6
  // counts; anything else gives 0 and reports failure.
  if (arg_num >= a.size()) return false;
  bool is_int = false;
  const Value& v = a[arg_num];
  if (v.kind() == Value::Kind::Int) {
    if (v.as_int() >= std::numeric_limits<int>::min() && v.as_int() <= std::numeric_limits<int>::max()) {
      num = static_cast<int>(v.as_int());
      is_int = true;
    }
  } else if (v.kind() == Value::Kind::Uint) {
    if (v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      num = static_cast<int>(v.as_uint());
      is_int = true;
    }
  }
  ++arg_num;
  if (TooLarge(num)) {
    num = 0;
    is_int = false;
  }
  return is_int;
}

std::string Printer::Run(std::string_view format, std::span<const Value> a) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  size_t i = 0;
  while (i < end) {
    // good_arg_num_ is reset for each directive, so one bad index marks only its own verb.
    good_arg_num_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    f_ = Flags{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // '0' has no effect after '-', because left alignment pads with blanks.
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    ArgNum an = ArgNumber(arg_num, format, i, a.size(), reordered_, good_arg_num_);
    arg_num = an.arg;
    i = an.next;
    after_index = an.found;

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(a, arg_num, f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative '*' width means left alignment: %*d with -5 pads on the right to 5.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      const ParsedNum p = ParseNum(format, i, end);
      if (p.too_large) buf_ += "%!(BADWIDTH)";
      f_.wid = p.num;
      f_.wid_present = p.ok;
      i = p.next;
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // A '.' counts as the start of a precision only if something follows it. A '.' at the very end
    // is read as the verb instead.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      an = ArgNumber(arg_num, format, i, a.size(), reordered_, good_arg_num_);
      arg_num = an.arg;
      i = an.next;
      after_index = an.found;
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(a, arg_num, f_.prec);
        // A negative '*' precision counts as no precision and adds BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        const ParsedNum p = ParseNum(format, i, end);
        f_.prec = p.num;
        f_.prec_present = p.ok;
        i = p.next;
        if (p.too_large) {
          buf_ += "%!(BADPREC)";
        } else if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // The last place for an index is just before the verb, as in %[2]d. If an index has just been
    // read, the code does not look for another one.
    if (!after_index) {
      an = ArgNumber(arg_num, format, i, a.size(), reordered_, good_arg_num_);
      arg_num = an.arg;
      i = an.next;
      after_index = an.found;
    }

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }
    // The verb is read as a whole UTF-8 rune, so a multi-byte verb is copied intact into the %!
    // markers.
    const utf8::Decoded d = utf8::DecodeRune(format.substr(i));
    const char32_t verb = d.rune;
    i += static_cast<size_t>(d.size);

    if (verb == '%') {
      buf_.push_back('%');
    } else if (!good_arg_num_) {
      buf_ += "%!";
      WriteRune(verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      buf_ += "%!";
      WriteRune(verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'w' && wrap_errs) wrapped.push_back(arg_num);
      if (verb == 'v') {  // not for %w, which prints as %v only once it has an error
        // For %v, the # and + flags move to sharp_v and plus_v, so the number and string routines
        // do not apply them as the ordinary # and +.
        if (f_.sharp) {
          f_.sharp = false;
          f_.sharp_v = true;
        }
        if (f_.plus) {
          f_.plus = false;
          f_.plus_v = true;
        }
      }
      PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }

  // Leftover arguments are listed only when no [n] index was seen; with an index, skipped
  // arguments are not reported.
  if (!reordered_ && arg_num < a.size()) {
    // The flags are cleared, so the EXTRA values print without the last directive's width or
    // flags.
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      if (a[k].kind() == Value::Kind::Nil) {
        buf_ += "<nil>";
      } else {
        buf_ += a[k].type_name();
        buf_.push_back('=');
        PrintArg(a[k], 'v');
      }
    }
    buf_.push_back(')');
  }
  return std::move(buf_);
}

}  // namespace

std::string Sprintf(const FormatOptions& opts, std::string_view format, std::span<const Value> args) {
  return Printer(opts).Run(format, args);
}

Error Errorf(std::string_view format, std::span<const Value> args) {
  FormatOptions opts;
  Printer p(opts);
  p.wrap_errs = true;
  std::string text = p.Run(format, args);
  if (p.wrapped.empty()) return NewError(std::move(text));
  // With reordering, the same argument may be wrapped more than once and in any order. Sorting
  // puts duplicates next to each other, so each error is kept once, in argument order.
  std::vector<size_t> idx = p.wrapped;
  if (p.reordered()) std::sort(idx.begin(), idx.end());
  std::vector<Error> errs;
  for (size_t k = 0; k < idx.size(); ++k) {
    if (k > 0 && idx[k] == idx[k - 1]) continue;
    // %w records its index before the argument's kind is checked, so non-error arguments are
    // filtered out here.
    if (args[idx[k]].kind() == Value::Kind::Error) errs.push_back(args[idx[k]].as_error());
  }
  return std::make_shared<WrapError>(std::move(text), std::move(errs));
}

std::span<const Error> Unwrap(const Error& err) {
  // Only a WrapError has wrapped errors; any other error gives an empty span.
  if (const auto* w = dynamic_cast<const WrapError*>(err.get())) return w->wrapped();
  return {};
}

bool Is(const Error& err, const Error& target) {
  // Two nulls match each other; a null and a non-null never match.
  if (!err || !target) return err == target;
  if (err == target) return true;
  // Searches depth-first through every wrapped error, recursively.
  for (const Error& e : Unwrap(err)) {
    if (Is(e, target)) return true;
  }
  return false;
}

std::string ToString(const Value& v) {
  FormatOptions opts;
  Printer p(opts);
  // Gives the same output as Sprintf with "%v" and default options.
  return p.Run("%v", std::span<const Value>(&v, 1));
}

}  // namespace base
