#pragma once
// Failure reporting for the whole system. A failure travels as a guardo::Panic exception
// carrying an error value and the stack where it was raised; Assert and Ensure raise it,
// Catch traps it at a boundary, turns it back into an error and reports it once.
#include <cxxabi.h>

#include <cstddef>
#include <initializer_list>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/typename.h"

namespace guardo {

using Error = base::Error;
using base::NewError;

// A captured call stack: only the return addresses, resolved to file, line and function when
// Frames renders it. Copies share the capture. The capture and its rendering live in
// guardo.cpp so that the objects including this header do not compile the unwinder's headers.
class Stack {
 public:
  Stack() = default;  // empty
  // The stack of the calling thread as it stands here.
  static Stack Here();
  bool empty() const;

 private:
  friend std::vector<std::string> Frames(const Stack&, std::initializer_list<std::string_view>, std::size_t);
  struct Capture;
  std::shared_ptr<const Capture> capture_;
};

// The exception that carries a failure. The stack is captured where it is constructed.
class Panic : public std::exception {
 public:
  explicit Panic(Error err);
  Panic(Error err, Stack stack);

  const Error& error() const { return err_; }
  const Stack& stack() const { return stack_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error err_;
  Stack stack_;
  std::string text_;
};

// Raises a panic carrying err (a null err is raised as the error "<nil>").
[[noreturn]] void Raise(Error err);
[[noreturn]] void Raise(std::string text);

// Byte-stream sink for reports. One call is one write; implementations must accept
// concurrent calls. The returned error is ignored by guardo.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// The process's standard streams as writers (process-wide singletons).
std::shared_ptr<Writer> Stderr();
std::shared_ptr<Writer> Stdout();

// Installs the report writer. The report level becomes 0 for a null writer, the stream
// level (1) for Stderr()/Stdout(), and 2 (text and stack frames) for any other writer.
// Meant for start-up, before other threads report.
void SetLogWriter(std::shared_ptr<Writer> w);
// 0: no reports; 1: error text only; 2 or more: text and stack frames.
int ReportLevel();
inline constexpr int kStreamLevel = 1;

// While one lives, the reports and Log lines of the calling thread wait, in their order, and
// are written when it ends: for a worker that must hand its result on before it spends any time
// on telling what went wrong. A waiting report keeps only its stack's addresses; it is rendered
// when written. A hold made inside another on the same thread joins the outer one.
class HoldReports {
 public:
  HoldReports();
  ~HoldReports();
  HoldReports(const HoldReports&) = delete;
  HoldReports& operator=(const HoldReports&) = delete;

  struct Held;

 private:
  std::unique_ptr<std::vector<Held>> held_;  // null in a hold that joined an outer one
};

namespace detail {
void WriteLine(std::string text);
}
// Writes one printf-style line to the report writer; a newline is added unless the text
// already ends with one. Write errors are ignored.
template <class... A>
void Log(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::WriteLine(base::Sprintf(format));
  } else {
    detail::WriteLine(base::Sprintf(format, {base::Value(args)...}));
  }
}

// The caller's callers, innermost first, as "(file:line) function"; frames of the C++
// runtime, the standard library, boost and guardo are left out.
std::vector<std::string> Trace();
// The same rendering and filter over a captured stack; frames whose function names begin
// with one of also_skip (e.g. "scribo::") are left out as well. At most max frames.
std::vector<std::string> Frames(const Stack& st, std::initializer_list<std::string_view> also_skip = {},
                                std::size_t max = static_cast<std::size_t>(-1));

namespace detail {

template <class T>
inline constexpr bool is_error_ptr = false;
template <class T>
inline constexpr bool is_error_ptr<std::shared_ptr<T>> = std::is_base_of_v<base::ErrorValue, std::remove_cv_t<T>>;

template <class T>
using bare = std::remove_cvref_t<T>;

// The readable name of a C++ type ("std::vector<int>").
std::string Demangle(const std::type_info& t);

// The "%T" name of a value of type T.
template <class T>
std::string TypeName(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return base::TypeName<T>();
  } else if constexpr (std::is_constructible_v<base::Value, const T&>) {
    return base::Value(v).type_name();
  } else {
    return Demangle(typeid(T));
  }
}

// The failure text of a message: msg unchanged without arguments, formatted otherwise.
template <class... A>
std::string Message(std::string_view msg, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(msg);
  } else {
    return base::Sprintf(msg, {base::Value(args)...});
  }
}

