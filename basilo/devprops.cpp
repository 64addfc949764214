/*
 * Parses the built-in device property schemas, YAML lists of entries, into trait objects and keeps
 * a registry of their names, help texts and source. Register walks basilo_traits once, on the
 * first call to Traits, naming each schema after its file name without the extension. trait::init
 * validates each entry inside guardo::Catch, so any raised failure ends the parse and discards
 * everything gathered. The failure comes back as a TraitError holding it and the schema text.
 */
#include "basilo/devprops.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <memory>

#include "base/format.h"
#include "base/strconv.h"
#include "guardo/guardo.h"

// Pairs of file name and YAML schema text that Register reads.
extern const std::vector<std::pair<std::string, std::string>> basilo_traits;

namespace basilo {
namespace {

using Json = nlohmann::ordered_json;

const RE2& KeyPattern() {
  // A key is a letter followed by up to 31 word characters, at most 32 in all.
  static const RE2 re(R"(^[A-Za-z]\w{0,31}$)");
  return re;
}

const RE2& GetterPattern() {
  // A getter is 2 to 32 lowercase letters, digits or underscores; it starts with a letter and does
  // not end with an underscore.
  static const RE2 re(R"(^[a-z][a-z0-9_]{0,30}[a-z0-9]$)");
  return re;
}

base::Error NotOfType(const std::string& key, const std::string& type, const std::string& text) {
  return base::NewError(base::Sprintf("value of '%s' (%s) is not %s", {key, type, text}));
}

// Builds the parser a getter's value text goes through. Its error names the key and type, e.g.
// "value of 'speed' (int64) is not fast".
trait::Reader ReaderOf(const std::string& key, const std::string& type) {
  if (type == "bool") {
    return [key, type](const std::string& text) -> std::pair<Json, base::Error> {
      auto [v, err] = base::ParseBool(text);
      // A failed parse still yields the type's zero value alongside the error.
      if (err) return {false, NotOfType(key, type, text)};
      return {v, nullptr};
    };
  }
  if (type == "int64") {
    return [key, type](const std::string& text) -> std::pair<Json, base::Error> {
      auto [v, err] = base::ParseInt(text, 0, 64);
      if (err) return {int64_t{0}, NotOfType(key, type, text)};
      return {v, nullptr};
    };
  }
  if (type == "float64") {
    return [key, type](const std::string& text) -> std::pair<Json, base::Error> {
      auto [v, err] = base::ParseFloat(text, 64);
      if (err) return {0.0, NotOfType(key, type, text)};
      return {v, nullptr};
    };
  }
  // "string" and any other type keep the text unchanged; init allows only the four listed types.
  return [](const std::string& text) -> std::pair<Json, base::Error> { return {text, nullptr}; };
}

// Returns "" for an absent or null field and raises for a map or list, so callers treat absent and
// empty alike.
std::string Text(const YAML::Node& entry, const char* name) {
  const YAML::Node n = entry[name];
  if (!n.IsDefined() || n.IsNull()) return "";
  if (!n.IsScalar()) guardo::Raise(base::Sprintf("'%s' must be a text", {name}));
  return n.Scalar();
}

std::map<std::string, TraitInfo> Register() {
  std::map<std::string, TraitInfo> out;
  for (const auto& [file, spec] : basilo_traits) {
    // The name drops only the last extension: "x.yaml" becomes "x", and a name without a dot stays
    // whole.
    const std::string name = file.substr(0, file.rfind('.'));
    trait t;
    // A broken schema is still listed; its properties are not kept either way.
    if (base::Error err = t.init(spec)) guardo::Log("trait %s: %v", name, err);
    // A failed schema gets an empty help, because init clears it on failure.
    out[name] = TraitInfo{name, t.Help(), spec};
  }
  return out;
}

}  // namespace

const base::Error ErrInvalidTrait = base::NewError("invalid trait definition");

TraitError::TraitError(base::Error ref, std::string src) : Err(ErrInvalidTrait), Ref(std::move(ref)), Src(std::move(src)) {}

void to_json(Json& j, const TraitInfo& t) { j = Json{{"name", t.Name}, {"help", t.Help}, {"spec", t.Spec}}; }

void to_json(Json& j, const TraitError& e) {
  j = Json{{"err", e.Err ? e.Err->Error() : ""}, {"ref", e.Ref ? e.Ref->Error() : ""}, {"src", e.Src}};
}

base::Error trait::init(const std::string& spec) {
  // Once parsed, later specs are ignored. A failed parse leaves parsed_ false, so init may be
  // retried.
  if (parsed_) return nullptr;
  base::Error failure;
  guardo::Catch(
      [&] {
        YAML::Node root;
        try {
          // yaml-cpp parse errors become a raise, so the handler below treats them like any other
          // failure.
          root = YAML::Load(spec);
        } catch (const YAML::Exception& e) {
          guardo::Raise(std::string(e.what()));
        }
        if (!root.IsSequence()) guardo::Raise("a trait definition must be a list");
        for (const YAML::Node& entry : root) {
          if (!entry.IsMap()) guardo::Raise("a trait entry must be a map");
          const std::string key = Text(entry, "key");
          // An entry without a key is the schema's help, and only one such entry is allowed.
          if (key.empty()) {
            if (has_help_) guardo::Raise("trait help already defined");
            help_ = Text(entry, "help");
            has_help_ = true;
            continue;
          }
          // Checked before the pattern; the first of two equal keys has already been stored.
          if (props_.count(key)) guardo::Raise(base::Sprintf("key '%s' already defined", {key}));
          if (!RE2::FullMatch(key, KeyPattern()))
            guardo::Raise(base::Sprintf("key must match '^[A-Za-z]\\w{0,31}$' (%s)", {key}));
          propDef p;
          p.Key = key;
          p.Type = Text(entry, "type");
          // An absent or empty type means string.
          if (p.Type.empty()) p.Type = "string";
          if (p.Type != "string" && p.Type != "bool" && p.Type != "int64" && p.Type != "float64")
            guardo::Raise(base::Sprintf("invalid property type '%s'", {p.Type}));
          p.Help = Text(entry, "help");
          p.Getter = Text(entry, "getter");
          if (!p.Getter.empty() && !RE2::FullMatch(p.Getter, GetterPattern()))
            guardo::Raise(base::Sprintf("getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (%s)", {p.Getter}));
          // setter may be absent or null, which leaves it false. Otherwise it must be a scalar
          // that ParseBool accepts; a list or map is passed as "" so that it fails.
          if (const YAML::Node s = entry["setter"]; s.IsDefined() && !s.IsNull()) {
            auto [v, err] = base::ParseBool(s.IsScalar() ? s.Scalar() : "");
            if (err) guardo::Raise(base::Sprintf("setter of '%s' must be a bool", {key}));
            p.Setter = v;
          }
          // Read stays empty for properties without a getter, so a caller must check it before
          // calling.
          if (!p.Getter.empty()) p.Read = ReaderOf(key, p.Type);
          props_[key] = std::move(p);
        }
      },
      [&](base::Error err) -> base::Error {
        failure = err;
        // Returning null ends the failure within Catch; it is kept in failure and reported below.
        return nullptr;  // the TraitError below is what the caller gets
      });
  if (failure) {
    // Discards what earlier entries added, so a failed schema leaves no partial properties or
    // help.
    props_.clear();
    help_.clear();
    has_help_ = false;
    return std::make_shared<TraitError>(failure, spec);
  }
  parsed_ = true;
  return nullptr;
}

const std::map<std::string, TraitInfo>& Traits() {
  // Built once, on first use; C++ runs this initialisation once even when first calls are
  // concurrent.
  static const std::map<std::string, TraitInfo> registry = Register();
  return registry;
}

}  // namespace basilo
