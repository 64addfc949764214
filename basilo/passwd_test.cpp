/*
 * Checks that CheckPassword applies length, then characters, then variety, each failure being an
 * ErrPasswordFormat holding the rule's value, and that GeneratePassword's output passes those
 * rules within its length bounds.
 */
#include "basilo/passwd.h"

#include <gtest/gtest.h>

namespace basilo {
namespace {

TEST(CheckPassword, RulesInOrder) {
  struct Case {
    std::string pass;
    int want;  // 0: accepted
  } cases[] = {
      {"aB3$e", 1},                 // five characters
      {"aB3$efghijklmnopq", 1},     // seventeen
      {"aB3$efghijklmnop", 0},      // sixteen
      {"ab\tcde", 2},               // a tab
      {"abcdé1", 2},                // an accented letter
      {"a\tb1c", 1},                // length comes first
      {"éééééé", 2},                // twelve bytes: long enough, wrong characters
      {"abc\xff" "12", 2},          // not UTF-8
      {"123456", 3},
      {"abcdef", 3},
      {"ABCDEF", 3},
      {"!@#$%^", 3},
      {"123 456", 0},               // digit and other
      {"abcde1", 0},
      {"Abcdef", 0},
      {"      ", 3},
      {"~~~~~A", 0},
  };
  for (const auto& c : cases) {
    base::Error err = CheckPassword(c.pass);
    if (c.want == 0) {
      EXPECT_EQ(err, nullptr) << c.pass;
      continue;
    }
    ASSERT_NE(err, nullptr) << c.pass;
    // The failure's type is checked, not only its text, through a cast to ErrPasswordFormat.
    auto e = std::dynamic_pointer_cast<const ErrPasswordFormat>(err);
    ASSERT_TRUE(e) << c.pass;
    EXPECT_EQ(e->Value(), c.want) << c.pass;
  }
  // Compared by pointer with the shared error object.
  EXPECT_EQ(CheckPassword("short"), ErrPasswdLength);
  EXPECT_EQ(ErrPasswdLength->Error(), "basilo:err_passwd_length");
  EXPECT_EQ(ErrPasswdCharset->Error(), "basilo:err_passwd_charset");
  EXPECT_EQ(ErrPasswdStrength->Error(), "basilo:err_passwd_strength");
  // Values outside 1 to 3 give an empty text.
  EXPECT_EQ(ErrPasswordFormat(4).Error(), "");
  EXPECT_EQ(ErrPasswordFormat(0).Error(), "");
}

TEST(GeneratePassword, LengthBoundsAndRules) {
  // Lengths below 6 or above 16 are brought to that bound; each length is drawn 200 times since
  // the output is random, and every character must be a letter or a digit.
  for (int n : {-5, 0, 5, 6, 9, 16, 17, 100}) {
    const size_t want = n < 6 ? 6 : n > 16 ? 16 : n;
    for (int i = 0; i < 200; ++i) {
      const std::string p = GeneratePassword(n);
      ASSERT_EQ(p.size(), want) << n;
      ASSERT_EQ(CheckPassword(p), nullptr) << p;
      for (char c : p) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << p;
    }
  }
  // Two random passwords of 16 characters are expected to differ.
  EXPECT_NE(GeneratePassword(16), GeneratePassword(16));
}

}  // namespace
}  // namespace basilo
