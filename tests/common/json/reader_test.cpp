/*
 * Tests Parse, which reads a JSON document into a generic Value in which every number becomes a
 * double. It also tests ScratchDocument, which keeps integer literals as int64 or uint64 until
 * ToGeneric copies them out as doubles. The tests cover exact rounding of decimal text, round
 * trips with NumberText, repeated keys, surrounding whitespace, error messages with byte offsets,
 * and the nesting limit kMaxDepth.
 */
#include "common/json/reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "common/json/number_text.h"

namespace common::json {
namespace {

// std::from_chars rounds to the nearest double, which makes it the reference that the parser's
// result must equal; a failed conversion leaves 0.
double FromChars(std::string_view text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

struct NumberCase {
  const char* text;
  double value;
};

TEST(ParseTest, EveryNumberBecomesADouble) {
  // Integers past 2^53 cannot all be exact, so the expected values are double literals that round
  // the same way the parser must. Overflow such as 1e400 is an error, tested below, while
  // underflow to zero is accepted.
  const NumberCase cases[] = {
      {"1", 1},
      {"-3", -3},
      {"1.0", 1},
      {"1e3", 1000},
      {"2.5E-1", 0.25},
      {"123456789012", 123456789012.0},
      {"9007199254740993", 9007199254740992.0},  // beyond 2^53: rounds
      {"18446744073709551615", 18446744073709551615.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1e-400", 0},  // underflow reads as zero, as strtod does
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    ASSERT_TRUE(parsed->is_double()) << c.text;
    EXPECT_EQ(parsed->get_double(), c.value) << c.text;
  }
}

TEST(ParseTest, NegativeZeroKeepsItsSign) {
  auto parsed = Parse("-0");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->is_double());
  // signbit is needed because -0.0 == 0.0 is true.
  EXPECT_TRUE(std::signbit(parsed->get_double()));
}

TEST(ParseTest, DoublesAreCorrectlyRounded) {
  // Literals where a fast, inexact conversion lands one unit in the last place
  // off; the value must be the one nearest to the decimal text.
  const char* literals[] = {"1.3927926388013963e-143", "1.8088101387491814e-140",
                            "5.409760742964738e+124", "0.1", "2.2250738585072011e-308"};
  for (const char* literal : literals) {
    auto parsed = Parse(std::string("[") + literal + "]");
    ASSERT_TRUE(parsed.has_value()) << literal;
    EXPECT_EQ(parsed->as_array()[0].get_double(), FromChars(literal)) << literal;
  }
}

TEST(ParseTest, WrittenNumbersReadBackExactly) {
  // Random bit patterns (fixed seed): the text form of every finite double
  // must parse back to the very same double.
  std::mt19937_64 bits(20240305);
  // The seed is fixed, so a failing bit pattern comes back on every run.
  int checked = 0;
  while (checked < 20000) {
    const uint64_t pattern = bits();
    double value;
    // memcpy reinterprets 64 random bits as a double, which reaches subnormals, huge exponents and
    // negative values alike. NaN and infinity patterns are skipped because their texts ("NaN",
    // "+Inf") are not JSON numbers.
    std::memcpy(&value, &pattern, sizeof value);
    if (!std::isfinite(value)) continue;
    ++checked;
    const std::string text = NumberText(value);
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(parsed->get_double(), value) << text;
  }
}

TEST(ParseTest, NumbersInsideContainersBecomeDoubles) {
  auto parsed = Parse(R"({"a":[1,{"b":2}],"c":-7})");
  ASSERT_TRUE(parsed.has_value());
  const Object& root = parsed->as_object();
  EXPECT_TRUE(root.at("a").as_array()[0].is_double());
  EXPECT_TRUE(root.at("a").as_array()[1].as_object().at("b").is_double());
  EXPECT_TRUE(root.at("c").is_double());
}

TEST(ParseTest, RepeatedKeyKeepsItsLastValue) {
  auto parsed = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(parsed.has_value());
  const Object& root = parsed->as_object();
  // The repeated key adds no member: the object keeps 2 members and "a" holds 3.
  EXPECT_EQ(root.size(), 2u);
  EXPECT_EQ(root.at("a").get_double(), 3);
}

TEST(ParseTest, WhitespaceAroundTheDocumentIsAllowed) {
  auto parsed = Parse(" \t\r\n{\"a\":\"x\"}   \n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->as_object().at("a").as_string(), "x");
}

struct ErrorCase {
  std::string text;
  std::string message;  // the whole message, or a part of it when partial
  bool partial;
};

TEST(ParseTest, BadDocumentsGiveClearErrors) {
  // Offsets count bytes from 0: in {"a" 1} the '1' is at index 5, in "[1,]" the ']' is at 3, and
  // in "nul!" the '!' is at 3.
  const ErrorCase cases[] = {
      {"", "json: unexpected end of input", false},
      {"  \n ", "json: unexpected end of input", false},
      {"[1,", "json: unexpected end of input", false},
      {R"({"a":)", "json: unexpected end of input", false},
      {"1 2", "json: unexpected data after top-level value", false},
      {"{} x", "json: unexpected data after top-level value", false},
      {"{}{}", "json: unexpected data after top-level value", false},
      {R"({"a" 1})", "json: invalid character '1' at offset 5", false},
      {"[1,]", "json: invalid character ']' at offset 3", false},
      {"nul!", "json: invalid character '!' at offset 3", false},
      {"\"\xff\"", "json: invalid byte 0xff at offset", true},
      {"1e400", "json: number 1e400 is out of range", false},
      {"[-1e999]", "json: number -1e999 is out of range", false},
      {std::string(kMaxDepth + 1, '['), "json: nesting deeper than 1000 levels", true},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // Partial cases match only a substring, so details after it, such as the offset of the bad
    // byte, are not pinned.
    if (c.partial) {
      EXPECT_NE(parsed.error().message.find(c.message), std::string::npos)
          << c.text << ": " << parsed.error().message;
    } else {
      EXPECT_EQ(parsed.error().message, c.message) << c.text;
    }
  }
}

TEST(ParseTest, NestingUpToTheLimitIsAccepted) {
  // Exactly kMaxDepth nested arrays parse, so the limit is inclusive and only one level more is
  // refused.
  const std::string text = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(text).has_value());
}

TEST(ScratchDocumentTest, KeepsTheKindOfIntegerLiterals) {
  ScratchDocument document;
  ASSERT_TRUE(document.Parse(R"([1,-2,18446744073709551615,1.0,1e3])").has_value());
  const Array& array = document.root().as_array();
  // 1 and -2 fit int64, 2^64 - 1 fits only uint64, and 1.0 and 1e3 stay doubles because of their
  // fraction or exponent.
  EXPECT_TRUE(array[0].is_int64());
  EXPECT_TRUE(array[1].is_int64());
  EXPECT_TRUE(array[2].is_uint64());
  EXPECT_TRUE(array[3].is_double());
  EXPECT_TRUE(array[4].is_double());
}

TEST(ScratchDocumentTest, GivesTheSameErrorsAsParse) {
  ScratchDocument document;
  auto parsed = document.Parse("[1] 2");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, "json: unexpected data after top-level value");
}

TEST(ToGenericTest, CopiesOutOfTheDocumentWithDoubleNumbers) {
  Value copy;
  {
    ScratchDocument document;
    ASSERT_TRUE(document.Parse(R"({"a":[1,{"b":18446744073709551615}],"s":"x"})").has_value());
    copy = ToGeneric(document.root());
  }  // the document's memory is gone; the copy must not point into it
  const Object& root = copy.as_object();
  EXPECT_EQ(root.at("a").as_array()[0].as_double(), 1.0);
  // The uint64 2^64 - 1 becomes the nearest double, which is 2^64.
  EXPECT_EQ(root.at("a").as_array()[1].as_object().at("b").as_double(), 18446744073709551615.0);
  EXPECT_EQ(root.at("s").as_string(), "x");
}

}  // namespace
}  // namespace common::json
