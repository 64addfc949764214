#pragma once
// Small utilities the whole framework shares: name normalisation, help-text paragraphs,
// integer conversion of any number, and a message template with its arguments.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"

namespace restiva::internal {

// A message template with its arguments, formatted only when a reply is built.
struct ParametricMessage {
  std::string Text;
  base::Values Args;
};

// Trimmed of white space at both ends, in lower case.
std::string Key(std::string_view name);

// Splits a help text into paragraphs at blank lines, removing the first line's indentation
// from every line of the paragraph that carries it.
std::vector<std::string> Segment(std::string_view text);

// Any integer (unsigned ones above the signed range wrap) or floating value (cut toward zero)
// as a signed 64-bit integer; anything else is an error.
std::pair<int64_t, base::Error> Num(const base::Value& v);
std::pair<int64_t, base::Error> Num(const nlohmann::ordered_json& v);

}  // namespace restiva::internal
