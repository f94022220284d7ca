// Helpers shared by the database-layer tests: opening a database with a
// chosen partition count, documents from JSON text, and ColTestPeer, which
// reaches a collection's update locks and index tables so that tests can
// check every index entry.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "docstore/db/col.h"
#include "docstore/db/db.h"
#include "docstore/db/doc.h"
#include "tests/docstore/test_util.h"

namespace docstore::db {

// Index entries as (hash, document ID) pairs.
using Entries = std::vector<std::pair<std::int64_t, std::int64_t>>;

class ColTestPeer {
 public:
  // Takes the document's update lock as an update in progress would.
  static common::Status LockUpdate(Col& col, std::int64_t id) {
    data::Partition& part = col.partitionOf(id);
    std::unique_lock lock(part.Lock);
    return part.LockUpdate(id);
  }
  static void UnlockUpdate(Col& col, std::int64_t id) {
    data::Partition& part = col.partitionOf(id);
    std::unique_lock lock(part.Lock);
    part.UnlockUpdate(id);
  }

  // The stored text of document `id`, without the spaces of its room
  // (a stored object ends in "}"); false when there is none.
  static bool StoredText(Col& col, std::int64_t id, std::string& text) {
    data::Partition& part = col.partitionOf(id);
    std::shared_lock lock(part.Lock);
    auto view = part.View(id);
    if (!view) return false;
    std::string_view bytes = *view;
    while (!bytes.empty() && bytes.back() == ' ')
      bytes.remove_suffix(1);
    text.assign(bytes);
    return true;
  }

  // Every entry of an index, sorted; also checks that each entry sits in the
  // table of partition (hash mod partition count).
  static Entries IndexEntries(Col& col, const Path& path) {
    std::shared_lock schema(col.schemaLock());
    const std::string name = IndexName(path);
    Entries entries;
    for (std::size_t i = 0; i < col.hts_.size(); ++i) {
      const auto found = col.hts_[i].find(name);
      if (found == col.hts_[i].end()) {
        ADD_FAILURE() << "index " << name << " has no table in partition " << i;
        continue;
      }
      std::shared_lock lock(found->second->Lock);
      const data::HashEntries all = found->second->GetPartition(0, 1);
      for (std::size_t k = 0; k < all.keys.size(); ++k) {
        EXPECT_EQ(static_cast<std::size_t>(all.keys[k] % col.numParts()), i)
            << "entry " << all.keys[k] << " is in the wrong table";
        entries.emplace_back(all.keys[k], all.values[k]);
      }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // The document files, for checks of what they hold.
  static const data::Collection& DocumentFile(Col& col, std::size_t partition) {
    return col.parts_[partition]->documents();
  }
};

// The entries an index on `path` must hold for these documents.
inline Entries ExpectedEntries(const std::map<std::int64_t, Document>& docs, const Path& path) {
  Entries entries;
  for (const auto& [id, doc] : docs) {
    ForEachValueIn(doc, path, [&](const common::json::Value& value) {
      if (!value.is_null()) entries.emplace_back(StrHash(value), id);
    });
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

namespace testing {

using docstore::testing::TempDir;

// A document from JSON text; the test fails on bad text.
inline Document Doc(std::string_view json) {
  auto parsed = common::json::Parse(json);
  if (!parsed || !parsed->is_object()) {
    ADD_FAILURE() << "not a JSON object: " << json;
    return {};
  }
  return parsed->get_object();
}

inline common::json::Value Json(std::string_view json) {
  auto parsed = common::json::Parse(json);
  if (!parsed) {
    ADD_FAILURE() << "bad JSON: " << json;
    return nullptr;
  }
  return *parsed;
}

// Opens (creating) a database at `path` with `parts` partitions; the test
// fails when it cannot.
inline std::unique_ptr<DB> OpenWithParts(const std::string& path, int parts) {
  std::filesystem::create_directories(path);
  docstore::testing::WriteWholeFile(path + "/number_of_partitions", std::to_string(parts));
  auto db = OpenDB(path);
  if (!db) {
    ADD_FAILURE() << "OpenDB: " << db.error().message;
    return nullptr;
  }
  return std::move(*db);
}

// The message of a failed status or result, or "" when it succeeded.
template <class T>
std::string ErrorOf(const T& outcome) {
  return outcome ? std::string() : outcome.error().message;
}

}  // namespace testing
}  // namespace docstore::db
