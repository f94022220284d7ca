/*
 * Tests AnyValue, which holds either a typed value (a record, a string, a vector) or a generic
 * Value. Encoding writes a held record with its own field order. Decoding always produces a
 * generic Value, whose object keys come out sorted. An empty AnyValue is dropped from a record
 * under kOmitEmpty and written as null elsewhere.
 */
#include "common/json/any_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace common::json {
namespace {

struct Point {
  int64_t Y = 0;
  int64_t X = 0;
  // "y" comes first in kJsonFields, so encoding writes y before x; after a round trip through a
  // generic Value the keys come out as x, y.
  static constexpr auto kJsonFields = std::make_tuple(Field("y", &Point::Y), Field("x", &Point::X));
};

struct Envelope {
  std::string Type;
  AnyValue Info;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("type", &Envelope::Type), Field("info", &Envelope::Info, kOmitEmpty));
};

TEST(AnyValue, WritesTheHeldValueAsItsOwnType) {
  // Record field order survives (y before x); a generic object is sorted.
  EXPECT_EQ(*Encode(Envelope{"p", Point{1, 2}}), R"({"type":"p","info":{"y":1,"x":2}})");
  EXPECT_EQ(*Encode(Envelope{"s", std::string("FORBIDDEN")}), R"({"type":"s","info":"FORBIDDEN"})");
  EXPECT_EQ(*Encode(Envelope{"l", std::vector<Point>{{3, 4}}}),
            R"({"type":"l","info":[{"y":3,"x":4}]})");
  // The empty info field is left out entirely because it is marked kOmitEmpty.
  EXPECT_EQ(*Encode(Envelope{"none", AnyValue()}), R"({"type":"none"})");
  EXPECT_EQ(*Encode(AnyValue()), "null");
  // A held JSON null encodes the same as an empty AnyValue.
  EXPECT_EQ(*Encode(AnyValue(Value(nullptr))), "null");
  EXPECT_EQ(*AnyValue(Point{1, 2}).Encode(Layout::kIndented), "{\n  \"y\": 1,\n  \"x\": 2\n}");
}

TEST(AnyValue, ReadsAsAGenericValue) {
  auto envelope = DecodeAs<Envelope>(R"({"type":"p","info":{"y":1,"x":2}})");
  ASSERT_TRUE(envelope.has_value());
  // get<Value>() is non-null only when the held type is Value; decoding does not recreate Point.
  ASSERT_NE(envelope->Info.get<Value>(), nullptr);
  EXPECT_EQ(*Encode(*envelope), R"({"type":"p","info":{"x":2,"y":1}})");
  // "info":null leaves Info empty rather than holding a null Value.
  auto absent = DecodeAs<Envelope>(R"({"type":"p","info":null})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->Info.has_value());
}

TEST(AnyValue, ConvertsToGenericAndKeepsErrors) {
  auto generic = AnyValue(Point{5, 6}).ToGeneric();
  ASSERT_TRUE(generic.has_value());
  // ToGeneric turns the record into an object whose numbers are doubles, so x reads back as 6.0.
  EXPECT_EQ(generic->at("x").as_double(), 6.0);
  EXPECT_EQ(AnyValue(Point{5, 6}).get<Point>()->X, 6);
  // get<T> with a type other than the held one gives nullptr instead of throwing.
  EXPECT_EQ(AnyValue(Point{5, 6}).get<std::string>(), nullptr);
  // Infinity has no JSON form, so Encode fails rather than writing text.
  EXPECT_FALSE(AnyValue(std::numeric_limits<double>::infinity()).Encode().has_value());
}

}  // namespace
}  // namespace common::json
