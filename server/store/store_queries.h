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

// The record `query` finds in `col` (any one of them when several match),
// or nothing when none does.
template <class Record>
common::Result<std::optional<Record>> readOne(Database& db, docstore::db::Col& col,
                                              const common::json::Value& query) {
  auto docs = db.EvalDocs(col, query);
  if (!docs) return common::Fail(docs.error());
  std::optional<Record> found;
  for (const docstore::db::FoundDoc& doc : *docs) {
    auto document = docstore::db::ParseDocument(doc.text);
    if (!document) return common::Fail(document.error());
    Record record;
    if (auto converted = ConvertMapToType(*document, record); !converted)
      return common::Fail(converted.error());
    found = std::move(record);
  }
  return found;
}

}  // namespace quorvel::store
