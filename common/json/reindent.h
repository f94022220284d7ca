// Turns compact JSON text into the indented layout of the writer without
// parsing it into values: the event log encodes each entry once, compactly,
// for the store, and prints the same text indented; an answer made of text
// that is compact JSON already (RawJson, raw_json.h) is indented the same way.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::json {

// The indented form of `compact`, exactly as Writer would have written the
// same value with Layout::kIndented. REQUIRES: `compact` is the writer's
// compact output (valid JSON without whitespace outside strings).
std::string Reindent(std::string_view compact);

// Appends the indented form of `compact` as it stands at nesting depth
// `depth` of a larger value: every line break inside it is followed by
// 2 * depth more spaces. Same requirement as Reindent.
void AppendReindented(std::string& out, std::string_view compact, int depth);

// Appends `indented` (the writer's indented output of a value at depth 0) as
// it stands at depth `depth`: every line break is followed by 2 * depth more
// spaces. A line break in JSON text is always layout (strings escape
// theirs), so this needs no parsing: the way to place text indented once at
// many depths.
void AppendShifted(std::string& out, std::string_view indented, int depth);

// Makes room in `out` for `more` bytes and a little over, when it lacks it.
// A text that is most of what a string will hold (a page's devices) is
// appended with this first: a string that grows to exactly its size would
// double its room, and copy all it holds, for the next few bytes written.
void MakeRoomAhead(std::string& out, std::size_t more);

}  // namespace common::json
