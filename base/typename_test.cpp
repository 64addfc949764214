/*
 * Checks that TypeName turns C++ types into the expected name strings, and that a struct with a
 * static kTypeName is named by that string. It also checks that Sprintf's "%T" on
 * TypedValue-wrapped values gives the same names as TypeName of the wrapped type.
 */
#include "base/typename.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace base {
namespace {

struct Role {
  static constexpr const char* kTypeName = "usermgr.Role";
};

TEST(TypeName, CppTypes) {
  EXPECT_EQ(TypeName<std::string>(), "string");
  EXPECT_EQ(TypeName<const std::string&>(), "string");
  EXPECT_EQ(TypeName<std::string_view>(), "string");
  EXPECT_EQ(TypeName<bool>(), "bool");
  EXPECT_EQ(TypeName<int>(), "int");
  EXPECT_EQ(TypeName<int64_t>(), "int64");
  EXPECT_EQ(TypeName<uint64_t>(), "uint64");
  EXPECT_EQ(TypeName<int8_t>(), "int8");
  EXPECT_EQ(TypeName<uint8_t>(), "uint8");
  EXPECT_EQ(TypeName<int16_t>(), "int16");
  // uint32_t is expected as "uint", not "uint32", while the 64-, 16- and 8-bit types keep their
  // width in the name.
  EXPECT_EQ(TypeName<uint32_t>(), "uint");
  EXPECT_EQ(TypeName<double>(), "float64");
  EXPECT_EQ(TypeName<float>(), "float32");
  EXPECT_EQ(TypeName<std::nullptr_t>(), "<nil>");
  EXPECT_EQ(TypeName<std::vector<std::string>>(), "[]string");
  // An ordered_json value type is expected to print as "interface {}".
  EXPECT_EQ((TypeName<std::map<std::string, nlohmann::ordered_json>>()), "map[string]interface {}");
  EXPECT_EQ(TypeName<Role>(), "usermgr.Role");
}

TEST(TypeName, TypedValuesKeepTheirNames) {
  // "%T" of the value and TypeName of its C++ type agree.
  EXPECT_EQ(Sprintf("%T %T %T %T", {TypedValue(int8_t{-1}), TypedValue(uint16_t{1}), TypedValue(int64_t{1}),
                                    TypedValue(1.5f)}),
            "int8 uint16 int64 float32");
  EXPECT_EQ(Sprintf("%d %v", {TypedValue(int8_t{-5}), TypedValue(uint8_t{200})}), "-5 200");
  // A verb that does not fit the value gives the type and the value in the error form rather than
  // failing.
  EXPECT_EQ(Sprintf("%s", {TypedValue(int16_t{7})}), "%!s(int16=7)");
  // A char is a byte, whatever the signedness of char.
  EXPECT_EQ(Sprintf("%d %T", {TypedValue('\xff'), TypedValue('a')}), "255 uint8");
  // The name read from a runtime Value must match the name of its static type.
  EXPECT_EQ(TypeName(Value(uint64_t{1})), TypeName<uint64_t>());
}

}  // namespace
}  // namespace base
