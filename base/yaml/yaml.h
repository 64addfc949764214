#pragma once
// Typed decoding of YAML configuration nodes: unknown keys are ignored, a value of the wrong
// type for a known key fails with a DecodeError naming the line and the expected type.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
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

// The keys that decoders look up, so that a caller can name the keys nothing reads (a misspelt
// key is otherwise ignored without a word). Open one around the decoding of a document: while it
// lives, every Member call on this thread is noted in it. Mappings are told apart by their place
// in the text, so the document must be one loaded from text (LoadFirst).
class KeyLog {
 public:
  KeyLog();
  ~KeyLog();
  KeyLog(const KeyLog&) = delete;
  KeyLog& operator=(const KeyLog&) = delete;

  // A key of a record nobody read: its line (from 1) and its path from the root, members joined
  // with "." and list items as "[i]" ("logging.pth", "api_log.filter[0].exp").
  struct Unread {
    int line;
    std::string path;
  };
  // Every plain key of a mapping that a decoder looked up a member of (a record) that no lookup
  // asked for, in the document's order. Mappings decoded whole (maps of any keys) are not
  // records; nothing below an unread key is looked at.
  std::vector<Unread> UnreadKeys(const YAML::Node& root) const;

  void Note(const YAML::Node& map, const char* key);

 private:
  std::map<int, std::set<std::string>> read_;  // by the mapping's offset in the text
  KeyLog* outer_;
};

// Member key of map (undefined when absent), noted as read in this thread's KeyLog.
YAML::Node Member(const YAML::Node& map, const char* key);

// Decodes map member key into *out; an absent or null member leaves *out as it is.
template <class T>
void Field(const YAML::Node& map, const char* key, T* out) {
  if (!map.IsMap()) return;
  YAML::Node n = Member(map, key);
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
