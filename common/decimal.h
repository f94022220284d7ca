// Signed decimal integers as the program reads them everywhere (store IDs,
// partition counts, OAuth timestamps, protocol versions): one optional sign,
// "+" or "-", then one or more ASCII digits and nothing else, within the range
// of a 64-bit integer.
//
// Thread safety: pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// The integer `text` holds, or nullopt when it is not such a decimal integer
// (empty, a second sign, spaces, other characters, out of range).
std::optional<std::int64_t> ParseDecimal(std::string_view text);

}  // namespace common