[[noreturn]] void RaiseText(std::string_view text);

}  // namespace detail

// Assert(v [, msg, args...]): v is nullptr (passes), a bool or an error; anything else is
// a misuse reported as a failure. The message replaces the failure text; it is formatted
// only when arguments follow it.
inline void Assert(std::nullptr_t) {}

template <class T>
void Assert(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v) detail::RaiseText("assertion failed");
  } else if constexpr (detail::is_error_ptr<T>) {
    if (v) Raise(Error(v));
  } else {
    detail::RaiseText("guardo:assert(): expect <error> or <bool>, got <" + detail::TypeName(v) + ">");
  }
}

template <class T, class... A>
void Assert(const T& v, std::string_view msg, const A&... args) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v) detail::RaiseText(detail::Message(msg, args...));
  } else if constexpr (detail::is_error_ptr<T>) {
    if (!v) return;
    std::string text = detail::Message(msg, args...);
    if (text.empty()) Raise(Error(v));
    detail::RaiseText(text);
  } else if constexpr (std::is_null_pointer_v<T>) {
    return;
  } else {
    detail::RaiseText("guardo:assert(): expect <error> or <bool>, got <" + detail::TypeName(v) + ">");
  }
}

// The values Ensure hands back, unpacked with Scan or structured bindings.
template <class... T>
class Vals {
 public:
  explicit Vals(std::tuple<T...> t) : t_(std::move(t)) {}

  std::tuple<T...>& tuple() { return t_; }
  template <std::size_t I>
  auto& get() {
    return std::get<I>(t_);
  }

  // Stores the values, in order, into the pointed-to variables with the ordinary value
  // conversions (integer widths, integer/floating point, enum/underlying type).
  template <class... P>
  void Scan(P... ptrs) {
    if (sizeof...(P) != sizeof...(T)) detail::RaiseText("guardo:vals.scan(): number of arguments mismatch");
    if constexpr (sizeof...(P) == sizeof...(T)) {
      ScanAt<0>(ptrs...);
    }
  }

 private:
  template <class From, class To>
  static constexpr bool convertible() {
    using F = detail::bare<From>;
    using U = detail::bare<To>;
    if constexpr (std::is_same_v<F, U>) {
      return std::is_copy_assignable_v<U>;
    } else if constexpr (std::is_same_v<F, bool> || std::is_same_v<U, bool>) {
      return false;
    } else if constexpr ((std::is_arithmetic_v<F> || std::is_enum_v<F>) && (std::is_arithmetic_v<U> || std::is_enum_v<U>)) {
      return !(std::is_floating_point_v<F> && std::is_enum_v<U>) && !(std::is_enum_v<F> && std::is_floating_point_v<U>);
    } else if constexpr (std::is_arithmetic_v<F> || std::is_arithmetic_v<U>) {
      return false;
    } else {
      return std::is_constructible_v<U, const F&> && std::is_move_assignable_v<U>;
    }
  }

  template <std::size_t I, class P, class... Rest>
  void ScanAt(P p, Rest... rest) {
    if constexpr (!std::is_pointer_v<P>) {
      detail::RaiseText("guardo:vals.scan(): argument must be pointer");
    } else {
      using From = std::tuple_element_t<I, std::tuple<T...>>;
      using To = std::remove_pointer_t<P>;
      if constexpr (std::is_const_v<To> || !convertible<From, To>()) {
        detail::RaiseText("guardo:vals.scan(): argument type mismatch");
      } else {
        if (p == nullptr) detail::RaiseText("guardo:vals.scan(): argument must be pointer");
        *p = static_cast<To>(std::get<I>(t_));
        if constexpr (sizeof...(Rest) > 0) ScanAt<I + 1>(rest...);
      }
    }
  }

  std::tuple<T...> t_;
};

