#pragma once
// A handler tag as the API manifest shows it.
#include <string>

#include <nlohmann/json.hpp>

namespace restiva::tag {

struct Tag {
  std::string Type;
  std::string Text;

  nlohmann::ordered_json ToJson() const { return {{"type", Type}, {"text", Text}}; }
};

}  // namespace restiva::tag
