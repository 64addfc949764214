#pragma once
// Members of the JSON objects the scheduling services send, read as the record they stand for:
// an absent or null member is the type's zero value, a member of another type is a failure
// (raised, with the member's name and value). The endpoints and the background tasks share
// these readers, so a peer's record reads the same everywhere.
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "guardo/guardo.h"

namespace korvane {

namespace detail {
// A member's value for a failure text; the writer walks it without recursion.
inline std::string shownMember(const nlohmann::ordered_json& v) { return base::json::Marshal(v, {.escape_html = false}); }
// The member, or null when obj is no object or lacks it.
inline const nlohmann::ordered_json* memberOf(const nlohmann::ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}
}  // namespace detail

// A text member; "" when absent.
inline std::string TextOf(const nlohmann::ordered_json& obj, const char* key) {
  const nlohmann::ordered_json* v = detail::memberOf(obj, key);
  if (!v) return "";
  if (!v->is_string()) guardo::Raise(base::Sprintf("member '%s' is not a text: %s", {key, detail::shownMember(*v)}));
  return v->get<std::string>();
}

// A signed 64-bit member; 0 when absent. An unsigned value above the signed range is refused,
// not wrapped: the services' records hold signed numbers.
inline int64_t IntOf(const nlohmann::ordered_json& obj, const char* key) {
  const nlohmann::ordered_json* v = detail::memberOf(obj, key);
  if (!v) return 0;
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
    guardo::Raise(base::Sprintf("member '%s' is not an integer: %s", {key, detail::shownMember(*v)}));
  return v->get<int64_t>();
}

// A list member; a null value when absent.
inline const nlohmann::ordered_json& ListOf(const nlohmann::ordered_json& obj, const char* key) {
  static const nlohmann::ordered_json kNone;
  const nlohmann::ordered_json* v = detail::memberOf(obj, key);
  if (!v) return kNone;
  if (!v->is_array()) guardo::Raise(base::Sprintf("member '%s' is not a list: %s", {key, detail::shownMember(*v)}));
  return *v;
}

}  // namespace korvane
