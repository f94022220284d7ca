// Turns compact JSON text into the indented layout of the writer without
// parsing it into values: the event log encodes each entry once, compactly,
// for the store, and prints the same text indented.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace common::json {

// The indented form of `compact`, exactly as Writer would have written the
// same value with Layout::kIndented. REQUIRES: `compact` is the writer's
// compact output (valid JSON without whitespace outside strings).
std::string Reindent(std::string_view compact);

}  // namespace common::json
