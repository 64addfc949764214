#pragma once
// Typed decoding of YAML configuration nodes: unknown keys are ignored, a value of the wrong
// type for a known key fails with a DecodeError naming the line and the expected type.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace base::yaml {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads the first document of a text; later documents are not read, so a broken one does no
// harm. An empty text fails with "EOF"; a key given twice in one mapping, and text that
// neither belongs to the first document nor starts the next, fail naming their line.
YAML::Node LoadFirst(const std::string& text);

[[noreturn]] void Fail(const YAML::Node& n, const std::string& want);

template <class T>
struct Decoder;  // specialised per type: static void Decode(const YAML::Node&, T*)

template <class T>
void Decode(const YAML::Node& n, T* out) {
  Decoder<T>::Decode(n, out);
}

// Decodes map member key into *out; an absent or null member leaves *out as it is.
template <class T>
void Field(const YAML::Node& map, const char* key, T* out) {
  if (!map.IsMap()) return;
  YAML::Node n = map[key];
  if (!n.IsDefined() || n.IsNull()) return;
  Decode(n, out);
}

std::string Scalar(const YAML::Node& n, const std::string& want);

template <>
struct Decoder<std::string> {
  static void Decode(const YAML::Node& n, std::string* out) { *out = Scalar(n, "string"); }
};

template <>
struct Decoder<bool> {
  static void Decode(const YAML::Node& n, bool* out);
};

bool ParseInteger(const std::string& s, __int128* out);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
  static void Decode(const YAML::Node& n, T* out) {
    const char* want = std::is_signed_v<T> ? "int" : "uint";
    std::string s = Scalar(n, want);
    __int128 v = 0;
    if (!ParseInteger(s, &v) || v < static_cast<__int128>(std::numeric_limits<T>::min()) ||
        v > static_cast<__int128>(std::numeric_limits<T>::max())) {
      Fail(n, want);
    }
    *out = static_cast<T>(v);
  }
};

template <>
struct Decoder<double> {
  static void Decode(const YAML::Node& n, double* out);
};

template <class T>
struct Decoder<std::vector<T>> {
  static void Decode(const YAML::Node& n, std::vector<T>* out) {
    if (!n.IsSequence()) Fail(n, "sequence");
    out->clear();
    for (const auto& item : n) {
      T v{};
      if (!item.IsNull()) yaml::Decode(item, &v);
      out->push_back(std::move(v));
    }
  }
};

template <class K, class V>
struct Decoder<std::map<K, V>> {
  static void Decode(const YAML::Node& n, std::map<K, V>* out) {
    if (!n.IsMap()) Fail(n, "map");
    for (const auto& kv : n) {
      K k{};
      yaml::Decode(kv.first, &k);
      V v{};
      if (!kv.second.IsNull()) yaml::Decode(kv.second, &v);
      (*out)[std::move(k)] = std::move(v);
    }
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static void Decode(const YAML::Node& n, std::optional<T>* out) {
    T v{};
    if (!n.IsNull()) yaml::Decode(n, &v);
    *out = std::move(v);
  }
};

}  // namespace base::yaml
