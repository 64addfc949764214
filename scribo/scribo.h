#pragma once
// Record logging. A logger fills a template's "{{key}}" placeholders from key/value
// arguments, keeps the other pairs as attributes and hands the record to the one
// process-wide handler, which writes it as a block of text in a fixed format.
#include <chrono>
#include <complex>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "guardo/guardo.h"

namespace scribo {

using Error = base::Error;
using Bytes = std::vector<std::uint8_t>;

// Display types: unsigned integers logged in zero-padded lowercase hexadecimal.
struct Hex8 {
  std::uint8_t v;
};
struct Hex16 {
  std::uint16_t v;
};
struct Hex32 {
  std::uint32_t v;
};
struct Hex64 {
  std::uint64_t v;
};

class Value;

// A value held by reference, rendered only when its record is written.
struct Ref {
  const void* ptr = nullptr;
  Value (*render)(const void*) = nullptr;
};
// A value with no text form (the key kept under "!BADKEY"): written as nothing.
struct Opaque {};

// An attribute value in one of its rendered forms.
class Value {
 public:
  using Lines = std::vector<std::string>;
  Value() = default;
  Value(std::string text) : v_(std::move(text)) {}
  Value(Lines lines) : v_(std::move(lines)) {}
  Value(Bytes bytes) : v_(std::move(bytes)) {}
  Value(Ref ref) : v_(ref) {}
  Value(Opaque o) : v_(o) {}

  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const Lines* lines() const { return std::get_if<Lines>(&v_); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&v_); }
  const Ref* ref() const { return std::get_if<Ref>(&v_); }
  bool opaque() const { return std::holds_alternative<Opaque>(v_); }
  bool operator==(const Value&) const = default;

 private:
  std::variant<std::string, Lines, Bytes, Ref, Opaque> v_;
};

inline bool operator==(const Ref& a, const Ref& b) { return a.ptr == b.ptr && a.render == b.render; }
inline bool operator==(Opaque, Opaque) { return true; }

using Attrs = std::map<std::string, Value, std::less<>>;

// One record.
struct LogItem {
  std::chrono::system_clock::time_point When;
  Attrs Attr;
  std::string Mesg;

  // Writes the record's text in one write; returns the write error, if any.
  Error Flush(guardo::Writer& w) const;
  // Appends the record's text to out.
  void AppendTo(std::string& out) const;
};

// Output handlers. Emit writes one record; it may consume the item's attributes.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Emit(LogItem& item) = 0;
  virtual void Close() {}
};

using HandlerResult = std::pair<std::shared_ptr<Handler>, Error>;

// Process-wide settings, set during start-up.
// Setup installs the handler f returns (null: records go to standard error) and returns f's error.
Error Setup(const std::function<HandlerResult()>& f);
void Debug(bool on);
void Trace(int level);  // 0 none, 1 the call site, 2 the whole stack; above 2 counts as 2
bool DebugMode();
int TraceLevel();
// The installed handler, or null.
Handler* DefaultHandler();
// Replaces the process-wide handler as one atomic swap (the failure path of the file handler).
void SwapHandler(std::shared_ptr<Handler> h);

// Text cleaning: trailing white space dropped, CR LF and lone CR become LF, other white
// space a blank, non-printable characters removed; split at LF (at least one line).
std::vector<std::string> CleanLines(std::string_view text);

// Time stamp of a record head: 20261214_093012.045+0800 (local time, "Z" for a zero offset).
std::string Stamp(std::chrono::system_clock::time_point t);

// ---- rendering of logged values ----------------------------------------------------------

