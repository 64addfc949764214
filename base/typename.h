/*
 * Maps C++ types at compile time to the names "%T" prints, through one if-constexpr chain in
 * TypeName, and builds dynamic Values named that way. Vectors and string-keyed maps recurse on
 * their element type, and a type with kTypeName uses that name. Any other type stops compilation.
 */
#pragma once
// The names "%T" prints, for C++ types: TypeName<int64_t>() is "int64". A type of our own
// names itself with a static member `kTypeName`.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/format.h"

namespace base {

// Any allocator or comparator matches, so only the key and element types decide, and a map keyed
// by anything other than std::string gets no name.
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class U, class C, class A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};

// Satisfied when T::kTypeName exists and converts to std::string_view.
template <class T>
concept SelfNamed = requires { std::string_view(T::kTypeName); };

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  // char, signed char and unsigned char are three distinct types, so each needs its own test. long
  // and long long both give int64 whatever their width.
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return "string";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, unsigned char>) {
    return "uint8";  // a byte
  } else if constexpr (std::is_same_v<U, signed char>) {
    return "int8";
  } else if constexpr (std::is_same_v<U, short>) {
    return "int16";
  } else if constexpr (std::is_same_v<U, unsigned short>) {
    return "uint16";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";  // the platform's word-sized int, as base::Value names it
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>) {
    return "int64";
  } else if constexpr (std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>) {
    return "uint64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else if constexpr (std::is_same_v<U, nlohmann::ordered_json> || std::is_same_v<U, nlohmann::json>) {
    return "interface {}";
  } else if constexpr (IsVector<U>::value) {
    return "[]" + TypeName<typename U::value_type>();
  } else if constexpr (IsStringMap<U>::value) {
    return "map[string]" + TypeName<typename U::mapped_type>();
  } else if constexpr (SelfNamed<U>) {
    return std::string(U::kTypeName);
  } else {
    // The condition depends on U, so the assertion fires only when this branch is instantiated.
    static_assert(sizeof(U) == 0, "no platform type name for this type");
  }
}

// The name "%T" prints for a dynamic value.
inline const std::string& TypeName(const Value& v) { return v.type_name(); }

// A dynamic value that keeps the platform name of its C++ type (an int8_t stays "int8").
template <class T>
  requires std::is_arithmetic_v<T>
Value TypedValue(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, char>) {
    // Converting through unsigned char first turns a negative char into 128 to 255 rather than a
    // huge unsigned value.
    return Value(static_cast<unsigned long long>(static_cast<unsigned char>(v))).Named("uint8");
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v)).Named(TypeName<T>());
  } else if constexpr (std::is_signed_v<T>) {
    return Value(static_cast<long long>(v)).Named(TypeName<T>());
  } else {
    return Value(static_cast<unsigned long long>(v)).Named(TypeName<T>());
  }
}

}  // namespace base
