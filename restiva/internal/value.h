#pragma once
// The typed values of declared request parameters and the collected argument texts.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http/url.h"

namespace restiva::internal {

// The "int" value type: a signed 64-bit integer kept apart from int64_t, so that a value
// stored as "int" is never read as an "int64" (and messages can name either).
using Int = long long;
static_assert(!std::is_same_v<Int, int64_t> && sizeof(Int) == 8, "Int must be a distinct 64-bit type");

using ArgValue = std::variant<std::string, bool, Int, int64_t, uint64_t>;

template <class T>
inline constexpr bool kIsArgType = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                                   std::is_same_v<T, Int> || std::is_same_v<T, int64_t> ||
                                   std::is_same_v<T, uint64_t>;

template <class T>
constexpr std::string_view ArgTypeName() {
  static_assert(kIsArgType<T>, "not an argument value type");
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, Int>) return "int";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
}

inline std::string_view ArgTypeName(const ArgValue& v) {
  return std::visit([](const auto& x) { return ArgTypeName<std::decay_t<decltype(x)>>(); }, v);
}

// A value as a formatting argument, under its own type name.
template <class T>
base::Value FormatValue(const T& v) {
  if constexpr (std::is_same_v<T, Int>) {
    return base::Value(static_cast<int64_t>(v)).Named("int");
  } else {
    return base::Value(v);
  }
}
inline base::Value FormatValue(const ArgValue& v) {
  return std::visit([](const auto& x) { return FormatValue(x); }, v);
}

inline nlohmann::ordered_json ToJson(const ArgValue& v) {
  return std::visit([](const auto& x) { return nlohmann::ordered_json(x); }, v);
}

// The argument texts the dispatcher collected, by name. The lists are shared with the request's
// parsed query and form, not copied.
using ArgMap = std::map<std::string, base::http::ValueList, std::less<>>;

}  // namespace restiva::internal