namespace detail {

Value TextValue(std::string_view text);  // cleaned and split
std::string FloatText(double f);
std::string ComplexText(std::complex<double> c);
std::string TimeText(const base::Time& t);
std::string DurationText(std::int64_t nanos);
std::string HexText(std::uint64_t v, int digits);

template <class T>
using bare = std::remove_cvref_t<T>;

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<bare<T>, std::nullptr_t>;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
inline constexpr bool is_error_ptr = false;
template <class T>
inline constexpr bool is_error_ptr<std::shared_ptr<T>> = std::is_base_of_v<base::ErrorValue, std::remove_cv_t<T>>;

template <class T>
inline constexpr bool is_formattable_ptr = false;
template <class T>
inline constexpr bool is_formattable_ptr<std::shared_ptr<T>> = std::is_base_of_v<base::Formattable, std::remove_cv_t<T>>;

template <class T>
inline constexpr bool is_duration = false;
template <class R, class P>
inline constexpr bool is_duration<std::chrono::duration<R, P>> = true;

template <class T>
inline constexpr bool is_complex = false;
template <class F>
inline constexpr bool is_complex<std::complex<F>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_map = false;
template <class K, class V, class C, class A>
inline constexpr bool is_map<std::map<K, V, C, A>> = true;

template <class T>
inline constexpr bool is_json = std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>;

template <class T>
Value Render(const T& v);

// The "%v" text of a value outside the rendering table (elements of lists and maps).
template <class T>
std::string Plain(const T& v) {
  if constexpr (TextLike<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FloatText(static_cast<double>(v));
  } else if constexpr (is_json<T>) {
    return base::ToString(base::Value::FromJson(nlohmann::ordered_json(v)));
  } else if constexpr (is_vector<T>) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      out += Plain(v[i]);
    }
    return out + "]";
  } else if constexpr (is_map<T>) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      out += Plain(k) + ":" + Plain(e);
    }
    return out + "]";
  } else {
    Value r = Render(v);
    if (const std::string* t = r.text()) return *t;
    if (const Value::Lines* l = r.lines()) {
      std::string out;
      for (size_t i = 0; i < l->size(); ++i) out += (i ? "\n" : "") + (*l)[i];
      return out;
    }
    return "";
  }
}

template <class T>
Value RenderPointee(const void* p) {
  if (p == nullptr) return std::string("<nil>");
  const T& v = *static_cast<const T*>(p);
  if constexpr (is_vector<T> || is_map<T>) {
    return std::string("&") + Plain(v);
  } else {
    return Render(v);
  }
}

