// Documents and the values inside them: how values are found at a path
// (GetIn), how each value is turned into text (TextForm) and how that text is
// hashed (StrHash). Indexing (Col::indexDoc) and queries (query.h) both go
// through these functions, so an index entry and the lookup that should find
// it always agree. (text_values.h reads the same values, in text form,
// straight from a document's JSON text.)
//
// The document operations themselves (Insert, Read, Update, Delete,
// InsertRecovery) are methods of Col (col.h, col.cpp). Of their
// failures, only those for an ID under which the collection holds no
// document (never stored, deleted, or negative) carry common::kNotFound:
// Read's "Document does not exist", Update's "Cannot update <id>: cannot
// read back original document - Document does not exist" and Delete's
// "Cannot delete <id>: Document does not exist". Any other failure to read a
// document (a closed collection, a damaged record or text) has another code,
// even where its message reads the same, so a caller may take kNotFound, and
// only it, for "the document is gone".
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/value.h"

namespace docstore::db {

// A document is a JSON object. Read-back documents hold every number as a
// double, as the JSON reader gives them.
using Document = common::json::Object;

// The document a stored text holds, as Col::Read gives it; the text may be
// followed by the spaces of its room. Failure: a parse error, or "json:
// stored document is not an object".
common::Result<Document> ParseDocument(std::string_view bytes);

// A path names nested object keys: ["a", "b"] is member b of member a.
using Path = std::vector<std::string>;

// The values found in `doc` at `path`:
//  - a member that is an object is entered with the next segment;
//  - a list met before the last segment is searched element by element with
//    the rest of the path (elements that are not objects give nothing);
//  - after the last segment a list gives its elements, anything else itself
//    (null when the last member is missing);
//  - a scalar met before the last segment gives nothing.
// Examples: {"a":{"b":1}} at [a b] -> [1]; {"a":[{"b":1},{"b":2},3]} at
// [a b] -> [1 2]; {"x":1} at [a] -> [null]; {"a":5} at [a b] -> [].
// A `doc` that is not an object gives nothing.
std::vector<common::json::Value> GetIn(const common::json::Value& doc,
                                       std::span<const std::string> path);
std::vector<common::json::Value> GetIn(const Document& doc, std::span<const std::string> path);

// Calls fn(value) for every value GetIn would answer, in the same order,
// without copying them. The references are valid only during the call.
template <class Fn>
void ForEachValueIn(const common::json::Value& doc, std::span<const std::string> path, Fn&& fn);
template <class Fn>
void ForEachValueIn(const Document& doc, std::span<const std::string> path, Fn&& fn);

// The text form of a value, used for hashing and for comparing values:
// text as itself; true/false; a number as common::json::NumberText of its
// double value (1 -> 1, 1000000 -> 1e+06); null as <nil>; a list as its
// members' forms separated by spaces in brackets ([a b]); an object as
// map[k:v ...] with its members in ascending key order. It is also how
// values are shown in the store's messages.
std::string TextForm(const common::json::Value& value);
void AppendTextForm(std::string& out, const common::json::Value& value);

// A path shown as a list: [a b].
std::string PathText(std::span<const std::string> path);

// The name of the index on `path`: its segments joined with "!" (a!b). It is
// also the index's directory name.
std::string IndexName(std::span<const std::string> path);
// The path of an index name: the name split at "!".
Path SplitIndexName(std::string_view name);

// The hash of a text: h = h * 65599 + c over its Unicode code points (a byte
// that is not valid UTF-8 counts as U+FFFD), wrapping in 64 bits, answered
// as its absolute value. The one hash whose absolute value does not fit
// (-2^63) is answered as 2^63 - 1, so the answer is never negative.
// Examples: "" -> 0, "a" -> 97, "ab" -> 6363201, "true" -> 32745841285307182.
std::int64_t StrHash(std::string_view text);
inline std::int64_t StrHash(const char* text) {
  return StrHash(std::string_view(text));
}
// The hash of a value's text form.
std::int64_t StrHash(const common::json::Value& value);

namespace detail {

// The null that a missing member gives.
inline const common::json::Value kNullValue;

// Walks from `thing` with the segments of `path` from `from` on.
template <class Fn>
void WalkFrom(const common::json::Value* thing, std::span<const std::string> path, std::size_t from,
              Fn& fn) {
  for (std::size_t i = from; i < path.size(); ++i) {
    if (thing->is_object()) {
      const common::json::Value* member = thing->get_object().if_contains(path[i]);
      thing = member != nullptr ? member : &kNullValue;
    } else if (thing->is_array()) {
      // The current segment is looked up inside each element.
      for (const common::json::Value& element : thing->get_array()) {
        if (element.is_object()) WalkFrom(&element, path, i, fn);
      }
      return;
    } else {
      return;
    }
  }
  if (thing->is_array()) {
    for (const common::json::Value& element : thing->get_array())
      fn(element);
  } else {
    fn(*thing);
  }
}

// The steps of WalkFrom for an object's first segment, so that a Document
// needs no copy into a Value.
template <class Fn>
void WalkObject(const Document& doc, std::span<const std::string> path, Fn& fn) {
  if (path.empty()) {
    // Only reached for an empty path: the document itself is the one value.
    const common::json::Value whole(doc);
    fn(whole);
    return;
  }
  const common::json::Value* member = doc.if_contains(path[0]);
  WalkFrom(member != nullptr ? member : &kNullValue, path, 1, fn);
}

}  // namespace detail

template <class Fn>
void ForEachValueIn(const common::json::Value& doc, std::span<const std::string> path, Fn&& fn) {
  if (!doc.is_object()) return;
  detail::WalkFrom(&doc, path, 0, fn);
}

template <class Fn>
void ForEachValueIn(const Document& doc, std::span<const std::string> path, Fn&& fn) {
  detail::WalkObject(doc, path, fn);
}

}  // namespace docstore::db
