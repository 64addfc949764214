#pragma once
// Property schemas of the field equipment (A-net devices, B-net nodes): YAML lists of property
// definitions, parsed while the program initialises into a registry by schema name.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace basilo {

// One registered schema.
struct TraitInfo {
  std::string Name;  // "name"
  std::string Help;  // "help"
  std::string Spec;  // "spec": the YAML text
};
void to_json(nlohmann::ordered_json& j, const TraitInfo& t);

// A schema that failed to parse; its text is that of Err ("invalid trait definition").
class TraitError : public base::ErrorValue {
 public:
  TraitError(base::Error ref, std::string src);
  std::string Error() const override { return Err->Error(); }
  std::string TypeName() const override { return "*basilo.TraitError"; }

  base::Error Err;  // "err"
  base::Error Ref;  // "ref": the failure
  std::string Src;  // "src": the schema text
};
void to_json(nlohmann::ordered_json& j, const TraitError& e);

// The error every schema failure carries as Err.
extern const base::Error ErrInvalidTrait;

// A parsed schema: its description and properties.
class trait {
 public:
  // The value of a property read from its text, by the property's type.
  using Reader = std::function<std::pair<nlohmann::ordered_json, base::Error>(const std::string& text)>;

  struct propDef {
    std::string Key;
    std::string Type;  // "string", "bool", "int64" or "float64"
    std::string Help;
    std::string Getter;
    bool Setter = false;
    Reader Read;  // only for a property with a getter
  };

  // Parses spec once; a later call does nothing. A failure is returned as a TraitError.
  base::Error init(const std::string& spec);

  const std::string& Help() const { return help_; }
  const std::map<std::string, propDef>& Props() const { return props_; }

 private:
  bool parsed_ = false;
  std::string help_;
  bool has_help_ = false;
  std::map<std::string, propDef> props_;
};

// The built-in schemas by name ("NetaDeviceTrait", "NetbNodeTrait").
const std::map<std::string, TraitInfo>& Traits();

}  // namespace basilo
