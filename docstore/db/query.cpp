#include "docstore/db/query.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/decimal.h"
#include "common/text_format.h"
#include "docstore/db/db.h"
#include "docstore/db/doc.h"
#include "docstore/log/log.h"

namespace docstore::db {
namespace {

using common::json::Object;
using common::json::Value;

// A range wider than this many values is reported as inefficient.
constexpr std::int64_t kLargeRange = 1000;

bool IsNumber(const Value& value) {
  return value.is_number();
}

double NumberOf(const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    default:
      return value.get_double();
  }
}

// Truncates toward zero; values beyond the 64-bit range stick to its ends
// (a plain conversion of those would be undefined).
std::int64_t TruncateToInt64(double number) {
  if (std::isnan(number)) return 0;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (number >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (number <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(number));
}

common::Status Failure(std::string message) {
  return common::Fail(std::move(message));
}

}  // namespace

// Evaluates one query against one collection. Every method runs with the
// schema lock already held (shared) by EvalQuery, so it reaches the
// collection only through its internal forms.
class QueryEvaluator {
 public:
  // Holds the schema lock shared for the whole evaluation.
  static common::Status Run(const Value& query, Col& col, ResultSet& result) {
    std::shared_lock schema(col.schemaLock());
    if (auto status = col.checkOpen(); !status) return status;
    return QueryEvaluator(col).Eval(query, result);
  }

 private:
  explicit QueryEvaluator(Col& col) : col_(col) {}

  common::Status Eval(const Value& query, ResultSet& result);

  // An operation object: the value under its key, and the whole object.
  using Operation = common::Status (QueryEvaluator::*)(const Value& operand, const Value& query,
                                                       ResultSet& result);
  struct OperationEntry {
    std::string_view key;
    Operation run;
  };
  // The first of these keys that an object has chooses its operation.
  static const OperationEntry kOperations[6];

  common::Status EvalUnion(const common::json::Array& list, ResultSet& result);
  common::Status EvalAllIDs(ResultSet& result);
  common::Status Lookup(const Value& value, const Value& query, ResultSet& result);
  common::Status PathExistence(const Value& path, const Value& query, ResultSet& result);
  common::Status Intersect(const Value& list, const Value& query, ResultSet& result);
  common::Status Complement(const Value& list, const Value& query, ResultSet& result);
  common::Status IntRange(const Value& from, const Value& query, ResultSet& result);

  // The path's members by their text forms.
  static Path Segments(const common::json::Array& path);
  // The query's "limit": 0 when absent.
  static common::Result<std::int64_t> LimitOf(const Object& query);
  common::Status RequireIndex(const std::string& indexName, const std::string& shown,
                              const Value& query) const;

