/*
 * Tests Decode, DecodeAs and DecodeValue, which read JSON into records described by kJsonFields
 * tables (Plain, Limit and Node from sample_records.h). Decoding reads into the existing record:
 * keys match fields without regard to case, with an exact match preferred. Members the document
 * leaves out keep their values, and null leaves scalars alone while emptying containers. Any error
 * leaves the record exactly as it was and gives a message naming the JSON kind, the field path and
 * the expected type. Integer fields need integer literals in range, while DecodeValue takes whole
 * doubles from generic values.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json/record.h"
#include "tests/common/json/sample_records.h"

namespace common::json {
namespace {

using testing::FilledSample;
using testing::Limit;
using testing::Node;
using testing::Plain;

// A success yields "(no error)", so it shows up as a mismatch against the expected message.
template <class R>
std::string ErrorText(const R& result) {
  return result.has_value() ? "(no error)" : result.error().message;
}

// Two fields whose keys differ only in letter case, and one plain field.
struct CaseKeys {
  std::string Lower;
  std::string Upper;
  std::string Name;
  // "id" and "ID" fold to the same key, so the order of the entries in the table decides which
  // field a key in some third case goes to.
  static constexpr auto kJsonFields = std::make_tuple(
      Field("id", &CaseKeys::Lower), Field("ID", &CaseKeys::Upper), Field("name", &CaseKeys::Name));
};

TEST(RecordDecodeTest, KeysMatchWithoutRegardToCaseExactMatchFirst) {
  // Tracing {"iD":"a","ID":"b"}: "iD" has no exact match and goes to Lower, the first field in
  // table order, while "ID" exactly matches Upper. Unknown keys such as "names" or "nam" are
  // ignored, and a "name" nested inside "extra" does not reach Name.
  const struct {
    const char* json;
    const char* lower;
    const char* upper;
    const char* name;
  } cases[] = {
      {R"({"id":"a"})", "a", "", ""},
      {R"({"ID":"a"})", "", "a", ""},
      {R"({"Id":"a"})", "a", "", ""},  // no exact match: first field in table order
      {R"({"iD":"a","ID":"b"})", "a", "b", ""},
      {R"({"NAME":"n"})", "", "", "n"},
      {R"({"nAmE":"n"})", "", "", "n"},
      {R"({"name":"a","name":"b"})", "", "", "b"},  // a repeated key: the last wins
      {R"({"name":"a","NAME":"b"})", "", "", "b"},  // two keys, one field: the later wins
      {R"({"NAME":"a","name":"b"})", "", "", "b"},
      {R"({"other":1,"names":"x","nam":"y","name":"n","extra":{"name":"z"}})", "", "", "n"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeAs<CaseKeys>(c.json);
    ASSERT_TRUE(decoded.has_value()) << c.json << ": " << decoded.error().message;
    EXPECT_EQ(decoded->Lower, c.lower) << c.json;
    EXPECT_EQ(decoded->Upper, c.upper) << c.json;
    EXPECT_EQ(decoded->Name, c.name) << c.json;
  }
}

TEST(RecordDecodeTest, FieldsTheDocumentDoesNotMentionKeepTheirValues) {
  Plain sample = FilledSample();
  // Only Count and Limits.Maximum change; every other member keeps its FilledSample value.
  ASSERT_TRUE(Decode(R"({"count":7,"limits":{"maximum":3}})", sample).has_value());
  Plain expected = FilledSample();
  expected.Count = 7;
  expected.Limits.Maximum = 3;  // Default stays 5: the nested record is read into
  EXPECT_EQ(sample, expected);
}

TEST(RecordDecodeTest, ContainersAreReplaced) {
  Plain sample = FilledSample();
  // Containers are not merged: Tags, Counts, Attributes and Items become exactly what the document
  // holds, and the empty array empties Items.
  ASSERT_TRUE(Decode(R"({"tags":["c"],"counts":{"q":1},"attributes":{"n":2},"items":[]})", sample)
                  .has_value());
  EXPECT_EQ(sample.Tags, std::vector<std::string>{"c"});
  EXPECT_EQ(sample.Counts, (std::map<std::string, int64_t>{{"q", 1}}));
  EXPECT_EQ(sample.Attributes, (Object{{"n", 2.0}}));
  EXPECT_TRUE(sample.Items.empty());
}

TEST(RecordDecodeTest, PresentOptionalIsReadIntoAbsentOneIsCreated) {
  Plain sample;
  // Override already holds Limit{1, 0}; the document's maximum is read into that object, so its
  // default of 1 survives and the result is Limit{1, 2}.
  sample.Override = Limit{1, 0};
  ASSERT_TRUE(Decode(R"({"override":{"maximum":2},"note":"","ids":[]})", sample).has_value());
  EXPECT_EQ(sample.Override, (Limit{1, 2}));
  EXPECT_EQ(sample.Note, std::string());  // present and empty, not absent
  ASSERT_TRUE(sample.Ids.has_value());    // likewise
  EXPECT_TRUE(sample.Ids->empty());
}

TEST(RecordDecodeTest, NullLeavesScalarsAndEmptiesContainers) {
  Plain sample = FilledSample();
  // Null on scalar fields (name, flag, count, big, ratio, mod_timestamp) and on the nested record
  // limits leaves them unchanged. Containers are cleared, optionals reset, and Extra, a generic
  // value, becomes null.
  ASSERT_TRUE(Decode(R"({"name":null,"flag":null,"count":null,"big":null,"ratio":null,)"
                     R"("tags":null,"counts":null,"note":null,"ids":null,"extra":null,)"
                     R"("attributes":null,"items":null,"limits":null,"override":null,)"
                     R"("mod_timestamp":null})",
                     sample)
                  .has_value());
  Plain expected = FilledSample();
  expected.Tags.clear();
  expected.Counts.clear();
  expected.Note.reset();
  expected.Ids.reset();
  expected.Extra = nullptr;
  expected.Attributes.clear();
  expected.Items.clear();
  expected.Override.reset();
  EXPECT_EQ(sample, expected);
}

TEST(RecordDecodeTest, NullOrEmptyObjectAtTopLevelLeavesTheRecord) {
  // Top-level null and an empty object succeed and change nothing; surrounding spaces are allowed.
  for (const char* json : {"null", "{}", " {} "}) {
    Plain sample = FilledSample();
    ASSERT_TRUE(Decode(json, sample).has_value()) << json;
    EXPECT_EQ(sample, FilledSample()) << json;
  }
}

TEST(RecordDecodeTest, GenericMembersHoldDoubles) {
  // Generic members hold every number as a double, even the integer literal -2, just as Parse
  // does.
  auto decoded = DecodeAs<Plain>(R"({"extra":{"n":[1,-2]},"attributes":{"m":3},"items":[4]})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->Extra.at("n").at(0).is_double());
  EXPECT_TRUE(decoded->Extra.at("n").at(1).is_double());
  EXPECT_TRUE(decoded->Attributes.at("m").is_double());
  EXPECT_TRUE(decoded->Items.at(0).is_double());
}

// mod_timestamp is a quoted integer: a JSON string of decimal digits with an optional leading
// minus, accepted up to INT64_MAX. The next test shows the strings that are refused: empty, "1.5",
// " 1", "+1", "01", and 2^63.
TEST(RecordDecodeTest, QuotedIntegerReadsOnlyFromDigitsInQuotes) {
  const struct {
    const char* json;
    int64_t value;
  } accepted[] = {
      {R"({"mod_timestamp":"123"})", 123},
      {R"({"mod_timestamp":"-5"})", -5},
      {R"({"mod_timestamp":"0"})", 0},
      {R"({"mod_timestamp":"9223372036854775807"})", 9223372036854775807},
      {R"({"mod_timestamp":null})", 42},  // unchanged
  };
  for (const auto& c : accepted) {
    Plain sample;
    // 42 is set first so that the null case can show the field unchanged.
    sample.Mod_timestamp = 42;
    auto decoded = Decode(c.json, sample);
    ASSERT_TRUE(decoded.has_value()) << c.json << ": " << decoded.error().message;
    EXPECT_EQ(sample.Mod_timestamp, c.value) << c.json;
  }
}

// Every case must fail with the message given, and leave the record as it was.
TEST(RecordDecodeTest, BadValuesAreErrorsThatChangeNothing) {
  // Paths use dots for nested members ("counts.a", "override.maximum") and brackets for elements
  // ("tags[1]"). A number that is not an integer literal is quoted in the message; the
  // integer-literal hint is added only when the number is whole (1e3, 1.0), not for 1.5. count's
  // range is that of a 32-bit integer. 18446744073709551616 does not fit uint64, so it was read as
  // a double and is shown as 1.8446744073709552e+19.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"count":"5"})", R"(json: cannot decode string into field "count" of type integer)"},
      {R"({"name":5})", R"(json: cannot decode number into field "name" of type string)"},
      {R"({"name":["x"]})", R"(json: cannot decode array into field "name" of type string)"},
      {R"({"flag":1})", R"(json: cannot decode number into field "flag" of type boolean)"},
      {R"({"flag":"true"})", R"(json: cannot decode string into field "flag" of type boolean)"},
      {R"({"ratio":"1"})", R"(json: cannot decode string into field "ratio" of type number)"},
      {R"({"tags":{}})", R"(json: cannot decode object into field "tags" of type array)"},
      {R"({"tags":["a",1]})",
       R"(json: cannot decode number into element "tags[1]" of type string)"},
      {R"({"counts":[]})", R"(json: cannot decode array into field "counts" of type object)"},
      {R"({"counts":{"a":"x"}})",
       R"(json: cannot decode string into field "counts.a" of type integer)"},
      {R"({"ids":[1,2.5]})",
       R"(json: cannot decode number 2.5 into element "ids[1]" of type integer)"},
      {R"({"attributes":[]})",
       R"(json: cannot decode array into field "attributes" of type object)"},
      {R"({"items":{}})", R"(json: cannot decode object into field "items" of type array)"},
      {R"({"limits":[]})", R"(json: cannot decode array into field "limits" of type object)"},
      {R"({"limits":{"default":true}})",
       R"(json: cannot decode boolean into field "limits.default" of type integer)"},
      {R"({"override":{"maximum":"1"}})",
       R"(json: cannot decode string into field "override.maximum" of type integer)"},
      {R"({"count":1.5})", R"(json: cannot decode number 1.5 into field "count" of type integer)"},
      {R"({"count":1e3})", R"(json: cannot decode number 1000 into field "count" of type integer )"
                           R"((an integer literal, without fraction or exponent, is required))"},
      {R"({"count":1.0})", R"(json: cannot decode number 1 into field "count" of type integer )"
                           R"((an integer literal, without fraction or exponent, is required))"},
      {R"({"count":2147483648})",
       R"(json: cannot decode number 2147483648 into field "count" of type integer: )"
       R"(out of range -2147483648 to 2147483647)"},
      {R"({"count":-2147483649})",
       R"(json: cannot decode number -2147483649 into field "count" of type integer: )"
       R"(out of range -2147483648 to 2147483647)"},
      {R"({"big":-1})", R"(json: cannot decode number -1 into field "big" of type integer: )"
                        R"(out of range 0 to 18446744073709551615)"},
      {R"({"big":18446744073709551616})",
       R"(json: cannot decode number 1.8446744073709552e+19 into field "big" of type integer: )"
       R"(out of range 0 to 18446744073709551615)"},
      {R"({"mod_timestamp":123})",
       R"(json: cannot decode number into field "mod_timestamp" of type quoted integer)"},
      {R"({"mod_timestamp":"abc"})",
       R"(json: cannot decode string "abc" into field "mod_timestamp" of type quoted integer)"},
      {R"({"mod_timestamp":""})",
       R"(json: cannot decode string "" into field "mod_timestamp" of type quoted integer)"},
      {R"({"mod_timestamp":"1.5"})",
       R"(json: cannot decode string "1.5" into field "mod_timestamp" of type quoted integer)"},
      {R"({"mod_timestamp":" 1"})",
       R"(json: cannot decode string " 1" into field "mod_timestamp" of type quoted integer)"},
      {R"({"mod_timestamp":"+1"})",
       R"(json: cannot decode string "+1" into field "mod_timestamp" of type quoted integer)"},
      {R"({"mod_timestamp":"01"})",
       R"(json: cannot decode string "01" into field "mod_timestamp" of type quoted integer)"},
      {R"({"mod_timestamp":"9223372036854775808"})",
       R"(json: cannot decode number 9223372036854775808 into field "mod_timestamp" of type )"
       R"(quoted integer: out of range -9223372036854775808 to 9223372036854775807)"},
      {R"({"mod_timestamp":true})",
       R"(json: cannot decode boolean into field "mod_timestamp" of type quoted integer)"},
      // A good member before the bad one must not stay applied.
      {R"({"name":"changed","tags":[],"count":"x"})",
       R"(json: cannot decode string into field "count" of type integer)"},
      {"[]", "json: cannot decode array into value of type object"},
      {R"("text")", "json: cannot decode string into value of type object"},
      {"5", "json: cannot decode number into value of type object"},
      {"", "json: unexpected end of input"},
      {"   ", "json: unexpected end of input"},
      {R"({"name":"x")", "json: unexpected end of input"},
      {R"({"name":"x"} {})", "json: unexpected data after top-level value"},
      {R"({"name":"x"}])", "json: unexpected data after top-level value"},
  };
  // The record is compared through its encoded text, so a change to any member shows. The case
  // {"name":"changed","tags":[],"count":"x"} proves that members decoded before the failing one
  // are undone too.
  const std::string before = Encode(FilledSample()).value();
  for (const auto& c : cases) {
    Plain sample = FilledSample();
    auto decoded = Decode(c.json, sample);
    ASSERT_FALSE(decoded.has_value()) << c.json;
    EXPECT_EQ(decoded.error().message, c.message) << c.json;
    EXPECT_EQ(Encode(sample).value(), before) << c.json;
  }
}

TEST(RecordDecodeTest, DecodeAsGivesTheErrorToo) {
  // DecodeAs, which has no record of its own to keep, reports the same message as Decode.
  auto decoded = DecodeAs<Limit>(R"({"default":"1"})");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message,
            R"(json: cannot decode string into field "default" of type integer)");
}

TEST(RecordDecodeTest, NestedRecordsRoundTrip) {
  // A tree three levels deep must survive a round trip in both layouts, so indented text must
  // decode as well as compact text.
  Node tree{"root", {{"a", {{"a1", {}}, {"a2", {{"a21", {}}}}}}, {"b", {}}}};
  for (Layout layout : {Layout::kCompact, Layout::kIndented}) {
    auto encoded = Encode(tree, layout);
    ASSERT_TRUE(encoded.has_value());
    auto decoded = DecodeAs<Node>(*encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, tree);
  }

  // FilledSample covers every field kind in a single round trip.
  const Plain sample = FilledSample();
  auto encoded = Encode(sample, Layout::kIndented);
  ASSERT_TRUE(encoded.has_value());
  auto decoded = DecodeAs<Plain>(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, sample);
}

TEST(DecodeValueTest, IntegerMembersTakeWholeDoublesFromGenericValues) {
  // A generic value holds every number as a double, so 5 arrives as 5.0.
  Plain sample;
  // DecodeValue starts from a generic Value in which numbers are doubles, so integer fields accept
  // a whole, in-range double. big takes 1e6 here, although Decode refuses 1e3 because it is not an
  // integer literal.
  ASSERT_TRUE(
      DecodeValue(Parse(R"({"count":5,"big":1e6,"ids":[1,2],"counts":{"a":3}})").value(), sample)
          .has_value());
  EXPECT_EQ(sample.Count, 5);
  EXPECT_EQ(sample.Big, 1000000u);
  EXPECT_EQ(sample.Ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(sample.Counts, (std::map<std::string, int64_t>{{"a", 3}}));

  // 5.5 is not whole; 3e9 exceeds the 32-bit range of count and is shown in NumberText form as
  // 3e+09. A number for mod_timestamp is refused even when whole, because a quoted integer must be
  // a string.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"count":5.5})", R"(json: cannot decode number 5.5 into field "count" of type integer)"},
      {R"({"count":3e9})",
       R"(json: cannot decode number 3e+09 into field "count" of type integer: )"
       R"(out of range -2147483648 to 2147483647)"},
      {R"({"mod_timestamp":5})",
       R"(json: cannot decode number into field "mod_timestamp" of type quoted integer)"},
  };
  for (const auto& c : cases) {
    Plain unchanged = FilledSample();
    auto decoded = DecodeValue(Parse(c.json).value(), unchanged);
    ASSERT_FALSE(decoded.has_value()) << c.json;
    EXPECT_EQ(decoded.error().message, c.message);
    EXPECT_EQ(unchanged, FilledSample()) << c.json;
  }
}

TEST(DecodeTest, TypesOtherThanRecordsFollowTheFieldRules) {
  EXPECT_EQ(DecodeAs<std::string>(R"("a\u00e9\n")").value(), "a\xc3\xa9\n");
  EXPECT_EQ(DecodeAs<bool>("true").value(), true);
  EXPECT_EQ(DecodeAs<int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(DecodeAs<uint8_t>("255").value(), 255);
  EXPECT_EQ(DecodeAs<double>("1e3").value(), 1000.0);
  EXPECT_EQ(DecodeAs<std::vector<int>>("[1,2]").value(), (std::vector<int>{1, 2}));
  // A null element of vector<Limit> becomes a default Limit{0, 0}.
  EXPECT_EQ(DecodeAs<std::vector<Limit>>(R"([{"default":1},null])").value(),
            (std::vector<Limit>{{1, 0}, {0, 0}}));
  EXPECT_EQ(DecodeAs<std::optional<int>>("null").value(), std::nullopt);
  EXPECT_EQ(DecodeAs<std::optional<int>>("0").value(), 0);
  EXPECT_EQ((DecodeAs<std::map<std::string, Limit>>(R"({"x":{"maximum":2}})").value()),
            (std::map<std::string, Limit>{{"x", {0, 2}}}));
  EXPECT_TRUE(DecodeAs<Value>("1").value().is_double());
  EXPECT_EQ(DecodeAs<Object>(R"({"a":1})").value(), (Object{{"a", 1.0}}));

  // At the top level the messages say "value of type" instead of naming a field, and an element
  // path has no field name before "[1]". 1e39 exceeds the largest float, and it is written as
  // 1e+39 in the message.
  const struct {
    const char* name;
    std::string got;
    const char* message;
  } errors[] = {
      {"int from 1.0", ErrorText(DecodeAs<int64_t>("1.0")),
       "json: cannot decode number 1 into value of type integer "
       "(an integer literal, without fraction or exponent, is required)"},
      {"uint8 overflow", ErrorText(DecodeAs<uint8_t>("256")),
       "json: cannot decode number 256 into value of type integer: out of range 0 to 255"},
      {"string from number", ErrorText(DecodeAs<std::string>("1")),
       "json: cannot decode number into value of type string"},
      {"vector from object", ErrorText(DecodeAs<std::vector<int>>("{}")),
       "json: cannot decode object into value of type array"},
      {"vector element", ErrorText(DecodeAs<std::vector<int>>("[1,true]")),
       R"(json: cannot decode boolean into element "[1]" of type integer)"},
      {"float overflow", ErrorText(DecodeAs<float>("1e39")),
       "json: cannot decode number 1e+39 into value of type number: out of range"},
      {"trailing data", ErrorText(DecodeAs<Value>("1 1")),
       "json: unexpected data after top-level value"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e.got, e.message) << e.name;
  }

  // Decoding into an existing value: null leaves a string, replaces a vector.
  std::string text = "keep";
  // A top-level null follows the field rules: the string keeps its text, while the vector is
  // emptied.
  ASSERT_TRUE(Decode("null", text).has_value());
  EXPECT_EQ(text, "keep");
  std::vector<int> list{1};
  ASSERT_TRUE(Decode("null", list).has_value());
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace common::json
