/*
 * Turns manifest entries into ordered JSON. ApiSpec::ToJson always writes endpoint and method, and
 * writes tags, help, params and output only when they are non-empty, handing each part to
 * TagsJson, ParamSpec::ToJson or ReplyDesc::ToJson.
 */
#include "restiva/spec.h"

#include "base/json.h"

namespace restiva {

nlohmann::ordered_json TagsJson(const TagMap& tags) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [type, texts] : tags) j[type] = texts;
  return j;
}

nlohmann::ordered_json ReplyDesc::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The reply's JSON text is parsed back into a value so that it nests as an object, not as a
  // string; a null Spec gives JSON null.
  j["spec"] = Spec ? base::json::Parse(Spec->MarshalJSON()) : nlohmann::ordered_json();
  j["mime"] = Mime;
  j["raw"] = Raw;
  return j;
}

nlohmann::ordered_json ApiSpec::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!Tags.empty()) j["tags"] = TagsJson(Tags);
  j["endpoint"] = Endpoint;
  j["method"] = Method;
  if (!Help.empty()) j["help"] = Help;
  if (!Params.empty()) {
    nlohmann::ordered_json ps = nlohmann::ordered_json::array();
    for (const ParamSpec& p : Params) ps.push_back(p.ToJson());
    j["params"] = std::move(ps);
  }
  if (!Output.empty()) {
    nlohmann::ordered_json os = nlohmann::ordered_json::array();
    for (const ReplyDesc& o : Output) os.push_back(o.ToJson());
    j["output"] = std::move(os);
  }
  return j;
}

}  // namespace restiva
