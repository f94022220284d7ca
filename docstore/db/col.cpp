// Col: opening, synchronising and closing a collection, its document
// operations with the index entries they keep, counting and walking its
// documents, and managing its indexes. Queries are in query.cpp.
#include "docstore/db/col.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/decimal.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/text_format.h"
#include "docstore/db/db.h"
#include "docstore/db/files.h"
#include "docstore/db/text_values.h"
#include "docstore/log/log.h"

namespace docstore::db {
namespace {

using common::json::Value;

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

constexpr char kDoesNotExist[] = "Document does not exist";
// A per-thread encoding buffer that grew past this (a huge document) is
// released rather than kept.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

common::Status EncodeDocumentInto(const Document& doc, std::string& text) {
  text.clear();
  common::json::Writer writer(text, common::json::Layout::kCompact);
  writer.Generic(doc);
  if (!writer.ok()) return common::Fail(writer.error());
  return common::Ok();
}

common::Result<std::string> EncodeDocument(const Document& doc) {
  std::string text;
  text.reserve(512);
  if (auto status = EncodeDocumentInto(doc, text); !status) return std::unexpected(status.error());
  return text;
}

common::Error LockedForUpdate(std::int64_t id) {
  return common::Error{
      common::Sprintf("Document %d is locked for update, please try again later", id)};
}

// A negative ID is never given to a document, so it names none.
common::Error NoSuchDocument() {
  return common::Error{kDoesNotExist, common::kNotFound};
}

// The failures of Update and Delete whose document could not be read first
// keep the read's code, so that "no such document" stays told apart.
std::unexpected<common::Error> CannotUpdate(std::int64_t id, const common::Error& reason) {
  return common::Fail(common::Sprintf("Cannot update %d: cannot read back original document - %v",
                                      id, reason.message),
                      reason.code);
}

std::unexpected<common::Error> CannotDelete(std::int64_t id, const common::Error& reason) {
  return common::Fail(common::Sprintf("Cannot delete %d: %v", id, reason.message), reason.code);
}

// Releases document `id`'s update lock in `part` on every way out of an
// update, delete or insert. The partition lock is needed to release it:
// `partLock` (on part.Lock, declared before this guard) is taken again here
// when the caller let it go for the index work.
class UpdateLockRelease {
 public:
  // REQUIRES: `partLock` holds part.Lock and part.LockUpdate(id) succeeded.
  UpdateLockRelease(data::Partition& part, std::int64_t id, common::WriterLock& partLock)
      : part_(part), id_(id), partLock_(partLock) {}
  UpdateLockRelease(const UpdateLockRelease&) = delete;
  UpdateLockRelease& operator=(const UpdateLockRelease&) = delete;
  // Left out of the analysis, which cannot follow a lock taken only when the
  // caller had let it go.
  ~UpdateLockRelease() NO_THREAD_SAFETY_ANALYSIS {
    if (!partLock_.held()) partLock_.Lock();
    part_.UnlockUpdate(id_);
  }

