#pragma once
// Header fields keyed by their canonical form ("content-type" -> "Content-Type"), each with its
// list of values in arrival order. Look-ups canonicalise the key, so any case finds the field.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base::http {

// The canonical form of a header name: first letter and every letter after "-" upper case,
// the rest lower case. A name holding a space or a byte that is no token character is kept as is.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // The first value, or "" when the field is absent.
  std::string Get(std::string_view key) const;
  // All values; empty when absent.
  const std::vector<std::string>& Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }
  // Direct access with a key that is already canonical.
  Map& fields() { return fields_; }
  const Map& fields() const { return fields_; }

 private:
  Map fields_;
};

}  // namespace base::http
