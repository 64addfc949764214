/*
 * Builds the JSON description of a parameter and ready-made text checkers. Each checker pairs a
 * test function returning a Verdict with a rule template and its arguments. A failing Verdict
 * holds no value, a message template and that message's arguments.
 */
#include "restiva/param/param.h"

#include "base/utf8.h"
#include "restiva/internal/panic.h"

namespace restiva::param {

namespace detail {
// Turns a caught exception into the framework's error value.
base::Error FailureOf(std::exception_ptr ex) { return internal::ErrorOf(ex); }
}  // namespace detail

nlohmann::ordered_json ParamSpec::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // "default" appears only when set, and "rules" and "help" only when non-empty; ordered_json
  // keeps the keys in insertion order.
  if (Default) j["default"] = *Default;
  j["name"] = Name;
  j["type"] = Type;
  if (!Rules.empty()) j["rules"] = Rules;
  if (!Help.empty()) j["help"] = Help;
  j["required"] = Required;
  return j;
}

ParamSpec MakeParamSpec(const Param& p, const Printer* printer) {
  // Rules and help text are rendered through the given printer.
  return ParamSpec{p.Default(), p.Name(), p.Type(), p.Rules(printer), p.Help(printer), p.Required()};
}

CheckerPtr<std::string> TextIsOneOf(std::vector<std::string> choices) {
  // Built before choices is moved into the lambda, after which the vector here would be emptied.
  std::string list = detail::ChoiceList(choices);
  return NewChecker<std::string>(
      [choices = std::move(choices)](const std::string& v) -> Verdict<std::string> {
        for (const auto& c : choices) {
          // Simple case folding makes "GET" match a choice "get", and a Kelvin sign match "k".
          if (internal::utf8::EqualFold(c, v)) return {};
        }
        return {std::nullopt, "case-insensitive text '%[2]v' is not allowed", {base::Value(v)}};
      },
      "one of: %s (case-insensitive)", {base::Value(std::move(list))});
}

CheckerPtr<std::string> CharLengthBetween(int min, int max) {
  return NewChecker<std::string>(
      [min, max](const std::string& v) -> Verdict<std::string> {
        // Counts runes, not bytes: "äb" has length 2 though it takes three bytes.
        const int n = static_cast<int>(base::utf8::RuneCount(v));
        if (n < min) return {std::nullopt, "length (%[2]d) less than min (%[3]d characters)", {base::Value(n), base::Value(min)}};
        if (n > max) return {std::nullopt, "length (%[2]d) greater than max (%[3]d characters)", {base::Value(n), base::Value(max)}};
        return {};
      },
      "length between %[1]d~%[2]d characters", {base::Value(min), base::Value(max)});
}

CheckerPtr<std::string> TextHasPrefix(std::string prefix, bool ignore_case) {
  const std::string rule = ignore_case ? "has prefix: %s (case insensitive)" : "has prefix: %s";
  // The prefix is lowered once here, while each value is lowered on every call.
  std::string lower = ignore_case ? internal::utf8::ToLower(prefix) : prefix;
  return NewChecker<std::string>(
      [prefix, lower = std::move(lower), ignore_case](const std::string& v) -> Verdict<std::string> {
        const bool ok = ignore_case ? internal::utf8::ToLower(v).starts_with(lower) : v.starts_with(prefix);
        if (ok) return {};
        // The message shows the prefix as given, not its lowered form.
        return {std::nullopt, "'%[2]s' does not start with '%[3]s'", {base::Value(v), base::Value(prefix)}};
      },
      rule, {base::Value(prefix)});
}

}  // namespace restiva::param
