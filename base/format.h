#pragma once
// printf-style formatting of a template over dynamic values, with the verbs, flags and
// error forms of the original platform ("%!d(MISSING)", "%!(EXTRA string=x)", "%!s(int=5)").
// Runtime templates never reach printf or std::format.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>  // the full header costs every includer about a second

#include "base/error.h"

namespace base {

// A value that formats itself (the platform's Stringer). TypeName is what "%T" prints.
class Formattable {
 public:
  virtual ~Formattable() = default;
  virtual std::string String() const = 0;
  virtual std::string TypeName() const = 0;
};

// One dynamic argument. Integer types keep their platform names for "%T" and for the
// "%!verb(type=value)" error forms: int -> "int", int64_t -> "int64", uint64_t -> "uint64",
// double -> "float64", text -> "string". Named() overrides the name (e.g. "int32", "uint8").
class Value {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Error, Json, Custom };

  Value() = default;  // nil: "%v" prints "<nil>", "%T" "<nil>"
  Value(std::nullptr_t) {}
  Value(bool v) : kind_(Kind::Bool), i_(v), type_("bool") {}
  Value(int v) : kind_(Kind::Int), i_(v), type_("int") {}
  Value(long v) : kind_(Kind::Int), i_(v), type_("int64") {}
  Value(long long v) : kind_(Kind::Int), i_(v), type_("int64") {}
  Value(unsigned v) : kind_(Kind::Uint), u_(v), type_("uint") {}
  Value(unsigned long v) : kind_(Kind::Uint), u_(v), type_("uint64") {}
  Value(unsigned long long v) : kind_(Kind::Uint), u_(v), type_("uint64") {}
  Value(double v) : kind_(Kind::Float), f_(v), type_("float64") {}
  Value(float v) : kind_(Kind::Float), f_(v), type_("float32") {}
  Value(const char* v) : kind_(Kind::String), s_(v ? v : ""), type_("string") {}
  Value(std::string v) : kind_(Kind::String), s_(std::move(v)), type_("string") {}
  Value(std::string_view v) : kind_(Kind::String), s_(v), type_("string") {}
  Value(Error e);  // a null error is nil
  Value(std::shared_ptr<const Formattable> f);
  // Any-values: strings, numbers and booleans format as their scalar kinds; objects and
  // arrays in the platform's "%v" forms ("map[a:1 b:x]", "[1 2]").
  static Value FromJson(const nlohmann::ordered_json& j);

  // The same value under another type name.
  Value Named(std::string type_name) const {
    Value v = *this;
    v.type_ = std::move(type_name);
    return v;
  }

  Kind kind() const { return kind_; }
  const std::string& type_name() const { return type_; }
  bool as_bool() const { return i_ != 0; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_float() const { return f_; }
  const std::string& as_string() const { return s_; }
  const Error& as_error() const { return err_; }
  const nlohmann::ordered_json& as_json() const { return *json_; }
  const std::shared_ptr<const Formattable>& as_custom() const { return custom_; }

 private:
  Kind kind_ = Kind::Nil;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  Error err_;
  std::shared_ptr<const nlohmann::ordered_json> json_;
  std::shared_ptr<const Formattable> custom_;
  std::string type_ = "<nil>";
};

using Values = std::vector<Value>;

struct FormatOptions {
  // Integers of more than three digits under "%d" and "%v" are grouped by thousands.
  bool group_thousands = false;
  char group_separator = ',';
};

std::string Sprintf(const FormatOptions& opts, std::string_view format, std::span<const Value> args);
inline std::string Sprintf(std::string_view format, std::span<const Value> args) {
  return Sprintf(FormatOptions{}, format, args);
}
inline std::string Sprintf(std::string_view format, std::initializer_list<Value> args) {
  return Sprintf(FormatOptions{}, format, std::span<const Value>(args.begin(), args.size()));
}
inline std::string Sprintf(std::string_view format) { return Sprintf(FormatOptions{}, format, {}); }

// "%v" of one value, as the platform prints it (floats in the shortest form, 1e+06 style).
std::string ToString(const Value& v);

// An error formatted from a template in which "%w" prints an error argument as "%v" does and
// wraps it; outside Errorf "%w" is a wrong verb. No "%w": a plain error.
class WrapError : public ErrorValue {
 public:
  WrapError(std::string text, std::vector<base::Error> wrapped) : text_(std::move(text)), wrapped_(std::move(wrapped)) {}
  std::string Error() const override { return text_; }
  std::string TypeName() const override { return wrapped_.size() > 1 ? "*fmt.wrapErrors" : "*fmt.wrapError"; }
  const std::vector<base::Error>& wrapped() const { return wrapped_; }

 private:
  std::string text_;
  std::vector<base::Error> wrapped_;
};

Error Errorf(std::string_view format, std::span<const Value> args);
inline Error Errorf(std::string_view format, std::initializer_list<Value> args) {
  return Errorf(format, std::span<const Value>(args.begin(), args.size()));
}

// The errors err wraps directly (none unless it is a WrapError).
std::span<const Error> Unwrap(const Error& err);
// Whether err is target or wraps it, at any depth.
bool Is(const Error& err, const Error& target);

}  // namespace base
