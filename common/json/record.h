// Typed JSON: records and the other encodable types, written and read by one
// field table per record. This is the header the rest of the program includes
// for JSON; it brings in the generic layer (Value, Parse, Write, NumberText).
//
// Declaring a record. List the members, then the field table as a static
// constexpr member named kJsonFields, AFTER the members it names:
//
//   struct Limit {
//     int64_t Default = 0;
//     int64_t Maximum = 0;
//     static constexpr auto kJsonFields = std::make_tuple(
//         common::json::Field("default", &Limit::Default, common::json::kOmitEmpty),
//         common::json::Field("maximum", &Limit::Maximum, common::json::kOmitEmpty));
//   };
//
//   struct Device {
//     std::string Serial_number;
//     int64_t Mod_timestamp = 0;
//     std::optional<std::vector<std::string>> Tags;
//     Limit Limits;                                 // a record nests
//     static constexpr auto kJsonFields = std::make_tuple(
//         common::json::Field("serial_number", &Device::Serial_number),
//         common::json::Field("mod_timestamp", &Device::Mod_timestamp, common::json::kAsString),
//         common::json::Field("tags", &Device::Tags, common::json::kOmitEmpty),
//         common::json::Field("limits", &Device::Limits));
//   };
//
// A member not listed (private state, caches) is neither written nor read.
// Options (field.h): kOmitEmpty, kAsString, combined with |.
//
// Encodable types: records, std::string (std::string_view, const char* and
// string literals for writing only), bool, integer types, float/double,
// std::vector<T>, std::optional<T> (absent = null), std::map<std::string, T>,
// Value, Object, Array.
//
// Writing: record fields in table order; std::map keys and generic object keys
// in ascending byte order; an absent optional as null, an empty vector as [],
// an empty map as {} (unless the field is kOmitEmpty); integers as plain
// integers, doubles in their text form (number_text.h). NaN or an infinity is
// an error.
//
// Reading (one JSON document, nothing but whitespace after it):
//  - A record reads from an object, or from null, which leaves it unchanged.
//    Keys match field keys without regard to ASCII letter case, an exact match
//    preferred; unknown keys are ignored; members apply in document order, so
//    of two keys that reach one field the later wins.
//  - A value of the wrong type is an error naming the field and the expected
//    type. Integer members take only integer literals (not 1.0, 1e3 or 1.5)
//    within the member's range; floating members take any number; bool only
//    true/false.
//  - null leaves a string, number, bool or record unchanged; it empties a
//    vector, map, Object or Array, makes an optional absent and stores null in
//    a Value.
//  - A vector is replaced by the array's elements, a map by the object's
//    members; an optional already present is read into in place.
//  - Generic values (Value, Object, Array members) hold every number as a
//    double.
//
// Thread safety: all functions are reentrant; decoding writes only to `out`.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/codec.h"
#include "common/json/field.h"
#include "common/json/number_text.h"
#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/json/writer.h"

namespace common::json {

// Writes any encodable value as JSON text.
template <class T>
Result<std::string> Encode(const T& value, Layout layout = Layout::kCompact) {
  std::string out;
  out.reserve(256);
  Writer writer(out, layout);
  detail::CodecFor<T>::Encode(writer, value);
  if (!writer.ok()) return Fail(writer.error());
  return out;
}

// Decodes one JSON document into an existing object: record fields the
// document does not mention keep their values. On failure `out` is left
// exactly as it was.
template <class T>
Status Decode(std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    auto parsed = Parse(text);
    if (!parsed) return Fail(std::move(parsed.error()));
    out = std::move(*parsed);
    return Ok();
  } else {
    ScratchDocument document;
    if (auto parsed = document.Parse(text); !parsed) return parsed;
    T work = out;
    if (auto decoded = detail::DecodeInto(document.root(), work, true); !decoded) return decoded;
    out = std::move(work);
    return Ok();
  }
}

// Decodes an already parsed generic value into an existing object, by the
// same rules as Decode except that, generic numbers all being doubles, an
// integer member accepts a double whose value is a whole number in range.
// On failure `out` is left exactly as it was.
template <class T>
Status DecodeValue(const Value& value, T& out) {
  T work = out;
  if (auto decoded = detail::DecodeInto(value, work, false); !decoded) return decoded;
  out = std::move(work);
  return Ok();
}

// Decodes one JSON document into a default-constructed T.
template <class T>
Result<T> DecodeAs(std::string_view text) {
  if constexpr (std::is_same_v<T, Value>) {
    return Parse(text);
  } else {
    T out{};
    ScratchDocument document;
    if (auto parsed = document.Parse(text); !parsed) return Fail(std::move(parsed.error()));
    if (auto decoded = detail::DecodeInto(document.root(), out, true); !decoded) {
      return Fail(std::move(decoded.error()));
    }
    return out;
  }
}

}  // namespace common::json
