// Standard Base64 (RFC 4648 alphabet, with "=" padding), as OAuth signatures
// and listing cursors are written.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string Base64Encode(std::string_view bytes);

// The bytes `text` encodes, or nullopt when it is not standard Base64: a
// length that is not a multiple of four (after line breaks, which are
// skipped), a character outside the alphabet, or padding anywhere but at the
// end.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace common
