#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace common {
namespace {

TEST(HexDigitValue, ReadsBothCasesAndNothingElse) {
  struct Case {
    char c;
    int value;
  };
  // Each range is probed just outside both ends: '/' and ':' around the digits, '@' and 'G' around
  // the capitals, '`' and 'g' around the small letters. A bound that is off by one therefore
  // fails.
  const std::vector<Case> cases = {
      {'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},    {'A', 10},    {'F', 15},
      {'/', -1}, {':', -1}, {'@', -1},  {'G', -1},    {'`', -1},    {'g', -1},
      {' ', -1}, {'%', -1}, {'\0', -1}, {'\xb9', -1}, {'\xff', -1},  // bytes above ASCII
  };
  for (const Case& c : cases)
    EXPECT_EQ(HexDigitValue(c.c), c.value) << static_cast<int>(c.c);
  // Over all 256 byte values, 10 digits plus 6 small and 6 capital letters make 22, so no other
  // byte may be taken for a digit.
  int digits = 0;
  for (int byte = 0; byte < 256; ++byte)
    digits += HexDigitValue(static_cast<char>(byte)) >= 0;
  EXPECT_EQ(digits, 22);
}

TEST(AsciiCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"OAuth", "oauth", true},
      {"HTTP", "http", true},
      {"AZ", "az", true},
      {"OAuth", "OAuth ", false},
      {"oauth", "oaut", false},
      {"@[", "`{", false},              // neighbours of the letters differ by case's bit too
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, not folded
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << "|" << c.b;
    // Each pair is checked in both orders, so the comparison must be symmetric.
    EXPECT_EQ(EqualIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << "|" << c.a;
  }
  EXPECT_EQ(AsciiLower('\xc9'), '\xc9');
  // static_assert evaluates both calls at compile time, so AsciiLower and HexDigitValue must stay
  // usable in constant expressions.
  static_assert(AsciiLower('Q') == 'q' && HexDigitValue('c') == 12);
}

}  // namespace
}  // namespace common
