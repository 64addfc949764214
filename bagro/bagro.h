#pragma once
// An unordered collection of distinct values, with a text form ("a,b") and a JSON array form.
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace bagro {

namespace detail {

template <class T>
std::string Text(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    std::ostringstream out;
    out << v;
    return out.str();
  }
}

// Integers are read exactly: a negative number, a fraction or a value out of range is refused
// rather than converted.
template <class T>
T FromJson(const nlohmann::json& j) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (j.is_number_integer()) {
      auto i = j.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
      }
    }
    throw std::invalid_argument("cannot read " + j.dump() + " as a member");
  } else {
    return j.get<T>();
  }
}

}  // namespace detail

template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class Set {
 public:
  Set() = default;

  template <class... U>
  void Add(U&&... items) {
    (m_.insert(T(std::forward<U>(items))), ...);
  }
  template <class It>
  void AddRange(It first, It last) {
    m_.insert(first, last);
  }

  bool Has(const T& item) const { return m_.contains(item); }
  std::size_t Len() const { return m_.size(); }
  std::vector<T> Slice() const { return std::vector<T>(m_.begin(), m_.end()); }

  std::string String() const {
    std::string out;
    bool first = true;
    for (const T& v : m_) {
      if (!first) out += ',';
      first = false;
      out += detail::Text(v);
    }
    return out;
  }

  std::string MarshalJSON() const {
    nlohmann::json arr = nlohmann::json::array();
    for (const T& v : m_) arr.push_back(v);
    return arr.dump();
  }

  // Replaces the whole content with the members of a JSON array (null gives an empty set).
  // On failure the set is left as it was.
  base::Error UnmarshalJSON(std::string_view bytes) {
    try {
      auto j = nlohmann::json::parse(bytes);
      std::unordered_set<T, Hash, Eq> next;
      if (!j.is_null()) {
        if (!j.is_array()) return base::NewError("bagro: cannot read a JSON " + std::string(j.type_name()) + " as a set");
        for (const auto& e : j) next.insert(detail::FromJson<T>(e));
      }
      m_ = std::move(next);
      return nullptr;
    } catch (const std::exception& e) {
      return base::NewError(std::string("bagro: ") + e.what());
    }
  }

  bool operator==(const Set&) const = default;

 private:
  std::unordered_set<T, Hash, Eq> m_;
};

template <class T>
Set<T> New() {
  return Set<T>();
}

}  // namespace bagro
