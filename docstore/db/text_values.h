// Index values read straight from a document's JSON text, without building
// the document: what ForEachValueIn (doc.h) would find at each path, in text
// form, for the common case where every path runs through objects to one
// scalar. Inserting an encoded document, moving the index entries of an
// update or a delete, and weeding out hash collisions in an "eq" query only
// need these few values, and building the whole document for them costs
// many times more than reading the text once.
//
// The reading is exact or it declines: the text goes through the same JSON
// parser with the same rules as common::json::Parse, and whenever the answer
// could differ from ForEachValueIn over the parsed document (a list or an
// object at or on the way to a path, a repeated key on a path, a number the
// reader would refuse, any parse error, a text that is not an object, more
// than kMaxTextPaths paths, an empty path) it answers false and the caller
// parses the document as before.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "docstore/db/doc.h"

namespace docstore::db {

// The most paths one reading follows.
inline constexpr std::size_t kMaxTextPaths = 64;

// What one path holds.
struct TextValue {
  enum Kind {
    kNothing,  // no value: a scalar or a missing member met before the last segment
    kNull,     // null, or the last member is missing (never indexed)
    kScalar,   // a string, number or boolean; `text` is its TextForm
  };
  Kind kind = kNothing;
  std::string text;
};

// Fills out[i] with the value of paths[i] in the JSON object `text` (leading
// and trailing whitespace allowed) and answers true; answers false when the
// reading declines (see the top of this file), `out` then holding nothing of
// use. `out` is reused across calls to save allocations.
bool ReadTextValues(std::string_view text, std::span<const Path* const> paths,
                    std::vector<TextValue>& out);

}  // namespace docstore::db
