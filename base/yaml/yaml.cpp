/*
 * Loads YAML text with yaml-cpp and decodes nodes into C++ values. LoadFirst first drives the
 * event parser with a Checker over the first document to refuse repeated keys. It then reads only
 * the start of the next document, and uses ProperNextStart to refuse stray text that the parser
 * would treat as a new document. Only after that does it build the node tree with YAML::Load.
 * KeyLog objects form a per-thread stack through current_log: Member notes each looked-up key by
 * its mapping's text offset, and UnreadKeys walks the tree for the keys no lookup asked for. The
 * Decoder specialisations parse scalars and throw DecodeError through Fail.
 */
#include "base/yaml/yaml.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <yaml-cpp/eventhandler.h>

namespace base::yaml {

namespace {

// yaml-cpp marks count lines from 0, while messages count from 1.
std::string Line(const YAML::Mark& m) { return std::to_string(m.line + 1); }

// Ends the look at the next document as soon as its start is known.
struct NextStart {
  YAML::Mark mark;
};

// Walks the events of one document: refuses a key given twice in one mapping, and for the
// document after it only notes where it starts.
class Checker : public YAML::EventHandler {
 public:
  explicit Checker(bool only_start) : only_start_(only_start) {}

  void OnDocumentStart(const YAML::Mark& m) override {
    // Throwing is the only way to stop HandleNextDocument early; LoadFirst catches NextStart and
    // reads its mark.
    if (only_start_) throw NextStart{m};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Leaf(nullptr, {}); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Leaf(nullptr, {}); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t, const std::string& v) override {
    Leaf(&v, m);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open(false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Open(true);
  }
  void OnMapEnd() override { Close(); }

 private:
  // One open collection. at_key tells whether the next node of a map is a key, and keys holds each
  // scalar key seen with the mark of its first appearance.
  struct Level {
    bool map;
    bool at_key = true;
    std::map<std::string, YAML::Mark> keys;
  };

  // A plain key is checked; a null, alias or collection key is not compared.
  void Leaf(const std::string* key, const YAML::Mark& m) {
    if (!stack_.empty() && stack_.back().map && stack_.back().at_key && key) {
      auto [it, fresh] = stack_.back().keys.emplace(*key, m);
      if (!fresh) {
        throw DecodeError("yaml: line " + Line(m) + ": key \"" + *key + "\" given twice in one mapping (first at line " +
                          Line(it->second) + ")");
      }
    }
    Advance();
  }
  void Open(bool map) {
    // Advance comes before the push because the collection is one node of its parent; a collection
    // given as a map value flips the parent back to expecting a key.
    Advance();
    stack_.push_back(Level{.map = map, .at_key = true, .keys = {}});
  }
  void Close() { stack_.pop_back(); }
  // One node taken in the current collection: a map alternates between key and value.
  void Advance() {
    // In {a: 1, b: 2}, the flag goes key, value, key, value, so a and b are checked and 1 and 2
    // are not.
    if (!stack_.empty() && stack_.back().map) stack_.back().at_key = !stack_.back().at_key;
  }

  bool only_start_;
  std::vector<Level> stack_;
};

bool Blank(std::string_view line) {
  size_t i = line.find_first_not_of(" \t\r");
  // A line of only spaces or only a comment counts as blank.
  return i == std::string_view::npos || line[i] == '#';
}

// A document ends only at "---", "..." or the end of the text. The parser otherwise stops at
// a token its top node cannot take (a "," at the start, text after a flow collection) and
// would yield empty documents there for ever: the next document must begin with "---" or
// follow a "..." line.
bool ProperNextStart(const std::string& text, size_t pos) {
  auto marker = [&](size_t at, char c) {
    // A marker is three equal characters followed by the end of the text, whitespace or '#', so
    // "----" and "---x" are not markers.
    return text.compare(at, 3, std::string(3, c)) == 0 &&
           (at + 3 >= text.size() || std::string_view(" \t\r\n#").find(text[at + 3]) != std::string_view::npos);
  };
  if (pos >= text.size() || marker(pos, '-')) return true;
  // begin is the start of the line holding pos, and the text before pos on that line must be
  // blank.
  size_t begin = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  begin = begin == std::string::npos ? 0 : begin + 1;
  if (!Blank(std::string_view(text).substr(begin, pos - begin))) return false;
  // Walks back over blank lines. The first non-blank line must be "..." at column 0, so for
  // "[1]\n, 2\n" the line "[1]" refuses the start at ",".
  while (begin > 0) {
    size_t end = begin - 1;  // the line feed that ends the line before
    size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos || end == 0 ? 0 : start + 1;
    std::string_view line = std::string_view(text).substr(start, end - start);
    if (!Blank(line)) {
      size_t i = line.find_first_not_of(" \t");
      return i == 0 && marker(start, '.');
    }
    begin = start;
  }
  return false;
}

}  // namespace

YAML::Node LoadFirst(const std::string& text) {
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    Checker first(false);
    // False when there is no document at all, as for empty or comment-only text.
    if (!parser.HandleNextDocument(first)) throw DecodeError("EOF");
    if (parser) {
      // Only the first document counts: of the next, only its start is read.
      try {
        Checker next(true);
        // The next Checker throws NextStart at the document start, before any of its content, so a
        // broken or repeated-key second document is never examined.
        parser.HandleNextDocument(next);
      } catch (const NextStart& s) {
        if (!ProperNextStart(text, s.mark.pos)) {
          std::string_view rest = std::string_view(text).substr(s.mark.pos);
          // The quoted text is the rest of that line, cut to at most 20 characters.
          rest = rest.substr(0, std::min(rest.find('\n'), size_t{20}));
          throw DecodeError("yaml: line " + Line(s.mark) + ": unexpected \"" + std::string(rest) + "\"");
        }
      }
    }
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // Parser errors from either pass, or from Load, become DecodeError with the line counted from
    // 1.
    throw DecodeError("yaml: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")");
  }
}

namespace {
// The innermost live KeyLog on this thread; each KeyLog keeps the one it hides in outer_.
thread_local KeyLog* current_log = nullptr;

void Walk(const YAML::Node& n, const std::string& path, const std::map<int, std::set<std::string>>& read,
          std::vector<KeyLog::Unread>* out) {
  if (n.IsSequence()) {
    size_t i = 0;
    for (const auto& item : n) Walk(item, path + "[" + std::to_string(i++) + "]", read, out);
    return;
  }
  if (!n.IsMap()) return;
  // A mapping with no notes was not read as a record. None of its keys are reported, but the walk
  // still goes into their values.
  auto rec = read.find(n.Mark().pos);
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    const std::string at = path.empty() ? key : path + "." + key;
    // An unread key is reported and its value skipped, so nothing below it is reported.
    if (rec != read.end() && !rec->second.contains(key)) {
      out->push_back({kv.first.Mark().line + 1, at});
      continue;
    }
    Walk(kv.second, at, read, out);
  }
}
}  // namespace

