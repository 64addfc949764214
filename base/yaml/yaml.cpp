#include "base/yaml/yaml.h"

#include <cerrno>
#include <cstdlib>

namespace base::yaml {

YAML::Node LoadFirst(const std::string& text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    throw DecodeError("yaml: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")");
  }
  if (docs.empty()) throw DecodeError("EOF");
  return docs.front();
}

void Fail(const YAML::Node& n, const std::string& want) {
  std::string got = n.IsScalar() ? "`" + n.Scalar() + "`" : n.IsSequence() ? "!!seq" : n.IsMap() ? "!!map" : "value";
  std::string line = n.Mark().is_null() ? "" : "line " + std::to_string(n.Mark().line + 1) + ": ";
  throw DecodeError("yaml: unmarshal errors:\n  " + line + "cannot unmarshal " + got + " into " + want);
}

std::string Scalar(const YAML::Node& n, const std::string& want) {
  if (!n.IsScalar()) Fail(n, want);
  return n.Scalar();
}

void Decoder<bool>::Decode(const YAML::Node& n, bool* out) {
  std::string s = Scalar(n, "bool");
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
  if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
  else if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) base = 8, i += 2;
  else if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) base = 2, i += 2;
  if (i >= s.size()) return false;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    v = v * base + d;
    if (v > (static_cast<__int128>(1) << 100)) return false;
  }
  *out = neg ? -v : v;
  return true;
}

void Decoder<double>::Decode(const YAML::Node& n, double* out) {
  std::string s = Scalar(n, "float64");
  if (s == ".inf" || s == ".Inf" || s == "+.inf") return void(*out = HUGE_VAL);
  if (s == "-.inf" || s == "-.Inf") return void(*out = -HUGE_VAL);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0') Fail(n, "float64");
  *out = v;
}

}  // namespace base::yaml
