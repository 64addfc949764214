/*
 * Implements FlagSet. String and Bool register a flag by name with a pointer to the caller's
 * variable, and that variable's value at registration becomes the default shown in the usage.
 * Parse walks the arguments and writes values through those pointers. On failure it stores the
 * message followed by Usage() in error_text_, and the arguments after the flags go to rest_. Flags
 * must be registered before Parse, because an unknown name fails.
 */
#include "base/flag.h"

#include "base/strconv.h"

namespace base {

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  // The default is read from *target at this moment, so target must already point to a valid
  // string.
  flags_[name] = Flag{false, target, nullptr, usage, *target};
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  flags_[name] = Flag{true, nullptr, target, usage, *target ? "true" : "false"};
}

namespace {

// The value's name in a usage line: the first back-quoted word of the usage ("path to `file`"
// -> "file", the quotes dropped from the usage), else the type's name.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, bool is_bool) {
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  // Bool flags get no value name, so their line shows only "-name".
  return {is_bool ? "" : "string", usage};
}

}  // namespace

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(f.usage, f.is_bool);
    if (!value_name.empty()) line += " " + value_name;
    // One-letter flags keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line.push_back(c);
      // Every line break in the usage gets the same indent after it, so continuation lines stay
      // aligned.
      if (c == '\n') line += "    \t";
    }
    if (f.is_bool ? f.default_value != "false" : !f.default_value.empty()) {
      line += f.is_bool ? " (default " + f.default_value + ")" : " (default " + Quote(f.default_value) + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Fail(const std::string& message) {
  error_text_ = message + "\n" + Usage();
  return Outcome::Error;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-", or any argument that does not start with '-', ends the flags and stays in rest.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are built in only when no flag with that name is registered; a registered one
      // is parsed as that flag.
      if (name == "help" || name == "h") {
        error_text_ = Usage();
        return Outcome::Help;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (has_value) {
        auto [b, err] = ParseBool(value);
        if (err) return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
        *f.boolean = b;
      } else {
        *f.boolean = true;
      }
    } else {
      if (!has_value) {
        // A string flag without "=" takes the next argument, even when that argument starts with
        // '-'.
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      *f.str = value;
    }
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Ok;
}

}  // namespace base
