/*
 * Tests the JSON writer. Write turns a generic Value into compact or indented text, and Writer
 * streams the same output call by call into a caller's string. V parses inputs with the reader, so
 * several cases pass text through both Parse and Write. Object keys come out in byte order
 * whatever order they were inserted in. The tests pin string escaping, replacement of invalid
 * UTF-8, errors for non-finite numbers and the exact indented layout to literal text.
 */
#include "common/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json/reader.h"

namespace common::json {
namespace {

// Builds a generic value from JSON text; the tests' inputs are all valid.
Value V(std::string_view text) {
  // If parsing fails, the failure is recorded and a null Value is returned, so later checks fail
  // instead of dereferencing an empty result.
  auto parsed = Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Value();
}

struct WriteCase {
  const char* name;
  Value value;
  Layout layout;
  std::string text;
};

TEST(WriteTest, GenericValues) {
  Object unordered;  // members inserted out of order, as a handler might
  unordered["zeta"] = 1.0;
  unordered["Alpha"] = 2.0;
  unordered["alpha"] = 3.0;
  unordered["\xc3\xa9"] = 4.0;  // é: its lead byte 0xC3 sorts after ASCII
  unordered["a"] = Object{{"y", 1.0}, {"x", 2.0}};

  // Parsed numbers are doubles: 1000000 prints as 1e+06, 0.00001 as 1e-05, and -0 keeps its sign.
  // int64 and uint64 held directly in a Value print as exact integers. In the indented layout,
  // empty containers stay on one line as {} or [].
  const WriteCase cases[] = {
      {"null", Value(), Layout::kCompact, "null"},
      {"booleans", V("[true,false]"), Layout::kCompact, "[true,false]"},
      {"doubles", V("[1000000,1234567,0.00001,-3,2.5,-0]"), Layout::kCompact,
       "[1e+06,1.234567e+06,1e-05,-3,2.5,-0]"},
      {"integer kinds",
       Value(Array{int64_t{-9223372036854775807 - 1}, uint64_t{18446744073709551615u},
                   int64_t{1000000}}),
       Layout::kCompact, "[-9223372036854775808,18446744073709551615,1000000]"},
      {"keys in byte order", Value(unordered), Layout::kCompact,
       "{\"Alpha\":2,\"a\":{\"x\":2,\"y\":1},\"alpha\":3,\"zeta\":1,\"\xc3\xa9\":4}"},
      {"empty containers", V(R"({"a":{},"b":[],"c":[{}]})"), Layout::kCompact,
       R"({"a":{},"b":[],"c":[{}]})"},
      {"indented nesting", V(R"({"b":[1,{"d":null,"c":"x"}],"a":true})"), Layout::kIndented,
       "{\n"
       "  \"a\": true,\n"
       "  \"b\": [\n"
       "    1,\n"
       "    {\n"
       "      \"c\": \"x\",\n"
       "      \"d\": null\n"
       "    }\n"
       "  ]\n"
       "}"},
      {"indented empty containers", V(R"({"a":{},"b":[]})"), Layout::kIndented,
       "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"indented empty top level", V("{}"), Layout::kIndented, "{}"},
      {"indented scalar", V("\"x\""), Layout::kIndented, "\"x\""},
      {"indented array of arrays", V("[[1],[]]"), Layout::kIndented,
       "[\n  [\n    1\n  ],\n  []\n]"},
  };
  for (const auto& c : cases) {
    auto written = Write(c.value, c.layout);
    ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error().message;
    EXPECT_EQ(*written, c.text) << c.name;
  }
}

struct EscapeCase {
  const char* name;
  std::string input;
  std::string output;  // between the quotes
};

// Only quote, backslash and control bytes below 0x20 are escaped; DEL, slash, HTML characters and
// U+2028/U+2029 stay raw. Each rejected byte of invalid UTF-8 gets its own replacement sequence,
// so a three-byte surrogate gives three.
TEST(WriteTest, StringEscapes) {
  const EscapeCase cases[] = {
      {"plain", "hello world", "hello world"},
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"newline, return, tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"other control characters", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"DEL stays raw", "\x7f", "\x7f"},
      {"no HTML escaping", "<a href='x'>&</a>", "<a href='x'>&</a>"},
      {"slash stays raw", "a/b", "a/b"},
      {"two, three and four byte UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"U+2028 and U+2029 raw", "\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"stray continuation byte", "\x80", "\xef\xbf\xbd"},
      {"cut-off sequence, each byte replaced", "\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"sequence cut by ASCII", "\xe2\x82x", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {"overlong form", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"invalid at end of text", "ok\xc3", "ok\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto written = Write(Value(c.input));
    ASSERT_TRUE(written.has_value()) << c.name;
    EXPECT_EQ(*written, "\"" + c.output + "\"") << c.name;
    // Plain text is looked at eight bytes at a time: the same case after
    // and before every length of plain text up to two such steps.
    for (std::size_t plain = 1; plain <= 17; ++plain) {
      const std::string around(plain, 'p');
      auto embedded = Write(Value(around + c.input + around));
      ASSERT_TRUE(embedded.has_value()) << c.name;
      EXPECT_EQ(*embedded, "\"" + around + c.output + around + "\"") << c.name << " " << plain;
    }
  }
}

TEST(WriteTest, KeysAreEscapedLikeStrings) {
  // A key containing a quote, a newline and byte 0x01 is escaped exactly as a string value would
  // be.
  auto written = Write(Value(Object{{"a\"\n\x01", 1.0}}));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, R"({"a\"\n\u0001":1})");
}

// The bad number sits inside an array inside an object, in the indented layout, so the error has
// to come up through nested writes. +Inf is named with an explicit sign.
TEST(WriteTest, NonFiniteNumbersAreErrors) {
  const struct {
    double value;
    const char* message;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Value nested = Object{{"a", Array{1.0, c.value}}};
    auto written = Write(nested, Layout::kIndented);
    ASSERT_FALSE(written.has_value()) << c.message;
    EXPECT_EQ(written.error().message, c.message);
  }
}

// Parsing the written text must give back an equal Value in both layouts, so neither indentation
// nor escaping loses anything.
TEST(WriteTest, WrittenTextParsesBackToTheSameValue) {
  const char* documents[] = {
      R"({"a":[1,2.5,-0.001,1e+300],"b":{"c":null,"d":[true,false,{}]},"e":"\u0001\n\"x\""})",
      R"(["",[],[[]],{"":""}])",
  };
  for (const char* document : documents) {
    const Value value = V(document);
    for (Layout layout : {Layout::kCompact, Layout::kIndented}) {
      auto written = Write(value, layout);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(V(*written), value) << *written;
    }
  }
}

// Writer appends to out instead of replacing it, so the leading ">" survives. QuotedInteger writes
// -17 as a string, and Generic writes a whole Value at the current depth with its keys sorted.
TEST(WriterTest, StreamsStructureIntoTheCallersString) {
  std::string out = ">";
  Writer writer(out, Layout::kIndented);
  writer.BeginObject();
  writer.Key("n");
  writer.QuotedInteger(-17);
  writer.Key("list");
  writer.BeginArray();
  writer.Unsigned(3);
  writer.Generic(V(R"({"z":1,"y":2})"));
  writer.EndArray();
  writer.EndObject();
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(out,
            ">{\n"
            "  \"n\": \"-17\",\n"
            "  \"list\": [\n"
            "    3,\n"
            "    {\n"
            "      \"y\": 2,\n"
            "      \"z\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace common::json