  Col& col_;
};

const QueryEvaluator::OperationEntry QueryEvaluator::kOperations[6] = {
    {"eq", &QueryEvaluator::Lookup},         {"has", &QueryEvaluator::PathExistence},
    {"n", &QueryEvaluator::Intersect},       {"c", &QueryEvaluator::Complement},
    {"int-from", &QueryEvaluator::IntRange}, {"int from", &QueryEvaluator::IntRange},
};

common::Status QueryEvaluator::Eval(const Value& query, ResultSet& result) {
  if (query.is_array()) return EvalUnion(query.get_array(), result);
  if (query.is_string()) {
    const std::string_view text = query.get_string();
    if (text == "all") return EvalAllIDs(result);
    const auto id = common::ParseDecimal(text);
    if (!id) return Failure(common::Sprintf("%s is not a document PK ID", text));
    result.insert(*id);
    return common::Ok();
  }
  if (query.is_object()) {
    const Object& object = query.get_object();
    for (const OperationEntry& operation : kOperations) {
      if (const Value* operand = object.if_contains(operation.key)) {
        return (this->*operation.run)(*operand, query, result);
      }
    }
    return Failure(common::Sprintf("Query %v does not contain any operation (lookup/union/etc)",
                                   TextForm(query)));
  }
  return common::Ok();  // numbers, booleans and null match nothing
}

common::Status QueryEvaluator::EvalUnion(const common::json::Array& list, ResultSet& result) {
  for (const Value& member : list) {
    if (auto status = Eval(member, result); !status) return status;
  }
  return common::Ok();
}

common::Status QueryEvaluator::EvalAllIDs(ResultSet& result) {
  col_.forEachDoc(
      [&](std::int64_t id, const std::string&) {
        result.insert(id);
        return true;
      },
      /*withSchemaLock=*/false);
  return common::Ok();
}

Path QueryEvaluator::Segments(const common::json::Array& path) {
  Path segments;
  segments.reserve(path.size());
  for (const Value& member : path)
    segments.push_back(TextForm(member));
  return segments;
}

common::Result<std::int64_t> QueryEvaluator::LimitOf(const Object& query) {
  const Value* limit = query.if_contains("limit");
  if (limit == nullptr) return 0;
  if (!IsNumber(*limit)) {
    return common::Fail(
        common::Sprintf("Expecting `limit` as a number, but %v given", TextForm(*limit)));
  }
  return TruncateToInt64(NumberOf(*limit));
}

common::Status QueryEvaluator::RequireIndex(const std::string& indexName, const std::string& shown,
                                            const Value& query) const {
  if (col_.hasIndex(indexName)) return common::Ok();
  return Failure(common::Sprintf("Please index %v and retry query %v", shown, TextForm(query)));
}

common::Status QueryEvaluator::Lookup(const Value& value, const Value& query, ResultSet& result) {
  const Object& object = query.get_object();
  const Value* in = object.if_contains("in");
  if (in == nullptr) return Failure("Missing lookup path `in`");
  if (!in->is_array()) {
    return Failure(
        common::Sprintf("Expecting vector lookup path `in`, but %v given", TextForm(*in)));
  }
  const Path segments = Segments(in->get_array());
  auto limit = LimitOf(object);
  if (!limit) return std::unexpected(limit.error());
  const std::string text = TextForm(value);
  const std::int64_t hash = StrHash(std::string_view(text));
  const std::string indexName = IndexName(segments);
  if (auto status = RequireIndex(indexName, indexName, query); !status) return status;

  // The index answers every document whose value hashes alike; reading each
  // back keeps only those whose value really has this text.
  for (const std::int64_t id : col_.hashScan(indexName, hash, *limit)) {
    auto doc = col_.read(id, /*withSchemaLock=*/false);
    // An entry whose document was deleted a moment ago matches nothing; a
    // document that is there but cannot be read is an error, never a miss.
    if (!doc && doc.error().code == common::kNotFound) continue;
    if (!doc) return std::unexpected(doc.error());
    ForEachValueIn(*doc, segments, [&](const Value& found) {
      if (TextForm(found) == text) result.insert(id);
    });
  }
  return common::Ok();
}

common::Status QueryEvaluator::PathExistence(const Value& path, const Value& query,
                                             ResultSet& result) {
  if (!path.is_array()) {
    return Failure(common::Sprintf("Expecting vector path, but %v given", TextForm(path)));
  }
  const Path segments = Segments(path.get_array());
  auto limit = LimitOf(query.get_object());
  if (!limit) return std::unexpected(limit.error());
  const std::string indexName = IndexName(segments);
  if (auto status = RequireIndex(indexName, PathText(segments), query); !status) return status;

  // Every entry of the index is a non-null value of some document: no
  // document needs reading.
  std::int64_t counter = 0;
  const std::int64_t pages = col_.pagesPerPartition(/*withSchemaLock=*/false);
  for (const auto& tablesOfPart : col_.hts_) {
    data::HashTable& table = *tablesOfPart.at(indexName);
    std::shared_lock lock(table.Lock);
    for (std::int64_t page = 0; page < pages; ++page) {
      for (const std::int64_t id : table.GetPartition(page, pages).values) {
        result.insert(id);
        if (++counter == *limit) return common::Ok();
      }
    }
  }
  return common::Ok();
}

common::Status QueryEvaluator::Intersect(const Value& list, const Value&, ResultSet& result) {
  if (!list.is_array()) {
    return Failure(
        common::Sprintf("Expecting a vector of sub-queries, but %v given", TextForm(list)));
  }
  bool first = true;
  for (const Value& member : list.get_array()) {
    ResultSet found;
    if (auto status = Eval(member, found); !status) return status;
    if (first) {
      result = std::move(found);  // what the set held before is dropped
      first = false;
      continue;
    }
    std::erase_if(result, [&](std::int64_t id) { return !found.contains(id); });
  }
  return common::Ok();
}

common::Status QueryEvaluator::Complement(const Value& list, const Value&, ResultSet& result) {
  if (!list.is_array()) {
    return Failure(
        common::Sprintf("Expecting a vector of sub-queries, but %v given", TextForm(list)));
  }
  for (const Value& member : list.get_array()) {
    ResultSet found;
    if (auto status = Eval(member, found); !status) return status;
    for (const std::int64_t id : found) {
      if (!result.erase(id)) result.insert(id);
    }
  }
  return common::Ok();
}

common::Status QueryEvaluator::IntRange(const Value& from, const Value& query, ResultSet& result) {
  const Object& object = query.get_object();
  const Value* in = object.if_contains("in");
  if (in == nullptr) return Failure("Missing path `in`");
  if (!in->is_array()) {
    return Failure(common::Sprintf("Expecting vector path `in`, but %v given", TextForm(*in)));
  }
  const Path segments = Segments(in->get_array());
  auto limit = LimitOf(object);
  if (!limit) return std::unexpected(limit.error());
  if (!IsNumber(from)) {
    return Failure(
        common::Sprintf("Expecting `int-from` as an integer, but %v given", TextForm(from)));
  }
  const std::int64_t first = TruncateToInt64(NumberOf(from));
  const Value* to = object.if_contains("int-to");
  if (to == nullptr) to = object.if_contains("int to");
  if (to == nullptr) return Failure("Missing `int-to`");
  if (!IsNumber(*to)) {
    return Failure(
        common::Sprintf("Expecting `int-to` as an integer, but %v given", TextForm(*to)));
  }
  const std::int64_t last = TruncateToInt64(NumberOf(*to));

  // 128-bit arithmetic: the span of two 64-bit ends may not fit 64 bits.
  const __int128 span = static_cast<__int128>(last) - first;
  // Each value of the range is one hash probe, so a span of billions would
  // never end; refuse it before any work.
  if (span >= kMaxRangeValues || -span >= kMaxRangeValues) {
    return Failure(common::Sprintf("Query %s spans more than %d values, the most a range may span",
                                   TextForm(query), kMaxRangeValues));
  }
  if (span > kLargeRange || -span > kLargeRange) {
    log::CritNoRepeat(
        "Query %s involves index lookup on more than 1000 values, which can be very inefficient",
        TextForm(query).c_str());
  }
  const std::string indexName = IndexName(segments);
  if (auto status = RequireIndex(indexName, PathText(segments), query); !status) return status;

  // Visit every integer from `first` to `last`, both included, in their
  // order (downward when first > last): the limit keeps the earliest ones.
  const int step = first <= last ? 1 : -1;
  const __int128 count = (span < 0 ? -span : span) + 1;
  std::int64_t counter = 0;
  for (__int128 i = 0; i < count; ++i) {
    const auto value = static_cast<std::int64_t>(first + i * step);
    const std::string text = std::to_string(value);
    const std::int64_t hash = StrHash(std::string_view(text));
    for (const std::int64_t id : col_.hashScan(indexName, hash, *limit)) {
      if (*limit > 0 && counter == *limit) return common::Ok();
      ++counter;
      result.insert(id);
    }
    if (*limit > 0 && counter == *limit) return common::Ok();
  }
  return common::Ok();
}

common::Status EvalQuery(const Value& query, Col& col, ResultSet& result) {
  return QueryEvaluator::Run(query, col, result);
}

}  // namespace docstore::db
