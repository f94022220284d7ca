// Col: opening, synchronising and closing a collection, counting and walking
// its documents, and managing its indexes. Document operations are in
// doc.cpp, queries in query.cpp.
#include "docstore/db/col.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/decimal.h"
#include "common/json/reader.h"
#include "common/text_format.h"
#include "docstore/db/db.h"
#include "docstore/db/files.h"

namespace docstore::db {
namespace {

// A full walk visits each partition in pages of about this many documents.
constexpr std::int64_t kDocsPerPage = 4000;

constexpr char kDocPrefix[] = "dat_";
constexpr char kIdPrefix[] = "id_";

// An index name must be usable as a directory name inside the collection's
// directory, and splitting it at "!" must give back the same path.
bool IsIndexablePath(const Path& path) {
  if (path.empty()) return false;
  for (const std::string& segment : path) {
    if (segment.find_first_of(std::string_view("!/\0", 3)) != std::string::npos) return false;
  }
  const std::string name = IndexName(path);
  return !name.empty() && name != "." && name != "..";
}

// Checks that the partition files in `entries` whose names are `prefix`
// followed by a number are numbered exactly 0..parts-1, or absent altogether
// (a new collection or index). A count that no longer matches the files would
// leave documents in partitions nobody reads, or create files for partitions
// that never existed.
common::Status CheckPartitionFiles(const std::vector<files::DirEntry>& entries,
                                   std::string_view prefix, std::int64_t parts,
                                   const std::string& where) {
  std::int64_t found = 0;
  std::int64_t highest = -1;
  for (const files::DirEntry& entry : entries) {
    if (entry.isDirectory || !entry.name.starts_with(prefix)) continue;
    const std::string_view number = std::string_view(entry.name).substr(prefix.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const auto value = common::ParseDecimal(number);
    if (!value) continue;
    ++found;
    highest = std::max(highest, *value);
  }
  if (found == 0 || (found == parts && highest == parts - 1)) return common::Ok();
  return common::Fail(common::Sprintf(
      "%s holds %d partition files (%s0 to %s%d), but the database's %s says %d partitions; "
      "repair that file or restore the missing partitions",
      where, found, prefix, prefix, highest, kPartitionCountFile, parts));
}

}  // namespace

common::Error GatherErrors(const std::vector<common::Error>& errors) {
  std::string text = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ' ';
    text += errors[i].message;
  }
  text += ']';
  return common::Error{std::move(text)};
}

Col::Col(DB& db, std::string name)
    : db_(db), name_(std::move(name)), dir_(files::Join(db.path(), name_)) {}

Col::~Col() = default;

common::Result<std::shared_ptr<Col>> Col::OpenCol(DB& db, const std::string& name) {
  std::shared_ptr<Col> col(new Col(db, name));
  if (auto status = col->load(); !status) return std::unexpected(status.error());
  return col;
}

common::Status Col::load() {
  if (auto status = files::MakeDirs(dir_); !status) return status;
  const std::int64_t n = numParts();
  auto entries = files::List(dir_);
  if (!entries) return std::unexpected(entries.error());
  for (const std::string_view prefix : {kDocPrefix, kIdPrefix}) {
    if (auto status = CheckPartitionFiles(*entries, prefix, n, "Collection " + name_); !status) {
      return status;
    }
  }
  // Filled one partition at a time, so a count that cannot be served fails
  // on the first file that cannot be opened rather than on a huge allocation.
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string number = std::to_string(i);
    auto partition = data::OpenPartition(files::Join(dir_, kDocPrefix + number),
                                         files::Join(dir_, kIdPrefix + number));
    if (!partition) return std::unexpected(partition.error());
    parts_.push_back(std::move(*partition));
    hts_.emplace_back();
  }
  for (const files::DirEntry& entry : *entries) {
    if (!entry.isDirectory) continue;
    const std::string indexDir = files::Join(dir_, entry.name);
    auto tables = files::List(indexDir);
    if (!tables) return std::unexpected(tables.error());
    if (auto status =
            CheckPartitionFiles(*tables, "", n, "Index " + entry.name + " of collection " + name_);
        !status) {
      return status;
    }
    for (std::int64_t j = 0; j < n; ++j) {
      auto table = data::OpenHashTable(files::Join(indexDir, std::to_string(j)));
      if (!table) return std::unexpected(table.error());
      hts_[j][entry.name] = std::move(*table);
    }
    indexPaths_[entry.name] = SplitIndexName(entry.name);
  }
  return common::Ok();
}

