// What both identity-service clients share: the decoding of replies.
#include <limits>

#include "base/ascii.h"
#include "base/json.h"
#include "usermgr/outside/outside.h"

namespace usermgr::outside {

using Json = nlohmann::ordered_json;

namespace detail {
namespace {

// Only ASCII letters are folded, so "Status" matches "status"; other bytes must be equal.
bool sameName(std::string_view a, std::string_view b) { return base::ASCIILower(a) == base::ASCIILower(b); }

}  // namespace

// Members are visited in document order, each going to the first field with that name. A repeated
// member overwrites the earlier one. Fields assigned before a type error stay assigned.
base::Error DecodeReply(std::string_view body, const char* record, std::initializer_list<ReplyField> fields) {
  Json doc;
  if (base::Error err = base::json::Unmarshal(body, doc)) return err;
  if (!doc.is_object())
    return base::NewError(base::json::UnmarshalTypeErrorText(doc.is_null() ? "null" : base::json::KindName(doc), record));
  for (const auto& [key, v] : doc.items()) {
    for (const ReplyField& f : fields) {
      if (!sameName(key, f.name)) continue;
      // The break skips the remaining fields, so a null member changes nothing.
      if (v.is_null()) break;
      const char* want = nullptr;
      if (auto* s = std::get_if<std::string*>(&f.out)) {
        if (v.is_string()) **s = v.get<std::string>(); else want = "string";
      } else if (auto* b = std::get_if<bool*>(&f.out)) {
        if (v.is_boolean()) **b = v.get<bool>(); else want = "bool";
      } else if (auto* n = std::get_if<int64_t*>(&f.out)) {
        // An unsigned value above the int64 maximum, such as 9223372036854775808, is refused as
        // int. So are non-integer numbers.
        if (v.is_number_integer() &&
            (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())))
          **n = v.get<int64_t>();
        else
          want = "int";
      }
      if (want) {
        // A number that does not fit an int is named with its literal, as the platform does.
        const bool literal = v.is_number() && std::string_view(want) == "int";
        // Any other mismatch uses the kind name, e.g. "string" for "200".
        const std::string got = literal ? "number " + base::json::Marshal(v) : std::string(base::json::KindName(v));
        return base::NewError(
            base::json::UnmarshalTypeErrorText(got, want, std::string(record) + "." + f.name));
      }
      break;
    }
  }
  return nullptr;
}

}  // namespace detail
}  // namespace usermgr::outside
