// The printf-style formatter over random templates: the first field is the template, each
// following byte picks an argument of one of the kinds handlers pass.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fuzz/fuzz.h"

namespace kvfuzz {
namespace {

// A custom type with a fixed text and type name, so the formatter meets user-defined values as
// well as built-in ones.
class Named : public base::Formattable {
 public:
  std::string String() const override { return "named"; }
  std::string TypeName() const override { return "main.Named"; }
};

// b % 20 selects the case; for example, byte 45 gives 5 (uint64 max), and bytes 19, 39 and so on
// reach the default, 42 named "uint8".
base::Value Pick(uint8_t b) {
  // ordered_json keeps the keys in insertion order b, a, c rather than sorting them.
  static const nlohmann::ordered_json kMap = {{"b", 2}, {"a", "x y"}, {"c", {1, 2.5, nullptr}}};
  switch (b % 20) {
    case 0: return {};
    case 1: return true;
    case 2: return 0;
    case 3: return -1234567;
    case 4: return std::numeric_limits<int64_t>::min();
    case 5: return std::numeric_limits<uint64_t>::max();
    case 6: return 1e21;
    case 7: return -0.0;
    case 8: return std::nan("");
    case 9: return -std::numeric_limits<double>::infinity();
    case 10: return 1.5f;
    case 11: return "";
    case 12: return "caf\xc3\xa9 \"q\"\n\xff";
    case 13: return std::string(200, 'x');
    case 14: return base::NewError("boom");
    case 15: return base::Value(base::Error());
    case 16: return base::Value::FromJson(kMap);
    case 17: return base::Value::FromJson(kMap["c"]);
    case 18: return base::Value(std::make_shared<Named>());
    default: return base::Value(int64_t{42}).Named("uint8");
  }
}

}  // namespace

int FuzzFormat(const uint8_t* data, size_t size) {
  Input in(data, size);
  const std::string_view format = in.Field();
  base::Values args;
  while (!in.empty() && args.size() < 16) args.push_back(Pick(in.Byte()));
  // Results are discarded. Only a crash, hang or leak counts, across plain output, thousands
  // grouping with '.', and Errorf.
  base::Sprintf(format, args);
  base::Sprintf(base::FormatOptions{.group_thousands = true, .group_separator = '.'}, format, args);
  base::Errorf(format, args);
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzFormat)
