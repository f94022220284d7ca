#include "docstore/db/query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/decimal.h"
#include "common/text_format.h"
#include "docstore/db/db.h"
#include "docstore/db/doc.h"
#include "docstore/db/text_values.h"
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

  // Run, then the text of every matching document, under the same lock.
  static common::Status RunWithDocs(const Value& query, Col& col, std::vector<FoundDoc>& docs) {
    std::shared_lock schema(col.schemaLock());
    if (auto status = col.checkOpen(); !status) return status;
    QueryEvaluator evaluator(col);
    std::vector<FoundDoc> texts;
    evaluator.texts_ = &texts;
    ResultSet result;
    if (auto status = evaluator.Eval(query, result); !status) return status;
    docs.reserve(docs.size() + result.size());
    // The rest are read partition by partition (one partition lock at a
    // time), many at once (Partition::ViewEach).
    std::vector<std::vector<std::int64_t>> unread;  // sized at the first ID to read
    // Texts read by "eq" (sorted to be found by ID; a repeated ID's copies
    // are alike) serve the IDs that kept them.
    std::sort(texts.begin(), texts.end(),
              [](const FoundDoc& a, const FoundDoc& b) { return a.id < b.id; });
    for (const std::int64_t id : result) {
      const auto text =
          std::lower_bound(texts.begin(), texts.end(), id,
                           [](const FoundDoc& a, std::int64_t b) { return a.id < b; });
      if (text != texts.end() && text->id == id) {
        docs.push_back(FoundDoc{id, std::move(text->text)});
      } else if (id >= 0) {
        if (unread.empty()) {
          unread.resize(col.parts_.size());
          for (auto& ids : unread)
            ids.reserve(result.size() / unread.size() + result.size() / 8 + 1);
        }
        unread[static_cast<std::size_t>(id % col.numParts())].push_back(id);
      }
    }
    for (std::size_t i = 0; i < unread.size(); ++i) {
      if (unread[i].empty()) continue;
      common::Status failed = common::Ok();
      data::Partition& part = *col.parts_[i];
      common::ReaderLock lock(part.Lock);
      part.ViewEach(unread[i], [&](std::int64_t id, common::Result<std::string_view> view) {
        // An ID query for a document that is not there, or a document
        // deleted a moment ago, has no text to give; damage is an error.
        if (!failed || (!view && view.error().code == common::kNotFound)) return;
        if (!view) {
          failed = common::Fail(view.error());
          return;
        }
        docs.push_back(FoundDoc{id, std::string(StoredText(*view))});
      });
      if (!failed) return failed;
    }
    return common::Ok();
  }

 private:
  explicit QueryEvaluator(Col& col) : col_(col) {}

  // The stored bytes without the padding of their room.
  static std::string_view StoredText(std::string_view bytes) { return data::WithoutPadding(bytes); }

  // Whether the stored document `id` has a value at `path` whose text form
  // is `text`; its text goes to texts_ when it matches and texts_ is set.
  // An ID whose document is gone matches nothing. Failure: the document
  // cannot be read or parsed.
  common::Result<bool> Matches(std::int64_t id, const Path& path, std::string_view text);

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
  // Ok when the collection has an index on exactly `segments` (whose index
  // name is `indexName`); else "Please index <shown> ...".
  common::Status RequireIndex(const Path& segments, const std::string& indexName,
                              const std::string& shown, const Value& query) const;

  Col& col_;
  // Texts of the documents "eq" matched while evaluating, for RunWithDocs;
  // null when nobody asked for them.
  std::vector<FoundDoc>* texts_ = nullptr;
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

common::Status QueryEvaluator::RequireIndex(const Path& segments, const std::string& indexName,
                                            const std::string& shown, const Value& query) const {
  // An index name joins its path's segments with "!", so a query segment
  // holding "!" (which no indexed path may have) would name the index of
  // another path: ["a!b"] that of [a b]. The paths must be the same.
  const auto indexed = col_.indexPaths_.find(indexName);
  if (indexed != col_.indexPaths_.end() && indexed->second == segments) return common::Ok();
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
  if (auto status = RequireIndex(segments, indexName, indexName, query); !status) return status;

  // The index answers every document whose value hashes alike; reading each
  // back keeps only those whose value really has this text.
  std::vector<std::int64_t> candidates;
  col_.hashScan(indexName, hash, *limit, candidates);
  for (const std::int64_t id : candidates) {
    auto matched = Matches(id, segments, text);
    if (!matched) return std::unexpected(matched.error());
    if (*matched) result.insert(id);
  }
  return common::Ok();
}