namespace detail {

template <class T>
void Judge(const T& last) {
  if constexpr (std::is_null_pointer_v<T>) {
    return;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!last) RaiseText("ensure not ok");
  } else if constexpr (is_error_ptr<T>) {
    if (last) Raise(Error(last));
  } else {
    RaiseText("guardo:ensure(): last value must be of type bool or error");
  }
}

template <class Tuple, std::size_t... I>
auto Front(Tuple&& t, std::index_sequence<I...>) {
  return Vals<std::decay_t<std::tuple_element_t<I, bare<Tuple>>>...>(
      std::tuple<std::decay_t<std::tuple_element_t<I, bare<Tuple>>>...>(std::get<I>(std::forward<Tuple>(t))...));
}

template <class T>
inline constexpr bool is_tuple = false;
template <class... T>
inline constexpr bool is_tuple<std::tuple<T...>> = true;
template <class A, class B>
inline constexpr bool is_tuple<std::pair<A, B>> = true;

}  // namespace detail

// Ensure(vals...): judges the last value (nullptr, a bool or an error) and returns the
// others. A single tuple or pair (all results of a call) is taken apart first.
inline Vals<> Ensure() {
  detail::RaiseText("guardo:ensure(): missing values");
}

template <class... T>
auto Ensure(T&&... vals) {
  if constexpr (sizeof...(T) == 1 && (detail::is_tuple<detail::bare<T>> && ...)) {
    return std::apply([](auto&&... v) { return Ensure(std::forward<decltype(v)>(v)...); }, std::forward<T>(vals)...);
  } else {
    auto all = std::forward_as_tuple(std::forward<T>(vals)...);
    constexpr std::size_t n = sizeof...(T);
    detail::Judge(std::get<n - 1>(all));
    return detail::Front(std::move(all), std::make_index_sequence<n - 1>{});
  }
}

namespace detail {

// The trapped error and the stack to report with it (empty: capture at the report).
struct Trapped {
  Trapped() = default;
  Trapped(Error e, Stack s = {}) : err(std::move(e)), stack(std::move(s)) {}
  Error err;
  Stack stack;
};
Trapped Take(std::exception_ptr ex);
void Report(const Error& err, const Stack& stack);
[[noreturn]] void InvalidHandler(const std::string& type_name);

template <class H>
Error Apply(Trapped& t, H&& h) {
  using HT = bare<H>;
  if constexpr (std::is_null_pointer_v<HT>) {
  } else if constexpr (std::is_same_v<HT, Error*>) {
    if (t.err && h) *h = t.err;
  } else if constexpr (std::is_invocable_r_v<Error, H, Error>) {
    t.err = std::forward<H>(h)(t.err);
  } else {
    InvalidHandler(Demangle(typeid(HT)));
  }
  return t.err;
}

}  // namespace detail

// Recover(h): the shared trap routine for a catch (...) block at a boundary (or outside one:
// then nothing panicked). Turns the exception into an error, applies h (nullptr, a filter
// Error(Error), or an Error* out-parameter set only when there is an error), reports what
// remains and returns it.
namespace detail {
template <class H>
Error Recover(std::exception_ptr ex, H&& h) {
  Trapped t = Take(ex);
  Error err = Apply(t, std::forward<H>(h));
  if (err) Report(err, t.stack);
  return err;
}
}  // namespace detail

template <class H = std::nullptr_t>
Error Recover(H&& h = nullptr) {
  return detail::Recover(std::current_exception(), std::forward<H>(h));
}

// Catch(body, h): runs body and traps any failure it raises, as Recover does. The filter is
// called also when nothing failed, with a null error. Returns the error that remains.
template <class Body, class H = std::nullptr_t>
Error Catch(Body&& body, H&& h = nullptr) {
  try {
    std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    return detail::Recover(std::current_exception(), std::forward<H>(h));
  }
  return detail::Recover(nullptr, std::forward<H>(h));
}

}  // namespace guardo

template <class... T>
struct std::tuple_size<guardo::Vals<T...>> : std::integral_constant<std::size_t, sizeof...(T)> {};
template <std::size_t I, class... T>
struct std::tuple_element<I, guardo::Vals<T...>> {
  using type = std::tuple_element_t<I, std::tuple<T...>>;
};
