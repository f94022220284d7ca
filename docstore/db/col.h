// Col: one collection of JSON documents in a database (db.h). Its documents
// are spread over the database's fixed number of partitions: document d lives
// in partition (d mod partition count). It may have any number of hash
// indexes, each on a path of object keys (doc.h); an index has one hash table
// per partition, and the entry for a value with hash h sits in the table of
// partition (h mod partition count), whatever partition the document is in.
//
// On disk (under the database directory):
//   <name>/dat_<i>          document file of partition i
//   <name>/id_<i>           ID table of partition i
//   <name>/<index name>/<i> index table of partition i (index name: a!b)
//
// A Col is obtained from DB::Use and belongs to its DB: it must not be used
// after the DB is destroyed. After the collection is dropped, renamed or
// scrubbed, or the database closed, an old Col answers "Collection <name> is
// closed" to everything; take a fresh one with DB::Use.
//
// Thread safety: every public method may be called from any thread. Locks,
// outermost first (docs/ARCHITECTURE.md): the database's schema lock, then at
// most one partition lock, then at most one index-table lock; an index-table
// lock is never taken while a partition lock is held. Document operations and
// queries hold the schema lock shared; Index and Unindex hold it exclusively.
// Callbacks given to ForEachDoc and ForEachDocInPage run under the schema lock
// (shared) and a partition lock (shared): they must not call anything of the
// same database. Collect IDs in the callback and act after the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "docstore/data/hash_table.h"
#include "docstore/data/partition.h"
#include "docstore/db/doc.h"

namespace docstore::db {

class DB;

// Called with a document's ID and its stored bytes (the compact JSON text
// followed by spaces); answers whether to go on.
using DocFn = data::DocFn;
// The same with a view of the stored bytes, valid only during the call.
using TextFn = data::TextFn;

// One error whose text lists the texts of `errors` in brackets, separated by
// spaces: [first second].
common::Error GatherErrors(const std::vector<common::Error>& errors);

class Col {
 public:
  Col(const Col&) = delete;
  Col& operator=(const Col&) = delete;
  ~Col();

  // The collection's name, also its directory name.
  const std::string& name() const { return name_; }

  // --- Documents ---

  // Stores `doc` under a new random ID and indexes it; answers the ID.
  // Failures: a JSON encoding error (a NaN or infinite number);
  // "Document is too large" (compact text over 5 MiB); a file-growth error.
  // Nothing is stored on failure.
  common::Result<std::int64_t> Insert(const Document& doc);
  // The same, leaving the stored text (the compact encoding of `doc`) in
  // `text`: a caller storing the same document in another collection hands
  // it to InsertEncoded there instead of encoding it again.
  common::Result<std::int64_t> Insert(const Document& doc, std::string& text);
  // The same for a document the caller has encoded already: `text` must be
  // one JSON object and is stored as given, saving the encoding. Its index
  // values are read straight from the text (text_values.h), the whole
  // document being built only for values inside lists and the like; a text
  // that is not one JSON object is refused with the parser's error, and
  // nothing is stored or drawn then.
  common::Result<std::int64_t> InsertEncoded(std::string_view text);

  // The document `id`, read back from its stored text (numbers are doubles).
  // Failure: "Document does not exist".
  common::Result<Document> Read(std::int64_t id);
  // Calls fn with a view of document `id`'s stored text (its compact JSON
  // text without the padding after it), valid only during the call: the way to
  // use a document's text without building the document. fn runs under the
  // schema and partition locks (shared) and must not call the same database.
  // Failure: "Document does not exist" (fn is not called).
  common::Status ReadText(std::int64_t id, const std::function<void(std::string_view)>& fn);

  // Replaces document `id` by `doc` and moves its index entries. Failures:
  // "Cannot update <id>: cannot read back original document - <reason>";
  // "Document <id> is locked for update, please try again later" (another
  // update or delete of the same document is under way; no waiting);
  // "Document is too large"; an encoding or growth error. The document is
  // unchanged on failure, except when an index entry could not be written
  // (file growth): the new text is then stored and the error returned.
  common::Status Update(std::int64_t id, const Document& doc);
  // As above; a null `doc` fails with "Updating <id>: input doc may not be nil".
  common::Status Update(std::int64_t id, const Document* doc);

  // Deletes document `id` and its index entries. Failures:
  // "Cannot delete <id>: <reason>"; "Document <id> is locked for update,
  // please try again later".
  common::Status Delete(std::int64_t id);

  // Stores and indexes `doc` under the given ID without taking any lock.
  // Only for a collection nobody else can see (a scrub's temporary copy).
  common::Status InsertRecovery(std::int64_t id, const Document& doc) NO_THREAD_SAFETY_ANALYSIS;

  // --- Indexes ---

  // Creates the index on `path` and fills it from the existing documents.
  // Failures: "Path [a b] is already indexed"; "Path [a b] cannot be indexed"
  // (empty path, a segment holding "!" or "/", or a name that is not a
  // directory name); directory or file errors. Nothing is left of the index
  // on failure.
  common::Status Index(const Path& path);
  // Removes the index on `path` with its files. Failure: "Path [a b] is not
  // indexed", or the directory removal error.
  common::Status Unindex(const Path& path);
  // The paths of every index, in no particular order.
  std::vector<Path> AllIndexes();

  // --- Counting and walking ---

