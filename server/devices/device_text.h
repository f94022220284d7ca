// A device's answer form made straight from its stored JSON text. A page of
// fetch or sync hands out up to a thousand stored records; decoding each into
// a Device and encoding it again costs far more than the bytes it sends, so
// the text is read as it is and its members are copied into the record's
// field order, leaving out the fields the answer does not show. The result is
// byte for byte what decoding, clearing those fields and encoding gives: a
// record this reader does not take as it stands (an escape in a value, a key
// of another letter case, a value that is not a string) goes that slower way.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/error.h"
#include "server/devices/device.h"

namespace quorvel {

inline constexpr std::size_t kDeviceFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Device::kJsonFields)>>;

// The JSON keys of Device's fields, in field order.
inline constexpr std::array<std::string_view, kDeviceFieldCount> kDeviceKeys =
    std::apply([](const auto&... field) { return std::array{field.key...}; }, Device::kJsonFields);

// Whether each field is left out of the JSON when empty (all but the serial
// number).
inline constexpr std::array<bool, kDeviceFieldCount> kDeviceOmitsEmpty = std::apply(
    [](const auto&... field) {
      return std::array{((field.options & common::json::kOmitEmpty) != 0)...};
    },
    Device::kJsonFields);

// A set of Device fields, named by their JSON keys.
class DeviceFieldSet {
 public:
  // REQUIRES: every key is one of kDeviceKeys (checked when constant).
  consteval DeviceFieldSet(std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
      std::size_t i = 0;
      while (kDeviceKeys[i] != key)
        ++i;  // past the end: not a constant expression, so no build
      bits_ |= uint32_t{1} << i;
    }
  }
  bool contains(std::size_t field) const { return (bits_ >> field) & 1u; }

 private:
  uint32_t bits_ = 0;
};

// Gives every field of `fields` its empty value, so that it is left out of
// the device's JSON.
void ClearDeviceFields(Device& device, DeviceFieldSet fields);

// Appends the compact JSON of the device that `stored` holds (a stored
// device or change record: its compact JSON object, perhaps followed by
// spaces; keys the record does not have are ignored), with the fields of
// `omitted` cleared. The stored text is decoded only when the quick reading
// does not take it; then a text that is not a device record is the
// decoder's error and nothing is appended. With `indented`, the same device
// is also appended there in the writer's indented layout as it stands at
// nesting depth `depth` (1 for an element of a list at depth 0).
common::Status AppendDeviceAnswerText(std::string& out, std::string_view stored,
                                      DeviceFieldSet omitted, std::string* indented = nullptr,
                                      int depth = 0);

}  // namespace quorvel