 private:
  data::Partition& part_;
  const std::int64_t id_;
  common::WriterLock& partLock_;
};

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

common::SharedMutex& Col::schemaLock() const {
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
    data::Partition& part = *parts_[i];
    common::WriterLock lock(part.Lock);
    auto status = close ? part.Close() : part.Sync();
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
  // The exclusive schema lock keeps everyone else out of these files; the
  // partition lock is taken all the same, as for every partition change.
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    data::Partition& part = *parts_[i];
    common::WriterLock lock(part.Lock);
    if (auto status = part.Clear(); !status) return status;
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
  for (const auto& owned : parts_) {
    data::Partition& part = *owned;
    common::ReaderLock lock(part.Lock);
    count += part.ApproxDocCount();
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
  for (const auto& owned : parts_) {
    data::Partition& part = *owned;
    common::ReaderLock lock(part.Lock);
    for (std::int64_t page = 0; page < pages; ++page) {
      if (!part.ForEachDoc(page, pages, fn)) return;
    }
  }
}

void Col::ForEachDoc(const DocFn& fn) {
  forEachDoc(fn, true);
}

void Col::ForEachDocText(const TextFn& fn) {
  std::shared_lock schema(db_.schemaLock_);
  if (closed_) return;
  for (const auto& owned : parts_) {
    data::Partition& part = *owned;
    common::ReaderLock lock(part.Lock);
    if (!part.ForEachText(fn)) return;
  }
}

void Col::ForEachDocInPage(std::int64_t page, std::int64_t total, const DocFn& fn) {
  std::shared_lock schema(db_.schemaLock_);
  if (closed_) return;
  for (const auto& owned : parts_) {
    data::Partition& part = *owned;
    common::ReaderLock lock(part.Lock);
    if (!part.ForEachDoc(page, total, fn)) return;
  }
}

std::vector<std::int64_t> Col::hashScan(const std::string& indexName, std::int64_t hash,
                                        std::int64_t limit) {
  data::HashTable& table = indexTable(indexName, hash);
  common::ReaderLock lock(table.Lock);
  return table.Get(hash, limit);
}

void Col::prefetchIndex(const std::string& indexName, std::int64_t hash) {
  data::HashTable& table = indexTable(indexName, hash);
  common::ReaderLock lock(table.Lock);
  table.Prefetch(hash);
}

void Col::hashScan(const std::string& indexName, std::int64_t hash, std::int64_t limit,
                   std::vector<std::int64_t>& out) {
  data::HashTable& table = indexTable(indexName, hash);
  common::ReaderLock lock(table.Lock);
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

// ---------------------------------------------------------------------------
// Documents and their index entries

void Col::entriesOf(const Document& doc, IndexEntryList& out) const {
  for (const auto& [indexName, path] : indexPaths_) {
    ForEachValueIn(doc, path, [&](const Value& value) {
      if (value.is_null()) return;  // nulls are never indexed
      out.push_back(IndexEntry{&indexName, StrHash(value)});
    });
  }
}

common::Status Col::entriesOfText(std::string_view text, IndexEntryList& out) const {
  // Small arrays on the stack: this runs for every insert of an encoded
  // document and for every update and delete.
  std::array<const Path*, kMaxTextPaths> paths;
  std::array<const std::string*, kMaxTextPaths> names;
  std::size_t count = 0;
  if (indexPaths_.size() <= kMaxTextPaths) {
    for (const auto& [indexName, path] : indexPaths_) {
      names[count] = &indexName;
      paths[count++] = &path;
    }
    thread_local std::vector<TextValue> values;
    if (ReadTextValues(text, std::span(paths.data(), count), values)) {
      for (std::size_t i = 0; i < count; ++i) {
        if (values[i].kind == TextValue::kScalar) {
          out.push_back(IndexEntry{names[i], StrHash(std::string_view(values[i].text))});
        }
      }
      return common::Ok();
    }
  }
  auto doc = ParseDocument(text);
  if (!doc) return common::Fail(std::move(doc.error()));
  entriesOf(*doc, out);
  return common::Ok();
}

common::Status Col::putEntries(std::int64_t id, const IndexEntryList& entries) {
  common::Status first = common::Ok();
  for (const IndexEntry& entry : entries) {
    data::HashTable& table = indexTable(*entry.indexName, entry.hash);
    common::WriterLock lock(table.Lock);
    // Go on after a failure so that as many entries as possible exist; the
    // caller decides what to undo.
    if (auto status = table.Put(entry.hash, id); !status && first) first = std::move(status);
  }
  return first;
}

void Col::removeEntries(std::int64_t id, const IndexEntryList& entries) {
  for (const IndexEntry& entry : entries) {
    data::HashTable& table = indexTable(*entry.indexName, entry.hash);
    common::WriterLock lock(table.Lock);
    table.Remove(entry.hash, id);
  }
}

void Col::removeEntriesOfText(std::int64_t id, std::string_view text, const char* operation) {
  IndexEntryList entries;
  if (!entriesOfText(text, entries)) {
    log::Noticef("Will not attempt to unindex document %" PRId64 " during %s", id, operation);
    return;
  }
  removeEntries(id, entries);
}

common::Status Col::indexDoc(std::int64_t id, const Document& doc) {
  IndexEntryList entries;
  entriesOf(doc, entries);
  return putEntries(id, entries);
}

void Col::unindexDoc(std::int64_t id, const Document& doc) {
  IndexEntryList entries;
  entriesOf(doc, entries);
  removeEntries(id, entries);
}

common::Result<std::int64_t> Col::Insert(const Document& doc) {
  // The text is copied into the file and then dropped: one buffer per
  // thread, which keeps its storage, saves allocating it per insert.
  thread_local std::string text;
  if (auto status = EncodeDocumentInto(doc, text); !status) {
    return common::Fail(std::move(status.error()));
  }
  auto id = insert(text, &doc);
  if (text.capacity() > kKeptBufferBytes) std::string().swap(text);
  return id;
}

common::Result<std::int64_t> Col::Insert(const Document& doc, std::string& text) {
  if (auto status = EncodeDocumentInto(doc, text); !status) {
    return common::Fail(std::move(status.error()));
  }
  return insert(text, &doc);
}

common::Result<std::int64_t> Col::InsertEncoded(std::string_view text) {
  return insert(text, nullptr);
}

common::Result<std::int64_t> Col::insert(std::string_view text, const Document* doc) {
  std::shared_lock schema(db_.schemaLock_);
  // The entries are worked out before anything is drawn or stored, so that
  // a text that is no JSON object costs no ID and leaves nothing behind.
  IndexEntryList entries;
  if (doc != nullptr) {
    entriesOf(*doc, entries);
  } else if (auto status = entriesOfText(text, entries); !status) {
    return common::Fail(std::move(status.error()));
  }
  const std::int64_t id = DocumentIdSource().Int63();
  if (auto status = checkOpen(); !status) return common::Fail(status.error());
  // The index buckets are far apart in their files: start loading them now,
  // so that their cache misses overlap with storing the text.
  for (const IndexEntry& entry : entries)
    prefetchIndex(*entry.indexName, entry.hash);
  data::Partition& part = partitionOf(id);
  common::WriterLock partLock(part.Lock);
  if (auto stored = part.Insert(id, text); !stored) return common::Fail(stored.error());
  // Another operation is changing index entries of a document with this
  // very ID: it owns the indexing.
  if (part.IsUpdateLocked(id)) return id;
  (void)part.LockUpdate(id);
  const UpdateLockRelease release(part, id, partLock);
  partLock.Unlock();
  if (auto indexed = putEntries(id, entries); !indexed) {
    // Leave nothing behind: a document missing from its indexes would be
    // invisible to queries, and the caller is told the insert failed.
    removeEntries(id, entries);
    partLock.Lock();
    (void)part.Delete(id);
    return common::Fail(indexed.error());
  }
  return id;
}

common::Result<Document> Col::read(std::int64_t id, bool withSchemaLock) {
  std::shared_lock schema(db_.schemaLock_, std::defer_lock);
  if (withSchemaLock) {
    schema.lock();
    if (auto status = checkOpen(); !status) return common::Fail(status.error());
  }
  if (id < 0) return common::Fail(NoSuchDocument());
  data::Partition& part = partitionOf(id);
  common::Result<std::string> bytes;
  {
    common::ReaderLock lock(part.Lock);
    bytes = part.Read(id);
  }
  if (!bytes) return common::Fail(bytes.error());
  return ParseDocument(*bytes);
}

common::Result<Document> Col::Read(std::int64_t id) {
  return read(id, true);
}

common::Status Col::ReadText(std::int64_t id, const std::function<void(std::string_view)>& fn) {
  std::shared_lock schema(db_.schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  if (id < 0) return common::Fail(NoSuchDocument());
  data::Partition& part = partitionOf(id);
  common::ReaderLock lock(part.Lock);
  auto bytes = part.View(id);
  if (!bytes) return common::Fail(bytes.error());
  fn(data::WithoutPadding(*bytes));
  return common::Ok();
}

common::Status Col::Update(std::int64_t id, const Document* doc) {
  if (doc == nullptr) {
    return common::Fail(common::Sprintf("Updating %d: input doc may not be nil", id));
  }
  return Update(id, *doc);
}

common::Status Col::Update(std::int64_t id, const Document& doc) {
  auto text = EncodeDocument(doc);
  if (!text) return common::Fail(std::move(text.error()));

  std::shared_lock schema(db_.schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  if (id < 0) return CannotUpdate(id, NoSuchDocument());
  data::Partition& part = partitionOf(id);
  common::WriterLock partLock(part.Lock);
  if (!part.LockUpdate(id)) return std::unexpected(LockedForUpdate(id));
  // The update lock keeps other writers of this document away while its
  // index entries move outside the partition lock.
  const UpdateLockRelease release(part, id, partLock);
  auto stored = part.View(id);
  if (!stored) return CannotUpdate(id, stored.error());
  // Copied before the record changes; only the text, not its padding.
  const std::string previousText(data::WithoutPadding(*stored));
  if (auto status = part.Update(id, *text); !status) return status;
  partLock.Unlock();
  removeEntriesOfText(id, previousText, "update");
  return indexDoc(id, doc);
}

common::Status Col::Delete(std::int64_t id) {
  std::shared_lock schema(db_.schemaLock_);
  if (auto status = checkOpen(); !status) return status;
  if (id < 0) return CannotDelete(id, NoSuchDocument());
  data::Partition& part = partitionOf(id);
  common::WriterLock partLock(part.Lock);
  if (!part.LockUpdate(id)) return std::unexpected(LockedForUpdate(id));
  const UpdateLockRelease release(part, id, partLock);
  auto stored = part.View(id);
  if (!stored) return CannotDelete(id, stored.error());
  // Copied before the record changes; only the text, not its padding.
  const std::string previousText(data::WithoutPadding(*stored));
  if (auto status = part.Delete(id); !status) return status;
  partLock.Unlock();
  removeEntriesOfText(id, previousText, "delete");
  return common::Ok();
}

common::Status Col::InsertRecovery(std::int64_t id, const Document& doc) {
  auto text = EncodeDocument(doc);
  if (!text) return common::Fail(std::move(text.error()));
  if (id < 0) return common::Fail(kDoesNotExist);
  if (auto stored = partitionOf(id).Insert(id, *text); !stored) {
    return common::Fail(stored.error());
  }
  return indexDoc(id, doc);
}

}  // namespace docstore::db
