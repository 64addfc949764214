/*
 * Each parameter is a param<T> made by New and set up by chained With... calls. Those calls return
 * shared_from_this, so the object must be owned by a shared_ptr, as New and NewChecker make it.
 * Parse looks up the normalised name in the argument map, converts every text with
 * detail::Convert, then hands the whole list to each checker in turn, and a checker may replace
 * values for the ones after it. The first refusal becomes two messages: the checker's text with
 * the name put first, then its rule text. Anything raised while converting or checking becomes one
 * not-valid message, and Name, Type, Default, Help and Rules feed ParamSpec for the manifest.
 */
#pragma once
// Request parameters declared as data: a typed parameter with a name, an optional default,
// a required flag, help text and an ordered list of checkers. Parse turns the collected
// texts into typed values or into the refusal messages of the first check that fails.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/strconv.h"
#include "guardo/guardo.h"
#include "restiva/internal/lang.h"
#include "restiva/internal/utf8.h"
#include "restiva/internal/util.h"
#include "restiva/internal/value.h"

namespace restiva::param {

using Int = internal::Int;
using Value = internal::ArgValue;
using internal::ArgMap;
using internal::ParametricMessage;
using internal::Printer;

// Holds either values or messages: every path that adds a message returns before any value is
// added, and both stay empty when the parameter is absent, optional and has no default.
struct ParseResult {
  std::vector<Value> values;
  std::vector<ParametricMessage> messages;
};

class Param {
 public:
  virtual ~Param() = default;
  // The default in its plain text form; none without a default.
  virtual std::optional<std::string> Default() const = 0;
  // Help text split into paragraphs after formatting with the printer, which may be null.
  virtual std::vector<std::string> Help(const Printer* printer) const = 0;
  // The normalised name.
  virtual const std::string& Name() const = 0;
  // Never throws: every refusal is a message.
  virtual ParseResult Parse(const ArgMap& values) const = 0;
  virtual bool Required() const = 0;
  // The rule paragraphs of each checker, in checker order.
  virtual std::vector<std::vector<std::string>> Rules(const Printer* printer) const = 0;
  // The type name shown in the manifest, such as uint64.
  virtual std::string Type() const = 0;
};
using ParamPtr = std::shared_ptr<const Param>;

// The description of one parameter in the API manifest.
struct ParamSpec {
  std::optional<std::string> Default;
  std::string Name;
  std::string Type;
  std::vector<std::vector<std::string>> Rules;
  std::vector<std::string> Help;
  bool Required = false;

  // Writes the fields in declaration order and leaves out an absent default and empty rules or
  // help, as the tests show.
  nlohmann::ordered_json ToJson() const;
};
ParamSpec MakeParamSpec(const Param& p, const Printer* printer);

// What a checker function says of one value: passes when `message` is empty; `replace`
// takes the value's place for the checkers that follow.
template <class T>
struct Verdict {
  // When set, checker::Validate writes it back into the parameter's value list, so later checkers
  // and the parsed result see it.
  std::optional<T> replace;
  std::string message;
  // Arguments of `message`; Parse puts the parameter name before them, so the message reads them
  // from %[2] on.
  base::Values args;
};

template <class T>
using CheckerFunc = std::function<Verdict<T>(const T&)>;

template <class T>
class checker : public std::enable_shared_from_this<checker<T>> {
 public:
  checker(CheckerFunc<T> f, std::string rule, base::Values rarg)
      : chkf(std::move(f)), rule(std::move(rule)), rarg(std::move(rarg)) {}

  // Replaces the rule text shown in the manifest and in refusals.
  std::shared_ptr<checker<T>> WithHelp(std::string format, base::Values args = {}) {
    // Changing the rule also changes the second refusal message; an empty rule drops that message
    // and gives an empty manifest rule.
    rule = std::move(format);
    rarg = std::move(args);
    return this->shared_from_this();
  }

