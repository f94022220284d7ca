// Small pieces the simulator store's operations share: the query objects
// they build, the "missing collection" error, reading records back, and
// escalating a store failure. Internal to database.cpp and replay_guard.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json/record.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/store/database.h"

namespace quorvel::store {

// {"has": [field], "limit": 1}
inline common::json::Value queryHas(std::string_view field) {
  return common::json::Object{{"has", common::json::Array{common::json::Value(field)}},
                              {"limit", 1.0}};
}

// {"in": [field], "eq": value} with a limit (0: none).
inline common::json::Value queryEq(std::string_view field, std::string_view value,
                                   int64_t limit = 1) {
  common::json::Object query{{"in", common::json::Array{common::json::Value(field)}},
                             {"eq", common::json::Value(value)}};
  if (limit > 0) query["limit"] = static_cast<double>(limit);
  return query;
}

inline common::Error missingCollection(std::string_view name) {
  return common::Error{"Error while selecting " + std::string(name) + " table"};
}

// Reports a store failure through dpanic and hands it back to be returned.
inline std::unexpected<common::Error> escalate(common::Error error) {
  dpanic(error);
  return std::unexpected<common::Error>(std::move(error));
}

// Document `id` of `col` read back into a Record.
template <class Record>
common::Result<Record> readRecord(docstore::db::Col& col, int64_t id) {
  auto document = col.Read(id);
  if (!document) return common::Fail(document.error());
  Record record;
  if (auto converted = ConvertMapToType(*document, record); !converted)
    return common::Fail(converted.error());
  return record;
}

// The record `query` finds in `col` (the last one read when several match),
// or nothing when none does.
template <class Record>
common::Result<std::optional<Record>> readOne(Database& db, docstore::db::Col& col,
                                              const common::json::Value& query) {
  auto ids = db.Eval(col, query);
  if (!ids) return common::Fail(ids.error());
  std::optional<Record> found;
  for (int64_t id : *ids) {
    auto record = readRecord<Record>(col, id);
    if (!record) return common::Fail(record.error());
    found = std::move(*record);
  }
  return found;
}

}  // namespace quorvel::store