  // An estimate of the number of documents (sampled from the ID tables).
  std::int64_t ApproxDocCount();
  // Calls fn for every document until it answers false, partition by
  // partition, in pages of about 4,000 documents per partition.
  void ForEachDoc(const DocFn& fn);
  // The same for page `page` of `total` pages of every partition; the calls
  // for page = 0 .. total-1 together visit every document once.
  void ForEachDocInPage(std::int64_t page, std::int64_t total, const DocFn& fn);
  // Calls fn for every document until it answers false, partition by
  // partition, each partition in the order of its document file, with a
  // view of its bytes instead of a copy: the fast way to read
  // every document. Same locks and rules for fn as ForEachDoc.
  void ForEachDocText(const TextFn& fn);

 private:
  // Stores `text` and indexes it: `doc` is its document when the caller
  // has one, else (nullptr) the index values are read from `text`, which is
  // refused with the parser's error when it is not one JSON object.
  common::Result<std::int64_t> insert(std::string_view text, const Document* doc);
  friend class DB;
  friend class QueryEvaluator;  // query.cpp
  friend class ColTestPeer;     // tests: reaches update locks and index tables

  Col(DB& db, std::string name);

  // Opens the collection's directory (creating it when missing), its
  // partitions and every index found there.
  static common::Result<std::shared_ptr<Col>> OpenCol(DB& db, const std::string& name);
  common::Status load();

  // Synchronises (or closes) each partition and its index tables under that
  // partition's lock; failures are gathered into one "[...]" error. close()
  // marks the collection closed even when a file fails to close.
  // REQUIRES: the schema lock held exclusively.
  common::Status sync();
  common::Status close();
  // The step behind both: adds each file's failure to `failures`.
  void syncFiles(bool close, std::vector<common::Error>& failures);
  // Empties every partition and index table. REQUIRES: schema lock exclusive.
  common::Status clear();

  // Internal forms for callers that already hold the schema lock (queries,
  // index filling, scrubbing): with withSchemaLock false they do not take it.
  void forEachDoc(const DocFn& fn, bool withSchemaLock);
  std::int64_t approxDocCount(bool withSchemaLock);
  common::Result<Document> read(std::int64_t id, bool withSchemaLock);

  // "Collection <name> is closed" once close() ran. REQUIRES: schema lock.
  common::Status checkOpen() const;

  // Adds (removes) the entries of every index for document `id`. Each entry
  // is written under its table's lock, one table at a time.
  // REQUIRES: schema lock held; no partition lock held.
  common::Status indexDoc(std::int64_t id, const Document& doc);
  void unindexDoc(std::int64_t id, const Document& doc);

  // The index entries of one document: which index, and the hash of one of
  // its values. Index names point into indexPaths_ (schema lock held).
  struct IndexEntry {
    const std::string* indexName;
    std::int64_t hash;
  };
  using IndexEntryList = std::vector<IndexEntry>;
  // The entries `doc` has in every index, in the order indexDoc puts them.
  void entriesOf(const Document& doc, IndexEntryList& out) const;
  // The same read from a stored or encoded text; the text is parsed whole
  // only when the quick reading declines (text_values.h). Failure: the
  // parser's error, or "json: stored document is not an object".
  common::Status entriesOfText(std::string_view text, IndexEntryList& out) const;
  // Adds (removes) the entries for document `id`, one table lock at a time;
  // adding goes on after a failure and answers the first.
  // REQUIRES: schema lock held; no partition lock held.
  common::Status putEntries(std::int64_t id, const IndexEntryList& entries);
  void removeEntries(std::int64_t id, const IndexEntryList& entries);
  // Removes the entries that `text`, the document's text before an update or
  // delete, gave it; a text that cannot be read leaves them, with a notice
  // naming `operation`. REQUIRES: as removeEntries.
  void removeEntriesOfText(std::int64_t id, std::string_view text, const char* operation);

  // The IDs stored under key `hash` in the index `indexName` (at most
  // `limit`, all when limit <= 0), read under the table's shared lock.
  // REQUIRES: schema lock held; the index exists.
  std::vector<std::int64_t> hashScan(const std::string& indexName, std::int64_t hash,
                                     std::int64_t limit);
  // Starts loading the bucket hashScan(indexName, hash, ...) will read
  // (HashTable::Prefetch), under the table's shared lock.
  void prefetchIndex(const std::string& indexName, std::int64_t hash);
  // The same, appended to `out`.
  void hashScan(const std::string& indexName, std::int64_t hash, std::int64_t limit,
                std::vector<std::int64_t>& out);

  common::SharedMutex& schemaLock() const;
  bool hasIndex(const std::string& indexName) const { return indexPaths_.contains(indexName); }
  data::Partition& partitionOf(std::int64_t id) const;
  data::HashTable& indexTable(const std::string& indexName, std::int64_t hash) const;
  std::int64_t numParts() const;
  std::int64_t pagesPerPartition(bool withSchemaLock);

  // Constant after construction.
  DB& db_;
  const std::string name_;
  const std::string dir_;  // <database>/<name>

  // The partitions: filled by load, then fixed. Each has its own lock.
  std::vector<std::unique_ptr<data::Partition>> parts_;

  // Protected by the schema lock: changed only while it is held exclusively
  // (load, Index, Unindex, close), read while it is held shared. The tables'
  // contents are guarded by each table's own Lock. No GUARDED_BY here: the
  // lock is the DB's, taken by DB methods and queries that then reach these
  // members through another object, and the analysis cannot tell that a DB's
  // schemaLock_ is its collections' db_.schemaLock_.
  // hts_[i][index name] is partition i's table of that index.
  std::vector<std::map<std::string, std::unique_ptr<data::HashTable>>> hts_;
  std::map<std::string, Path> indexPaths_;  // index name -> path
  bool closed_ = false;
};

}  // namespace docstore::db