std::int64_t Col::numParts() const {
  return db_.numParts();
}

std::shared_mutex& Col::schemaLock() const {
  return db_.schemaLock_;
}

common::Status Col::checkOpen() const {
  if (closed_) return common::Fail(common::Sprintf("Collection %s is closed", name_));
  return common::Ok();
}

data::Partition& Col::partitionOf(std::int64_t id) const {
  return *parts_[static_cast<std::size_t>(id % numParts())];
}

data::HashTable& Col::indexTable(const std::string& indexName, std::int64_t hash) const {
  // Hashes are never negative (StrHash), so the remainder is a valid slot.
  return *hts_[static_cast<std::size_t>(hash % numParts())].at(indexName);
}

void Col::syncFiles(bool close, std::vector<common::Error>& failures) {
  if (close) closed_ = true;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    std::unique_lock lock(parts_[i]->Lock);
    auto status = close ? parts_[i]->Close() : parts_[i]->Sync();
    if (!status) failures.push_back(status.error());
    for (auto& [indexName, table] : hts_[i]) {
      if (auto done = close ? table->Close() : table->Sync(); !done) {
        failures.push_back(done.error());
      }
    }
  }
}

common::Status Col::sync() {
  std::vector<common::Error> failures;
  syncFiles(/*close=*/false, failures);
  if (!failures.empty()) return std::unexpected(GatherErrors(failures));
  return common::Ok();
}

common::Status Col::close() {
  std::vector<common::Error> failures;
  syncFiles(/*close=*/true, failures);
  if (!failures.empty()) return std::unexpected(GatherErrors(failures));
  return common::Ok();
}

common::Status Col::clear() {
  // The exclusive schema lock keeps everyone else out of these files.
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (auto status = parts_[i]->Clear(); !status) return status;
    for (auto& [indexName, table] : hts_[i]) {
      if (auto status = table->Clear(); !status) return status;
    }
  }
  return common::Ok();
}

std::int64_t Col::approxDocCount(bool withSchemaLock) {
  std::shared_lock schema(db_.schemaLock_, std::defer_lock);
  if (withSchemaLock) {
    schema.lock();
    if (closed_) return 0;
  }
  std::int64_t count = 0;
  for (const auto& part : parts_) {
    std::shared_lock lock(part->Lock);
    count += part->ApproxDocCount();
  }
  return count;
}

std::int64_t Col::ApproxDocCount() {
  return approxDocCount(true);
}

std::int64_t Col::pagesPerPartition(bool withSchemaLock) {
  const std::int64_t pages = approxDocCount(withSchemaLock) / numParts() / kDocsPerPage;
  return pages == 0 ? 1 : pages;
}

void Col::forEachDoc(const DocFn& fn, bool withSchemaLock) {
  std::shared_lock schema(db_.schemaLock_, std::defer_lock);
  if (withSchemaLock) {
    schema.lock();
    if (closed_) return;
  }
  const std::int64_t pages = pagesPerPartition(false);
  for (const auto& part : parts_) {
    std::shared_lock lock(part->Lock);
    for (std::int64_t page = 0; page < pages; ++page) {
      if (!part->ForEachDoc(page, pages, fn)) return;
    }
  }
}

void Col::ForEachDoc(const DocFn& fn) {
  forEachDoc(fn, true);
}

void Col::ForEachDocText(const TextFn& fn) {
  std::shared_lock schema(db_.schemaLock_);
  if (closed_) return;
  for (const auto& part : parts_) {
    std::shared_lock lock(part->Lock);
    if (!part->ForEachText(fn)) return;
  }
}

void Col::ForEachDocInPage(std::int64_t page, std::int64_t total, const DocFn& fn) {
  std::shared_lock schema(db_.schemaLock_);
  if (closed_) return;
  for (const auto& part : parts_) {
    std::shared_lock lock(part->Lock);
    if (!part->ForEachDoc(page, total, fn)) return;
  }
}