  // Runs the function over the values in order, writing replacements back; the first
  // refusal ends the walk and is returned.
  std::pair<std::string, base::Values> Validate(std::vector<T>& values) const {
    // A checker without a function passes every value and changes none.
    if (!chkf) return {};
    for (size_t i = 0; i < values.size(); ++i) {  // indexed: std::vector<bool> has no references
      // For std::vector<bool> the cast binds a temporary bool made from the proxy; for other types
      // it is the element itself.
      Verdict<T> r = chkf(static_cast<const T&>(values[i]));
      // Replacements already made to earlier values stay in the vector when a later value is
      // refused.
      if (!r.message.empty()) return {std::move(r.message), std::move(r.args)};
      // With a doubling checker before ValueBetween(1, 10), texts 3 and 6 become 6 and 12, and the
      // second checker refuses 12.
      if (r.replace) values[i] = std::move(*r.replace);
    }
    return {};
  }

  std::vector<std::string> Help(const Printer* printer) const {
    // An empty rule formats to no paragraphs.
    return internal::Segment(internal::Format(printer, rule, rarg));
  }

  CheckerFunc<T> chkf;
  std::string rule;
  base::Values rarg;
};

template <class T>
using CheckerPtr = std::shared_ptr<checker<T>>;

template <class T>
CheckerPtr<T> NewChecker(CheckerFunc<T> f, std::string rule = {}, base::Values rarg = {}) {
  return std::make_shared<checker<T>>(std::move(f), std::move(rule), std::move(rarg));
}

namespace detail {

// %[1]s takes the parameter name and %[2]v the failure.
inline constexpr std::string_view kNotValid = "argument '%[1]s' is not valid (%[2]v)";
// The %s takes the parameter name; IsRequired can replace this text.
inline constexpr std::string_view kMissing = "missing required argument '%s'";

template <class T>
std::string PlainText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    // Integers go through std::to_string, without digit grouping, so a default of -3 reads -3.
    return std::to_string(v);
  }
}

// Converts one text; false when it gives no value (an empty text).
template <class T>
bool Convert(const std::string& text, const std::optional<T>& def, T& out) {
  // Texts are converted as they come, untrimmed; a parse failure is raised through guardo and
  // caught by Parse.
  if constexpr (std::is_same_v<T, std::string>) {
    // An empty text is no value for a string, so a list holding only the empty text counts as
    // absent, and the default, if any, is used instead.
    if (text.empty()) return false;
    out = text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (text.empty()) {
      // A flag given with no value reads true.
      out = true;
    } else {
      auto [v, err] = base::ParseBool(text);
      if (err) guardo::Raise(err);
      out = v;
    }
  } else if constexpr (std::is_signed_v<T>) {
    if (text.empty()) {
      // Unlike a string, an empty number is a value: the default, or zero. It still goes through
      // the checkers.
      out = def ? *def : T{};
    } else {
      // Base 0 takes the base from a prefix (0x, 0o, 0b, or a leading 0 for octal) and allows
      // underscores between digits; anything outside 64 bits is refused as out of range.
      auto [v, err] = base::ParseInt(text, 0, 64);
      if (err) guardo::Raise(err);
      out = static_cast<T>(v);
    }
  } else {
    if (text.empty()) {
      out = def ? *def : T{};
    } else {
      // Only the unsigned type gets here; a sign, even '+', is refused.
      auto [v, err] = base::ParseUint(text, 0, 64);
      if (err) guardo::Raise(err);
      out = v;
    }
  }
  return true;
}

// Turns whatever Parse caught into the error shown in the not-valid message.
base::Error FailureOf(std::exception_ptr ex);

}  // namespace detail

template <class T>
class param : public Param, public std::enable_shared_from_this<param<T>> {
  static_assert(internal::kIsArgType<T>, "parameters are text, bool, Int, int64_t or uint64_t");

 public:
  using Ptr = std::shared_ptr<param<T>>;

  // The name is trimmed and lowercased here, but lookups compare the stored key exactly, so an
  // argument spelled Page is not found.
  explicit param(std::string_view name) : key(internal::Key(name)) {}