// Constructor and destructor push and pop the thread's stack, so logs on one thread must end in
// reverse order of creation.
KeyLog::KeyLog() : outer_(current_log) { current_log = this; }
KeyLog::~KeyLog() { current_log = outer_; }

void KeyLog::Note(const YAML::Node& map, const char* key) { read_[map.Mark().pos].insert(key); }

std::vector<KeyLog::Unread> KeyLog::UnreadKeys(const YAML::Node& root) const {
  std::vector<Unread> out;
  Walk(root, "", read_, &out);
  return out;
}

YAML::Node Member(const YAML::Node& map, const char* key) {
  // Only lookups on mappings are noted.
  if (current_log && map.IsMap()) current_log->Note(map, key);
  return map[key];
}

void Fail(const YAML::Node& n, const std::string& want) {
  std::string got = n.IsScalar() ? "`" + n.Scalar() + "`" : n.IsSequence() ? "!!seq" : n.IsMap() ? "!!map" : "value";
  // A node without a mark gets no line prefix.
  std::string line = n.Mark().is_null() ? "" : "line " + std::to_string(n.Mark().line + 1) + ": ";
  throw DecodeError("yaml: unmarshal errors:\n  " + line + "cannot unmarshal " + got + " into " + want);
}

std::string Scalar(const YAML::Node& n, const std::string& want) {
  if (!n.IsScalar()) Fail(n, want);
  return n.Scalar();
}

void Decoder<bool>::Decode(const YAML::Node& n, bool* out) {
  std::string s = Scalar(n, "bool");
  // Only these exact spellings decode: "Yes" and "ON" do, "tRUE" and "maybe" fail.
  static const char* const yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static const char* const no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
  for (const char* y : yes)
    if (s == y) return void(*out = true);
  for (const char* f : no)
    if (s == f) return void(*out = false);
  Fail(n, "bool");
}

bool ParseInteger(const std::string& text, __int128* out) {
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  // A prefix needs a character after the 0, so "0" and "0755" stay decimal (755).
  if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
  else if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) base = 8, i += 2;
  else if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) base = 2, i += 2;
  // A bare sign or prefix with no digits fails.
  if (i >= s.size()) return false;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Hex letters are read in every base and refused here when not below the base, as in "12a" for
    // base 10.
    if (d >= base) return false;
    v = v * base + d;
    // The cap at 2^100 keeps the __int128 from overflowing on long digit strings and still leaves
    // room for every 64-bit value; the decoder's range check then refuses what T cannot hold.
    if (v > (static_cast<__int128>(1) << 100)) return false;
  }
  *out = neg ? -v : v;
  return true;
}

void Decoder<double>::Decode(const YAML::Node& n, double* out) {
  std::string s = Scalar(n, "float64");
  // strtod finds no number in the dotted form, so those spellings are matched first.
  if (s == ".inf" || s == ".Inf" || s == "+.inf") return void(*out = HUGE_VAL);
  if (s == "-.inf" || s == "-.Inf") return void(*out = -HUGE_VAL);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // Text left after the number fails, as does an empty scalar.
  if (s.empty() || *end != '\0') Fail(n, "float64");
  *out = v;
}

}  // namespace base::yaml