std::vector<std::int64_t> Col::hashScan(const std::string& indexName, std::int64_t hash,
                                        std::int64_t limit) {
  data::HashTable& table = indexTable(indexName, hash);
  std::shared_lock lock(table.Lock);
  return table.Get(hash, limit);
}

void Col::prefetchIndex(const std::string& indexName, std::int64_t hash) {
  data::HashTable& table = indexTable(indexName, hash);
  std::shared_lock lock(table.Lock);
  table.Prefetch(hash);
}

void Col::hashScan(const std::string& indexName, std::int64_t hash, std::int64_t limit,
                   std::vector<std::int64_t>& out) {
  data::HashTable& table = indexTable(indexName, hash);
  std::shared_lock lock(table.Lock);
  table.Get(hash, limit, out);
}

common::Status Col::Index(const Path& path) {
  std::unique_lock schema(db_.schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  const std::string indexName = IndexName(path);
  if (indexPaths_.contains(indexName)) {
    return common::Fail(common::Sprintf("Path %v is already indexed", PathText(path)));
  }
  if (!IsIndexablePath(path)) {
    return common::Fail(common::Sprintf("Path %v cannot be indexed", PathText(path)));
  }

  const std::string indexDir = files::Join(dir_, indexName);
  if (auto status = files::MakeDirs(indexDir); !status) return status;
  std::vector<std::unique_ptr<data::HashTable>> tables;
  for (std::int64_t j = 0; j < numParts(); ++j) {
    auto table = data::OpenHashTable(files::Join(indexDir, std::to_string(j)));
    if (!table) {
      for (auto& opened : tables)
        (void)opened->Close();
      (void)files::RemoveAll(indexDir);
      return std::unexpected(table.error());
    }
    tables.push_back(std::move(*table));
  }
  for (std::size_t j = 0; j < tables.size(); ++j)
    hts_[j][indexName] = std::move(tables[j]);
  indexPaths_[indexName] = path;

  // Fill from the existing documents. The new tables need no locks of their
  // own: the exclusive schema lock keeps every other user out.
  common::Status filled = common::Ok();
  forEachDoc(
      [&](std::int64_t id, std::string bytes) {
        auto parsed = common::json::Parse(bytes);
        if (!parsed || !parsed->is_object()) return true;  // unreadable text is not indexed
        ForEachValueIn(*parsed, path, [&](const common::json::Value& value) {
          if (value.is_null() || !filled) return;
          const std::int64_t hash = StrHash(value);
          filled = indexTable(indexName, hash).Put(hash, id);
        });
        return filled.has_value();
      },
      /*withSchemaLock=*/false);
  if (!filled) {
    // A half-filled index would answer queries wrongly: take it away again.
    indexPaths_.erase(indexName);
    for (auto& tablesOfPart : hts_) {
      (void)tablesOfPart.at(indexName)->Close();
      tablesOfPart.erase(indexName);
    }
    (void)files::RemoveAll(indexDir);
    return filled;
  }
  return common::Ok();
}

common::Status Col::Unindex(const Path& path) {
  std::unique_lock schema(db_.schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  const std::string indexName = IndexName(path);
  if (!indexPaths_.contains(indexName)) {
    return common::Fail(common::Sprintf("Path %v is not indexed", PathText(path)));
  }
  indexPaths_.erase(indexName);
  for (auto& tablesOfPart : hts_) {
    auto table = tablesOfPart.find(indexName);
    if (table == tablesOfPart.end()) continue;
    (void)table->second->Close();  // the files are removed next anyway
    tablesOfPart.erase(table);
  }
  return files::RemoveAll(files::Join(dir_, indexName));
}

std::vector<Path> Col::AllIndexes() {
  std::shared_lock schema(db_.schemaLock_);
  std::vector<Path> paths;
  if (closed_) return paths;
  paths.reserve(indexPaths_.size());
  for (const auto& [indexName, path] : indexPaths_)
    paths.push_back(path);
  return paths;
}

}  // namespace docstore::db