common::Result<bool> QueryEvaluator::Matches(std::int64_t id, const Path& path,
                                             std::string_view text) {
  if (id < 0) return false;
  const Path* paths[1] = {&path};
  thread_local std::vector<TextValue> values;
  {
    data::Partition& part = col_.partitionOf(id);
    common::ReaderLock lock(part.Lock);
    auto view = part.View(id);
    // An entry whose document was deleted a moment ago matches nothing; a
    // document that is there but cannot be read is an error, never a miss.
    if (!view && view.error().code == common::kNotFound) return false;
    if (!view) return std::unexpected(view.error());
    // Most documents answer from their text alone (text_values.h).
    if (ReadTextValues(*view, paths, values)) {
      const TextValue& found = values[0];
      const bool matches = (found.kind == TextValue::kScalar && found.text == text) ||
                           (found.kind == TextValue::kNull && text == "<nil>");
      if (matches && texts_ != nullptr)
        texts_->push_back(FoundDoc{id, std::string(StoredText(*view))});
      return matches;
    }
  }
  // Lists, objects and the like: the whole document, read as before.
  auto doc = col_.read(id, /*withSchemaLock=*/false);
  if (!doc && doc.error().code == common::kNotFound) return false;
  if (!doc) return std::unexpected(doc.error());
  bool matches = false;
  ForEachValueIn(*doc, path, [&](const Value& found) {
    if (!matches && TextForm(found) == text) matches = true;
  });
  return matches;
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
  if (auto status = RequireIndex(segments, indexName, PathText(segments), query); !status)
    return status;

  // Every entry of the index is a non-null value of some document: no
  // document needs reading.
  std::int64_t counter = 0;
  const std::int64_t pages = col_.pagesPerPartition(/*withSchemaLock=*/false);
  for (const auto& tablesOfPart : col_.hts_) {
    data::HashTable& table = *tablesOfPart.at(indexName);
    common::ReaderLock lock(table.Lock);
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
  if (auto status = RequireIndex(segments, indexName, PathText(segments), query); !status)
    return status;

  // Visit every integer from `first` to `last`, both included, in their
  // order (downward when first > last): the limit keeps the earliest ones.
  const int step = first <= last ? 1 : -1;
  const __int128 count = (span < 0 ? -span : span) + 1;
  // A short range mostly finds about one document per value (timestamps):
  // room for that many saves growing the set step by step.
  if (count <= kLargeRange) result.reserve(result.size() + static_cast<std::size_t>(count));
  // The probes' buckets lie all over the index tables: the bucket of the
  // probe kAhead values on is loaded while this one is read.
  constexpr int kAhead = 8;
  const auto hashOf = [&](__int128 i) {
    const auto value = static_cast<std::int64_t>(first + i * step);
    char digits[24];
    const auto printed = std::to_chars(digits, digits + sizeof digits, value);
    return StrHash(std::string_view(digits, printed.ptr));
  };
  std::int64_t ahead[kAhead];
  for (int k = 0; k < kAhead && k < count; ++k) {
    ahead[k] = hashOf(k);
    col_.prefetchIndex(indexName, ahead[k]);
  }
  std::int64_t counter = 0;
  std::vector<std::int64_t> ids;
  for (__int128 i = 0; i < count; ++i) {
    const std::int64_t hash = ahead[i % kAhead];
    if (i + kAhead < count) {
      ahead[i % kAhead] = hashOf(i + kAhead);
      col_.prefetchIndex(indexName, ahead[i % kAhead]);
    }
    ids.clear();
    col_.hashScan(indexName, hash, *limit, ids);
    for (const std::int64_t id : ids) {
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

common::Status EvalQueryDocs(const Value& query, Col& col, std::vector<FoundDoc>& docs) {
  return QueryEvaluator::RunWithDocs(query, col, docs);
}

}  // namespace docstore::db
