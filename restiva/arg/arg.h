#pragma once
// One request's argument set: the declared parameters' typed values by normalised name, the
// context values actions hand on, the undeclared argument texts and the reply-language
// printer. Sets are pooled; a set belongs to one request from Acquire until its release.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strconv.h"
#include "guardo/guardo.h"
#include "restiva/internal/lang.h"
#include "restiva/internal/util.h"
#include "restiva/internal/value.h"

namespace restiva::arg {

using Int = internal::Int;
using Value = internal::ArgValue;

class Args {
 public:
  void WithLocalizer(internal::PrinterPtr p) { i18n_ = std::move(p); }
  const internal::PrinterPtr& Localizer() const { return i18n_; }

  // The declared values under the normalised name become exactly these.
  void Set(std::string_view name, std::vector<Value> values);
  void SetExtras(internal::ArgMap extras) { xtra_ = std::move(extras); }
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  void WithContext(std::string_view name, std::any value);

  // The declared values under the normalised name, or null.
  const std::vector<Value>* Find(std::string_view name) const;
  const std::any* FindContext(std::string_view name) const;
  // The undeclared arguments; none until validation has run.
  const std::optional<internal::ArgMap>& Extras() const { return xtra_; }

  // Extras and declared values as one compact JSON object (declared values win).
  std::string String() const;

  // Empties the set (keeping its storage) and returns it to the pool.
  void Release();

 private:
  std::vector<std::pair<std::string, std::vector<Value>>> args_;
  std::vector<std::pair<std::string, std::any>> ctxt_;
  std::optional<internal::ArgMap> xtra_;
  internal::PrinterPtr i18n_;
};

struct Releaser {
  void operator()(Args* a) const { a->Release(); }
};
using ArgsPtr = std::unique_ptr<Args, Releaser>;

// Takes an emptied set from the pool, or makes one.
ArgsPtr Acquire();

namespace detail {
[[noreturn]] void TypeMismatch(std::string_view name, std::string_view stored, std::string_view wanted);
}

// All declared values under the name; a value of another type than T is a failure.
template <class T>
std::vector<T> Gets(const Args& a, std::string_view name) {
  static_assert(internal::kIsArgType<T>, "Gets reads the argument value types only");
  std::vector<T> out;
  const std::vector<Value>* vals = a.Find(name);
  if (!vals) return out;
  out.reserve(vals->size());
  for (const Value& v : *vals) {
    const T* p = std::get_if<T>(&v);
    if (!p) detail::TypeMismatch(internal::Key(name), internal::ArgTypeName(v), internal::ArgTypeName<T>());
    out.push_back(*p);
  }
  return out;
}

// The first declared value, or the zero value of T.
template <class T>
T Get(const Args& a, std::string_view name) {
  static_assert(internal::kIsArgType<T>, "Get reads the argument value types only");
  const std::vector<Value>* vals = a.Find(name);
  if (!vals || vals->empty()) return T{};
  for (const Value& v : *vals) {  // every value is checked, as Gets does
    if (!std::holds_alternative<T>(v))
      detail::TypeMismatch(internal::Key(name), internal::ArgTypeName(v), internal::ArgTypeName<T>());
  }
  return std::get<T>(vals->front());
}

// The text argument split at every comma (parts kept as they are), each part converted to T.
template <class T>
std::pair<std::vector<T>, base::Error> GetCSV(const Args& a, std::string_view name) {
  const std::string text = Get<std::string>(a, name);
  std::vector<T> out;
  if (text.empty()) return {std::move(out), nullptr};
  std::string_view rest = text;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    if constexpr (std::is_same_v<T, std::string>) {
      out.emplace_back(part);
    } else if constexpr (std::is_same_v<T, bool>) {
      auto [v, err] = base::ParseBool(part);
      if (err) return {{}, err};
      out.push_back(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      auto [v, err] = base::ParseInt(part, 10, sizeof(T) * 8);
      if (err) return {{}, err};
      out.push_back(static_cast<T>(v));
    } else if constexpr (std::is_integral_v<T>) {
      auto [v, err] = base::ParseUint(part, 10, sizeof(T) * 8);
      if (err) return {{}, err};
      out.push_back(static_cast<T>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      auto [v, err] = base::ParseFloat(part, sizeof(T) * 8);
      if (err) return {{}, err};
      out.push_back(static_cast<T>(v));
    } else {
      static_assert(std::is_same_v<T, std::string>, "GetCSV converts to text, bool, integers or floats");
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {std::move(out), nullptr};
}

// The context value when its type is exactly T, else the zero value of T.
template <class T>
T GetContext(const Args& a, std::string_view name) {
  const std::any* v = a.FindContext(name);
  if (!v) return T{};
  const T* p = std::any_cast<T>(v);
  return p ? *p : T{};
}

}  // namespace restiva::arg