// Renders one logged value by the rendering table.
template <class T>
Value Render(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return std::string("<nil>");
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (TextLike<T>) {
    return TextValue(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, Hex8>) {
    return HexText(v.v, 2);
  } else if constexpr (std::is_same_v<T, Hex16>) {
    return HexText(v.v, 4);
  } else if constexpr (std::is_same_v<T, Hex32>) {
    return HexText(v.v, 8);
  } else if constexpr (std::is_same_v<T, Hex64>) {
    return HexText(v.v, 16);
  } else if constexpr (std::is_same_v<T, const void*> || std::is_same_v<T, void*>) {
    // An address, not a reference to a value.
    return HexText(reinterpret_cast<std::uintptr_t>(v), 16);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FloatText(static_cast<double>(v));
  } else if constexpr (is_complex<T>) {
    return ComplexText(std::complex<double>(v.real(), v.imag()));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
    return Bytes(v.begin(), v.end());
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    return TimeText(base::Time::From(v));
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return TimeText(v);
  } else if constexpr (is_error_ptr<T>) {
    if (!v) return std::string("<nil>");
    return TextValue(v->Error());
  } else if constexpr (is_formattable_ptr<T>) {
    if (!v) return std::string("<nil>");
    return TextValue(v->String());
  } else if constexpr (is_duration<T>) {
    return TextValue(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (HasString<T>) {
    return TextValue(std::string(v.String()));
  } else if constexpr (std::is_pointer_v<T>) {
    return Ref{v, &RenderPointee<std::remove_cv_t<std::remove_pointer_t<T>>>};
  } else if constexpr (is_json<T>) {
    if (v.is_null()) return std::string("<nil>");
    if (v.is_string()) return TextValue(v.template get_ref<const std::string&>());
    if (v.is_boolean()) return Render(v.template get<bool>());
    if (v.is_number_unsigned()) return Render(v.template get<std::uint64_t>());
    if (v.is_number_integer()) return Render(v.template get<std::int64_t>());
    if (v.is_number_float()) return Render(v.template get<double>());
    return TextValue(Plain(v));
  } else if constexpr (is_vector<T> || is_map<T>) {
    return TextValue(Plain(v));
  } else {
    static_assert(sizeof(T) == 0, "scribo: no text form for this type");
  }
}

// Walks key/value pairs into attrs. A key that is not a text ends the walk under "!BADKEY".
inline void Walk(Attrs&) {}
template <class V>
void Walk(Attrs&, const V&) {}  // odd last argument
template <class K, class V, class... Rest>
void Walk(Attrs& attrs, const K& key, const V& val, const Rest&... rest) {
  if constexpr (TextLike<K>) {
    attrs.insert_or_assign(std::string(std::string_view(key)), Render(val));
    Walk(attrs, rest...);
  } else {
    attrs.insert_or_assign("!BADKEY", Value(Opaque{}));
  }
}

// Writes all of data to fd, retrying short writes; errors drop the rest.
void WriteAll(int fd, std::string_view data);

// Fills the template, applies the trace level, adds the call stack and emits.
void Log(std::string_view tmpl, Attrs attrs);

}  // namespace detail

// Renders a value by the rendering table (text, list of lines, bytes or reference).
template <class T>
Value Stringify(const T& v) {
  return detail::Render(v);
}

// ---- loggers ------------------------------------------------------------------------------

struct LoggerConfig {
  std::string basename = "log";
  Attrs attrs;
  int trace = -1;  // unset
};

struct LoggerOption {
  std::function<void(LoggerConfig&)> apply;
};

LoggerOption WithBaseName(std::string name);
// Fixed attributes of every record of the logger.
template <class V>
LoggerOption WithAttr(std::string key, const V& v) {
  return {[key = std::move(key), val = detail::Render(v)](LoggerConfig& c) { c.attrs.insert_or_assign(key, val); }};
}
LoggerOption WithTraceLevel(int level);

// A logging function: logger(template, key, value, ...).
class Logger {
 public:
  Logger(Attrs fixed, bool debug) : fixed_(std::move(fixed)), debug_(debug) {}

  template <class... A>
  void operator()(std::string_view tmpl, const A&... args) const {
    if (debug_ && !DebugMode()) return;
    Attrs attrs = fixed_;
    detail::Walk(attrs, args...);
    detail::Log(tmpl, std::move(attrs));
  }

 private:
  Attrs fixed_;
  bool debug_;
};

// Always writes.
Logger NewLogger(std::initializer_list<LoggerOption> options = {});
// Writes only while the debug switch is on (tested on every call).
Logger NewDebugger(std::initializer_list<LoggerOption> options = {});

template <class... A>
void Log(std::string_view tmpl, const A&... args) {
  Attrs attrs;
  detail::Walk(attrs, args...);
  detail::Log(tmpl, std::move(attrs));
}

template <class... A>
void Dbg(std::string_view tmpl, const A&... args) {
  if (!DebugMode()) return;
  Log(tmpl, args...);
}

// ---- rotating files -----------------------------------------------------------------------

// Appends each record to the file named by its "basename" under dir, rotates files that
// reached split bytes to "<name>.<stamp>", compresses archives on one background task and
// keeps keep files per base name. split <= 0 means 10 MiB, keep <= 0 means 10.
HandlerResult RotatedHandler(const std::string& dir, std::int64_t split, int keep);
// The folder the installed rotating handler writes in, once the records handed to it so far are
// written: by then a folder that refused them has been replaced by the private temporary one.
// Empty when records go to standard error.
std::string LogFolder();

// ---- line writer --------------------------------------------------------------------------

struct WriterConfig {
  bool debug = false;
  Attrs attrs;
  int trace = 0;
};
struct WriterOption {
  std::function<void(WriterConfig&)> apply;
};
// Lines are recorded only while the debug switch is on.
WriterOption WithWriterDebugMode(bool on);

// Turns every complete line written to it into one record; concurrent writers are serialised.
class Writer : public guardo::Writer {
 public:
  explicit Writer(WriterConfig cfg);
  Error Write(std::string_view data) override;
  // Records the pending partial line, if any.
  void Flush();

 private:
  void Record(std::string_view line);

  std::mutex mu_;
  Attrs arg_;
  std::string buf_;
  bool dbg_;
};

std::shared_ptr<Writer> NewWriter(std::initializer_list<WriterOption> options = {});

}  // namespace scribo
