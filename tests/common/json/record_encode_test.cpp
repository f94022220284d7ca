/*
 * Checks the record encoder. Encode writes a record whose kJsonFields table lists its members, and
 * these tests pin the exact text for several inputs: the plain and omit-when-empty sample records,
 * a recursive record in the indented layout, non-finite numbers, and non-record types. EncodeOrDie
 * wraps Encode so that a failure reports its message and the comparison still runs. Each test
 * builds its own values, so nothing carries between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "common/json/record.h"
#include "tests/common/json/sample_records.h"

namespace common::json {
namespace {

using testing::FilledSample;
using testing::Limit;
using testing::Node;
using testing::Omitting;
using testing::Plain;

// Takes any encodable type by deduction. gtest evaluates the streamed error() message only when
// the check fails. On failure the helper returns an empty string, so the caller's comparison also
// fails and the case loops keep going.
std::string EncodeOrDie(const auto& value, Layout layout = Layout::kCompact) {
  auto encoded = Encode(value, layout);
  EXPECT_TRUE(encoded.has_value()) << encoded.error().message;
  return encoded.value_or("");
}

// Plain sets no options, so every field is written, in table order rather than key order. The
// defaults give these results: empty strings and containers, zero numbers, null for absent
// optionals and the empty Value, and the kAsString integer zero written as "0".
TEST(RecordEncodeTest, EveryFieldInTableOrderWhenNothingIsOmitted) {
  EXPECT_EQ(EncodeOrDie(Plain{}),
            R"({"name":"","flag":false,"count":0,"big":0,"ratio":0,"tags":[],"counts":{},)"
            R"("note":null,"ids":null,"extra":null,"attributes":{},"items":[],"limits":{},)"
            R"("override":null,"mod_timestamp":"0"})");
}

// Tags keeps insertion order, while Counts comes out in byte order ("B" before "a"). The double
// 1000000 prints as 1e+06, the largest uint64 stays exact, and present but empty optionals write
// "" and [] instead of null.
TEST(RecordEncodeTest, FilledRecord) {
  EXPECT_EQ(EncodeOrDie(FilledSample()),
            R"({"name":"dev\"1","flag":true,"count":1000000,"big":18446744073709551615,)"
            R"("ratio":1e+06,"tags":["b","a"],"counts":{"B":2,"a":3,"z":1},"note":"","ids":[],)"
            R"("extra":{"x":[true,null],"y":1.5},"attributes":{"k":"v"},"items":[1,"two"],)"
            R"("limits":{"default":5,"maximum":10},"override":{},"mod_timestamp":"1700000000"})");
}

// Each case fills one member of an otherwise empty omit-when-empty record and
// shows whether that member is written. The nested record "limits" is never
// empty, so it is always there.
TEST(RecordEncodeTest, OmitWhenEmptyRules) {
  // Each case names a change to a default Omitting and gives the exact compact text that change
  // must produce.
  const struct {
    const char* name;
    std::function<void(Omitting&)> fill;
    std::string json;
  } cases[] = {
      {"all empty", [](Omitting&) {}, R"({"limits":{}})"},
      // (A string, not a literal: g++ 12 -O3 warns falsely on assigning "x" here.)
      {"string", [](Omitting& s) { s.Name = std::string(1, 'x'); }, R"({"name":"x","limits":{}})"},
      {"bool", [](Omitting& s) { s.Flag = true; }, R"({"flag":true,"limits":{}})"},
      {"int", [](Omitting& s) { s.Count = -1; }, R"({"count":-1,"limits":{}})"},
      {"double", [](Omitting& s) { s.Ratio = 0.5; }, R"({"ratio":0.5,"limits":{}})"},
      {"negative zero is zero", [](Omitting& s) { s.Ratio = -0.0; }, R"({"limits":{}})"},
      {"vector", [](Omitting& s) { s.Tags = {""}; }, R"({"tags":[""],"limits":{}})"},
      {"map",
       [](Omitting& s) {
         // A map entry whose value is zero still makes the map non-empty, so counts is written
         // along with its zero.
         s.Counts = {{"a", 0}};
       },
       R"({"counts":{"a":0},"limits":{}})"},
      {"optional string present but empty", [](Omitting& s) { s.Note = ""; },
       R"({"note":"","limits":{}})"},
      {"optional vector present but empty", [](Omitting& s) { s.Ids = std::vector<int64_t>{}; },
       R"({"limits":{}})"},
      {"optional vector with elements", [](Omitting& s) { s.Ids = std::vector<int64_t>{0}; },
       R"({"ids":[0],"limits":{}})"},
      {"optional record present but empty", [](Omitting& s) { s.Override = Limit{}; },
       R"({"limits":{},"override":{}})"},
      {"value holding an empty object", [](Omitting& s) { s.Extra = Object{}; },
       R"({"extra":{},"limits":{}})"},
      {"object", [](Omitting& s) { s.Attributes["a"] = nullptr; },
       R"({"attributes":{"a":null},"limits":{}})"},
      {"array", [](Omitting& s) { s.Items.emplace_back(nullptr); },
       R"({"items":[null],"limits":{}})"},
      {"nested record fields", [](Omitting& s) { s.Limits.Maximum = 3; },
       R"({"limits":{"maximum":3}})"},
      {"quoted integer", [](Omitting& s) { s.Mod_timestamp = -5; },
       R"({"limits":{},"mod_timestamp":"-5"})"},
  };
  // A fresh Omitting for each case keeps one case's fill from showing up in the next.
  for (const auto& c : cases) {
    Omitting sample;
    c.fill(sample);
    EXPECT_EQ(EncodeOrDie(sample), c.json) << c.name;
  }
}

// Node's children field omits when empty, so leaves write only their name. Each indented level
// adds two spaces, and keys are followed by ": ".
TEST(RecordEncodeTest, IndentedRecord) {
  // The later push adds deep under leaf, giving three levels of nesting.
  Node tree{"root", {{"leaf", {}}, {"empty", {}}}};
  tree.Children[0].Children.push_back({"deep", {}});
  EXPECT_EQ(EncodeOrDie(tree, Layout::kIndented),
            "{\n"
            "  \"name\": \"root\",\n"
            "  \"children\": [\n"
            "    {\n"
            "      \"name\": \"leaf\",\n"
            "      \"children\": [\n"
            "        {\n"
            "          \"name\": \"deep\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"empty\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(RecordEncodeTest, NonFiniteNumberInARecordIsAnError) {
  Plain sample;
  sample.Ratio = std::nan("");
  auto encoded = Encode(sample);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message, "json: unsupported value: NaN");

  Plain nested;
  // The infinity sits inside a generic Array, so the error must surface from inside the Value as
  // well as from a direct double field.
  nested.Extra = Array{-std::numeric_limits<double>::infinity()};
  encoded = Encode(nested);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message, "json: unsupported value: -Inf");
}

// Encode also takes plain types. A null const char* becomes null, an unsigned char is a number,
// vector<bool> gives booleans, and maps and generic objects sort their keys.
TEST(EncodeTest, TypesOtherThanRecords) {
  const std::string text = "text";
  const char* no_text = nullptr;
  const struct {
    const char* name;
    // Every Encode call runs while the array is built, so all cases are encoded before any of them
    // is checked.
    Result<std::string> encoded;
    std::string json;
  } cases[] = {
      {"std::string", Encode(text), R"("text")"},
      {"string_view", Encode(std::string_view("a\tb")), R"("a\tb")"},
      {"string literal", Encode("lit"), R"("lit")"},
      {"const char*", Encode(text.c_str()), R"("text")"},
      {"null const char*", Encode(no_text), "null"},
      {"bool", Encode(false), "false"},
      {"int", Encode(-42), "-42"},
      {"large integer stays an integer", Encode(int64_t{1700000000}), "1700000000"},
      {"unsigned char is a number", Encode(static_cast<unsigned char>(200)), "200"},
      {"double", Encode(1234567.0), "1.234567e+06"},
      {"float", Encode(0.5f), "0.5"},
      {"vector", Encode(std::vector<int>{1, 2}), "[1,2]"},
      {"vector of bool", Encode(std::vector<bool>{true, false}), "[true,false]"},
      {"empty vector", Encode(std::vector<std::string>{}), "[]"},
      {"absent optional", Encode(std::optional<int>{}), "null"},
      {"present optional", Encode(std::optional<int>{0}), "0"},
      {"map", Encode(std::map<std::string, bool>{{"b", true}, {"a", false}}),
       R"({"a":false,"b":true})"},
      {"empty map", Encode(std::map<std::string, int>{}), "{}"},
      {"vector of records", Encode(std::vector<Limit>{{1, 0}, {0, 2}}),
       R"([{"default":1},{"maximum":2}])"},
      {"generic value", Encode(Value(Object{{"b", 1.0}, {"a", 2.0}})), R"({"a":2,"b":1})"},
      {"generic object", Encode(Object{{"b", 1.0}, {"a", 2.0}}), R"({"a":2,"b":1})"},
      {"generic array", Encode(Array{1e6, "x"}), R"([1e+06,"x"])"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.encoded.has_value()) << c.name;
    EXPECT_EQ(*c.encoded, c.json) << c.name;
  }
}

}  // namespace
}  // namespace common::json