  Ptr WithHelp(std::string format, base::Values args = {}) {
    doc = std::move(format);
    dag = std::move(args);
    return this->shared_from_this();
  }
  Ptr WithDefault(T v) {
    def = std::move(v);
    return this->shared_from_this();
  }
  // Replaces any earlier checker list; the order given is the order the checkers run in.
  Ptr WithCheckers(std::vector<CheckerPtr<T>> checkers) {
    chk = std::move(checkers);
    return this->shared_from_this();
  }
  // Marks the parameter required; an optional message replaces the missing-value text.
  template <class... M>
  Ptr IsRequired(const M&... messages) {
    // Passing too many messages is caught only when the call runs, by raising through guardo.
    if constexpr (sizeof...(M) > 1) {
      guardo::Raise("IsRequired(): too many arguments");
    } else {
      req = true;
      // Each call resets the text, so a later call without a message undoes an earlier custom
      // text.
      omm = std::string(detail::kMissing);
      if constexpr (sizeof...(M) == 1) {
        // A fold over the single message that turns a C string or string_view into a string.
        std::string m = (std::string(std::string_view(messages)), ...);
        const size_t b = m.find_first_not_of(" \t\n\v\f\r");
        // Trims whitespace at both ends, so "  please give %s " becomes "please give %s"; an
        // all-blank text keeps the default text.
        if (b != std::string::npos) omm = m.substr(b, m.find_last_not_of(" \t\n\v\f\r") - b + 1);
      }
    }
    return this->shared_from_this();
  }

  std::optional<std::string> Default() const override {
    if (!def) return std::nullopt;
    // A default of the empty string still gives "", not none.
    return detail::PlainText(*def);
  }
  std::vector<std::string> Help(const Printer* printer) const override {
    return internal::Segment(internal::Format(printer, doc, dag));
  }
  const std::string& Name() const override { return key; }
  bool Required() const override { return req; }
  std::string Type() const override { return std::string(internal::ArgTypeName<T>()); }
  std::vector<std::vector<std::string>> Rules(const Printer* printer) const override {
    std::vector<std::vector<std::string>> out;
    out.reserve(chk.size());
    // There is one entry per checker, kept even when empty, so the entries line up with the
    // checker list.
    for (const auto& c : chk) out.push_back(c->Help(printer));
    return out;
  }

  ParseResult Parse(const ArgMap& values) const override {
    ParseResult res;
    std::vector<T> list;
    try {
      // Collected texts keep their order; a name absent from the map leaves the list empty.
      if (auto it = values.find(key); it != values.end()) {
        list.reserve(it->second.size());
        T v{};
        for (const std::string& text : it->second) {
          // Only empty string texts are dropped here.
          if (detail::Convert<T>(text, def, v)) list.push_back(std::move(v));
        }
      }
      // Checkers run only on collected values, so a default used because nothing was collected
      // skips them.
      if (!list.empty()) {
        for (const auto& c : chk) {
          auto [msg, args] = c->Validate(list);
          if (msg.empty()) continue;
          base::Values first;
          first.reserve(args.size() + 1);
          // The name becomes %[1], which moves the checker's own arguments to %[2] on, matching
          // how checker texts number them.
          first.emplace_back(key);
          for (auto& a : args) first.push_back(std::move(a));
          // For ValueBetween(1, 100) and 500, the text becomes "value (%[2]v) greater than max
          // (%[3]v) (arg: %[1]s)" with arguments limit, 500 and 100.
          res.messages.push_back({std::move(msg) + " (arg: %[1]s)", std::move(first)});
          // The rule is formatted with its own arguments, so its placeholders start at %[1].
          if (!c->rule.empty()) res.messages.push_back({c->rule, c->rarg});
          return res;
        }
      }
    } catch (...) {
      // Catches raises from conversion and from checker functions alike; values already converted
      // are dropped.
      res.messages.push_back({std::string(detail::kNotValid), {base::Value(key), base::Value(detail::FailureOf(std::current_exception()))}});
      return res;
    }
    if (list.empty()) {
      // Required wins over a default: a required parameter with nothing collected is refused even
      // when it has one.
      if (req) {
        res.messages.push_back({omm, {base::Value(key)}});
      } else if (def) {
        res.values.emplace_back(*def);
      }
      return res;
    }
    res.values.reserve(list.size());
    // Each value is stored as type T, so an Int stays distinct from an int64_t.
    for (size_t i = 0; i < list.size(); ++i) res.values.emplace_back(T(std::move(list[i])));
    return res;
  }

