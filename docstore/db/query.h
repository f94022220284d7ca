// The query language of a collection. A query is a JSON value:
//
//   [q1, q2, ...]                 union: each member adds to the same result
//   "all"                         every document
//   "123"                         that document ID (added whether or not it exists)
//   {"eq": v, "in": path, "limit": n}
//                                 documents with a value at path whose text form
//                                 equals v's (read back to weed out collisions)
//   {"has": path, "limit": n}     documents with a non-null value at path
//   {"n": [q, ...]}               intersection; replaces what the result held
//   {"c": [q, ...]}               complement: the result becomes the IDs found an
//                                 odd number of times among it and the sub-queries
//   {"int-from": a, "int-to": b, "in": path, "limit": n}
//                                 documents whose value at path has the text of an
//                                 integer from a to b ("int from"/"int to" too);
//                                 a range spans fewer than kMaxRangeValues values
//   a number, boolean or null     matches nothing
//
// Paths are lists of segments (each member taken by its text form) and every
// operation but "all" and IDs needs an index on its path (Col::Index). A limit
// is a number truncated toward zero; absent, 0 or negative means none; it
// counts index entries, not distinct documents, and for "eq" it applies
// before collisions are weeded out.
//
// Thread safety: EvalQuery may run on any thread, in parallel with other
// queries and document operations; it holds the database's schema lock shared
// for the whole evaluation and only shared locks below it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/json/value.h"
#include "docstore/db/col.h"

namespace docstore::db {

// A range costs one index probe per value it spans, so spans of this many
// values or more are refused (2^20 values: twelve days of seconds, beyond the
// seven days a sync cursor lives).
inline constexpr std::int64_t kMaxRangeValues = std::int64_t{1} << 20;

// A set of document IDs, owned by the caller.
using ResultSet = std::unordered_set<std::int64_t>;

// Evaluates `query` against `col`, adding the matching IDs to `result`
// ("n" and "c" replace its contents). An error ends the evaluation at once;
// IDs added before it stay. Messages (%v shows a value by its text form):
//   "%s is not a document PK ID"
//   "Query %v does not contain any operation (lookup/union/etc)"
//   "Missing lookup path `in`"; "Expecting vector lookup path `in`, but %v given"
//   "Expecting vector path, but %v given"
//   "Missing path `in`"; "Expecting vector path `in`, but %v given"
//   "Expecting `limit` as a number, but %v given"
//   "Expecting `int-from` as an integer, but %v given"
//   "Missing `int-to`"; "Expecting `int-to` as an integer, but %v given"
//   "Query %v spans more than 1048576 values, the most a range may span"
//   "Please index %v and retry query %v"
//   "Expecting a vector of sub-queries, but %v given"
//   "Collection <name> is closed"
common::Status EvalQuery(const common::json::Value& query, Col& col, ResultSet& result);

// A document a query found: its ID and its stored text (the compact JSON as
// stored, without the padding of its room).
struct FoundDoc {
  std::int64_t id;
  std::string text;
};

// Evaluates `query` as EvalQuery does (starting from an empty result) and
// appends each matching document that exists to `docs`, in no particular
// order, all under one hold of the schema lock. IDs without a document (an
// ID query for a missing one, or a document deleted meanwhile) are left out.
// "eq" hands over the texts it read to weed out collisions, so no document
// is read twice; the caller parses what it needs. Failures: those of
// EvalQuery, and a document that cannot be read (damage). What was appended
// before a failure stays.
common::Status EvalQueryDocs(const common::json::Value& query, Col& col,
                             std::vector<FoundDoc>& docs);

}  // namespace docstore::db
