#pragma once
// Paged list queries: an endpoint declares its paging with a Pager and adds Params() to its
// handler; a request's Pager (GetPager) rewrites a plain SELECT into a count statement and a
// page statement. AnyInt turns loosely typed values into integers.
//
// A sort key is placed into SQL only when it is exactly one of the declared keys: the parameter
// "sort" is checked against them. "sort.keys" only carries the keys to GetPager; whatever a
// client sends there neither widens nor narrows what "sort" accepts.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "restiva/arg/arg.h"
#include "restiva/param/param.h"
#include "sqlino/sqlino.h"
#include "basilo/role.h"

namespace basilo {

// Sort key and requested direction -> ordering expression and whether it is descending.
using SortFunc = std::function<std::pair<std::string, bool>(const std::string& key, std::optional<bool> desc)>;

class Pager {
 public:
  Pager() = default;

  Pager& WithSortKeys(std::vector<std::string> keys);
  Pager& WithSortFunc(SortFunc f);
  Pager& WithOrderDesc(bool b);

  // "page", "limit" and, with sort keys, "sort", "desc" and "sort.keys".
  std::vector<restiva::param::ParamPtr> Params() const;

  // The ordering expression ("" for none) and whether it is descending.
  std::pair<std::string, bool> Sort() const;

  // Counts the statement's rows into Total(), then runs the page; nothing when no row matches.
  // The statement must be a SELECT without ORDER BY or LIMIT of its own whose field list holds
  // no sub-query. Failures are raised.
  std::optional<sqlino::Rows> Query(sqlino::Operator& op, std::string_view statement, const sqlino::Args& args = {});
  template <class... A>
    requires(!sqlino::kArgList<A...>)
  std::optional<sqlino::Rows> Query(sqlino::Operator& op, std::string_view statement, A&&... args) {
    return Query(op, statement, sqlino::Args{sqlino::Arg(std::forward<A>(args))...});
  }

  int64_t Limit() const { return limit_; }
  int64_t Offset() const { return offset_; }
  int64_t Total() const { return total_; }

 private:
  friend Pager NewPager();
  friend Pager GetPager(const restiva::arg::Args& args);

  std::optional<bool> desc_;
  std::string sort_;
  SortFunc sfunc_;
  std::string count_;
  std::vector<std::string> keys_;
  int64_t total_ = 0;
  int64_t offset_ = 0;
  int64_t limit_ = 0;
};

// Page size 20, nothing else set.
Pager NewPager();
// A request's Pager from its validated arguments.
Pager GetPager(const restiva::arg::Args& args);

namespace detail {
// The count statement for a SELECT, or an error for a statement that is none.
std::pair<std::string, base::Error> CountStatement(std::string_view statement, const std::string& count_expr);
}  // namespace detail

// The "%T" name of the integer types AnyInt serves.
template <class T>
std::string_view AnyIntTypeName() {
  if constexpr (std::is_same_v<T, Role>) {
    return "basilo.Role";
  } else if constexpr (std::is_same_v<T, restiva::param::Int>) {
    return "int";
  } else {
    return "int64";
  }
}

namespace detail {
// A number read from text as AnyInt reads it: "0x"/"0X" and hexadecimal digits, else decimal
// with an optional sign, as a signed 64-bit number.
std::pair<int64_t, base::Error> ParseAnyInt(std::string_view text);
base::Error AnyIntCastError(std::string_view from, std::string_view to);
base::Error AnyIntRangeError(double v, std::string_view to);
}  // namespace detail

// An integer of type T (int64_t, the platform integer restiva::param::Int, or Role) from an
// any-value: integers convert (signed ones keep their sign, unsigned ones their bits), floats
// convert toward zero, texts are read as numbers; anything else gives 0 and an error.
template <class T>
std::pair<T, base::Error> AnyInt(const nlohmann::ordered_json& v) {
  static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, restiva::param::Int> || std::is_same_v<T, Role>);
  using U = std::conditional_t<std::is_same_v<T, Role>, uint64_t, T>;
  if (v.is_number_unsigned()) return {T(static_cast<U>(v.get<uint64_t>())), nullptr};
  if (v.is_number_integer()) return {T(static_cast<U>(v.get<int64_t>())), nullptr};
  if (v.is_number_float()) {
    constexpr double k63 = 9223372036854775808.0;
    constexpr double k64 = 18446744073709551616.0;
    const double f = std::trunc(v.get<double>());
    // Outside the type's range a conversion has no defined result: refuse it (NaN included).
    if (!(f >= -k63 && f < (std::is_same_v<T, Role> ? k64 : k63)))
      return {T(0), detail::AnyIntRangeError(v.get<double>(), AnyIntTypeName<T>())};
    if (f >= k63) return {T(static_cast<U>(static_cast<uint64_t>(f))), nullptr};
    return {T(static_cast<U>(static_cast<int64_t>(f))), nullptr};
  }
  if (v.is_string()) {
    auto [n, err] = detail::ParseAnyInt(v.get_ref<const std::string&>());
    if (err) return {T(0), err};
    return {T(static_cast<U>(n)), nullptr};
  }
  return {T(0), detail::AnyIntCastError(base::Value::FromJson(v).type_name(), AnyIntTypeName<T>())};
}

}  // namespace basilo
