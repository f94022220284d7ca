/*
 * Tests NumberText, which writes a double with the shortest digits that read back to the same
 * value. The plain form is used when the decimal exponent is from -4 to 5. Outside that range it
 * writes an exponent form with a sign and at least two digits, as in "1e-05" and "1e+06".
 * Non-finite values get the texts "NaN", "+Inf" and "-Inf". AppendNumberText writes the same text
 * onto the end of a string.
 */
#include "common/json/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace common::json {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

TEST(NumberTextTest, ShortestDigitsWithPlainOrExponentForm) {
  // The boundaries: 0.0001 (exponent -4) and 999999.5 (exponent 5) stay plain, while 0.00001 and
  // 1000000 switch to exponent form. 9007199254740993 is 2^53 + 1, which has no double, so the
  // literal rounds to 2^53 and that value is written.
  const NumberCase cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {-3, "-3"},
      {2.5, "2.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {999999.5, "999999.5"},
      {123456.789, "123456.789"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {1700000000, "1.7e+09"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberText(c.value), c.text) << "value " << c.value;
  }
}

TEST(NumberTextTest, TextReadsBackAsTheSameDouble) {
  const double values[] = {0.1,
                           1.0 / 3,
                           2.0 / 3 * 1e7,
                           123456.7890123,
                           6.02214076e23,
                           4.9406564584124654e-324,
                           std::numeric_limits<double>::max()};
  for (double value : values) {
    const std::string text = NumberText(value);
    double back = 0;
    // The whole text must be consumed and give back the identical double; EXPECT_EQ compares
    // exactly.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(result.ptr, text.data() + text.size()) << text;
    EXPECT_EQ(back, value) << text;
  }
}

TEST(NumberTextTest, NonFiniteValuesHaveMessageTexts) {
  EXPECT_EQ(NumberText(std::nan("")), "NaN");
  EXPECT_EQ(NumberText(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(NumberText(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(NumberTextTest, AppendsToExistingText) {
  std::string out = "x=";
  // The text goes after the existing "x=" rather than replacing it.
  AppendNumberText(out, 1e6);
  EXPECT_EQ(out, "x=1e+06");
}

}  // namespace
}  // namespace common::json