  std::optional<T> def;
  std::string key;
  // Help format, filled with dag by Help.
  std::string doc;
  // Missing-value text, read only when req is set.
  std::string omm;
  base::Values dag;
  std::vector<CheckerPtr<T>> chk;
  bool req = false;
};

// A new optional parameter named `name` (normalised).
template <class T>
typename param<T>::Ptr New(std::string_view name) {
  return std::make_shared<param<T>>(name);
}

// ---- named checkers ----

template <class T>
inline constexpr bool kIsInteger = std::is_same_v<T, Int> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>;

template <class T>
CheckerPtr<T> ValueBetween(T min, T max) {
  // Both bounds are inclusive.
  static_assert(kIsInteger<T>, "ValueBetween takes integer parameters");
  return NewChecker<T>(
      [min, max](const T& v) -> Verdict<T> {
        if (v < min) return {std::nullopt, "value (%[2]v) less than min (%[3]v)", {internal::FormatValue(v), internal::FormatValue(min)}};
        if (v > max) return {std::nullopt, "value (%[2]v) greater than max (%[3]v)", {internal::FormatValue(v), internal::FormatValue(max)}};
        return {};
      },
      "value between %[1]v~%[2]v", {internal::FormatValue(min), internal::FormatValue(max)});
}

template <class T>
CheckerPtr<T> ValueGreaterThan(T min) {
  static_assert(kIsInteger<T>, "ValueGreaterThan takes integer parameters");
  return NewChecker<T>(
      [min](const T& v) -> Verdict<T> {
        // Strictly greater, so min itself is refused.
        if (v <= min) return {std::nullopt, "value (%[2]v) not greater than min (%[3]v)", {internal::FormatValue(v), internal::FormatValue(min)}};
        return {};
      },
      "value greater than %v", {internal::FormatValue(min)});
}

namespace detail {
// Quotes each choice and joins them with ", ", so {"day", "mon"} gives 'day', 'mon'.
template <class T>
std::string ChoiceList(const std::vector<T>& choices) {
  std::string out;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    out += PlainText(choices[i]);
    out += '\'';
  }
  return out;
}
}  // namespace detail

template <class T>
CheckerPtr<T> ValueIsOneOf(std::vector<T> choices) {
  static_assert(kIsInteger<T> || std::is_same_v<T, std::string>, "ValueIsOneOf takes text or integer parameters");
  // Built before choices is moved into the lambda below, which leaves the vector empty.
  std::string list = detail::ChoiceList(choices);
  return NewChecker<T>(
      [choices = std::move(choices)](const T& v) -> Verdict<T> {
        for (const T& c : choices) {
          // Exact comparison, so Day does not match day.
          if (c == v) return {};
        }
        return {std::nullopt, "value (%[2]v) is not allowed", {internal::FormatValue(v)}};
      },
      "one of: %s", {base::Value(std::move(list))});
}

// The tests show TextIsOneOf comparing without case and keeping the value as given, and
// CharLengthBetween counting characters, with each malformed byte counted as one.
CheckerPtr<std::string> TextIsOneOf(std::vector<std::string> choices);
CheckerPtr<std::string> CharLengthBetween(int min, int max);
CheckerPtr<std::string> TextHasPrefix(std::string prefix, bool ignore_case = false);

}  // namespace restiva::param
