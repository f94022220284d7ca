// Partition: one share of a collection's documents. It pairs a document file
// (Collection) with an ID table (HashTable) that maps each document ID to the
// position of the document's current record, so that callers speak only of
// document IDs. It also carries the per-document update locks and the
// reader-writer lock that the collection layer takes around every use.
//
// Thread safety: no method takes a lock. Callers hold `Lock`:
//   - exclusively around Insert, Update, Delete, LockUpdate, UnlockUpdate,
//     Clear, Sync and Close;
//   - at least shared around Read, ForEachDoc and ApproxDocCount.
// The ID table's own `Lock` is never taken: the partition lock covers it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "docstore/data/collection.h"
#include "docstore/data/hash_table.h"

namespace docstore::db {
class Col;
class ColTestPeer;
class QueryEvaluator;
}  // namespace docstore::db

namespace docstore::data {

// Called with a document's ID and its own copy of the stored bytes (the text
// followed by the spaces of its room); answers whether to go on.
using DocFn = std::function<bool(std::int64_t id, std::string doc)>;
// The same with a view of the stored bytes (the text followed by the spaces
// of its room), valid only during the call.
using TextFn = std::function<bool(std::int64_t id, std::string_view doc)>;

class Partition {
 public:
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;

  // Stores `data` as the document `id` and answers its position. No check is
  // made that the ID is new. Failures: those of Collection::Insert, or the ID
  // table could not grow (the record just written is then marked deleted, so
  // nothing is half stored).
  common::Result<std::int64_t> Insert(std::int64_t id, std::string_view data) REQUIRES(Lock);

  // Read, Update and Delete fail with "Document does not exist" coded
  // common::kNotFound when the ID table holds no entry for `id`. The same
  // message without that code means the ID is there but its record cannot
  // be read (damaged bytes), or the ID table is not mapped and cannot tell.

  // The stored bytes of document `id`: its text followed by the spaces of its
  // room. Failure: "Document does not exist" (see above).
  common::Result<std::string> Read(std::int64_t id) const REQUIRES_SHARED(Lock);
  // The same without the copy: a view of the mapped bytes, valid only while
  // the partition lock is held and the files do not change.
  common::Result<std::string_view> View(std::int64_t id) const REQUIRES_SHARED(Lock);
  // View for each of `ids`, in their order: fn(id, view or View's failure).
  // The ID-table buckets and records of the next few IDs are loaded ahead
  // (Prefetch), so the memory reads of many documents overlap instead of
  // waiting for each other.
  void ViewEach(std::span<const std::int64_t> ids,
                const std::function<void(std::int64_t, common::Result<std::string_view>)>& fn) const
      REQUIRES_SHARED(Lock);

  // Rewrites document `id`; when the text outgrows its room the record moves
  // and the ID table follows it. Failures: "Document does not exist" (see
  // above), "Document is too large", a growth error; the document is
  // unchanged then.
  common::Status Update(std::int64_t id, std::string_view data) REQUIRES(Lock);

  // Deletes document `id`. Failure: "Document does not exist" for an ID the
  // ID table does not hold (coded common::kNotFound when it is mapped); the
  // ID of a dead or damaged record is still removed.
  common::Status Delete(std::int64_t id) REQUIRES(Lock);

  // Update locks: mark that index entries of document `id` are being changed
  // outside the partition lock. Failure: "Document is already locked".
  common::Status LockUpdate(std::int64_t id) REQUIRES(Lock);
  // Removes the mark; does nothing when there is none.
  void UnlockUpdate(std::int64_t id) REQUIRES(Lock);
  // True when `id` holds an update lock.
  bool IsUpdateLocked(std::int64_t id) const REQUIRES_SHARED(Lock) {
    return std::find(updating.begin(), updating.end(), id) != updating.end();
  }

  // Visits one page of the partition: every live document whose ID's head
  // bucket lies in part `partNum` of `partSize` (HashTable::GetPartition).
  // Answers true when the whole page was visited, false when fn stopped it.
  // The pages 0 .. partSize-1 together visit every live document once.
  // fn must not call back into this partition (its lock is held).
  bool ForEachDoc(std::int64_t partNum, std::int64_t partSize, const DocFn& fn) const
      REQUIRES_SHARED(Lock);

  // Visits every live document of the partition in the order of the
  // document file (the records sorted by position), with a view of its
  // bytes: a walk that reads the file front to back instead of jumping
  // around it, and copies nothing. Answers false when fn stopped it.
  // fn must not call back into this partition (its lock is held).
  bool ForEachText(const TextFn& fn) const REQUIRES_SHARED(Lock);

  // A cheap estimate of the number of documents, from a sample of the first
  // head buckets of the ID table (at most a quarter of them).
  std::int64_t ApproxDocCount() const REQUIRES_SHARED(Lock);

  // Clear empties both files; Sync makes what was written part of both files;
  // Close closes both. A failure on the document file does not stop the same
  // step on the ID table; any failure is logged with CritNoRepeat and answered
  // as "Operation did not complete successfully".
  common::Status Clear() REQUIRES(Lock);
  common::Status Sync() REQUIRES(Lock);
  common::Status Close() REQUIRES(Lock);

  // The files, for the layers that name them in messages and for checks.
  const Collection& documents() const REQUIRES_SHARED(Lock) { return *col; }
  const HashTable& idTable() const REQUIRES_SHARED(Lock) { return *lookup; }

 private:
  // The lock belongs to the database layer, which alone decides when to take
  // it; this layer never locks anything.
  friend class ::docstore::db::Col;
  friend class ::docstore::db::ColTestPeer;
  friend class ::docstore::db::QueryEvaluator;

  // Guards the files behind col and lookup, and updating (see the top of
  // this file).
  common::SharedMutex Lock;

  // The record at `position`, which the ID table points to: one that cannot
  // be read there is damage (or a file that is not mapped), not a document
  // that is gone.
  common::Result<std::string_view> recordAt(std::int64_t position) const REQUIRES_SHARED(Lock);

  Partition() = default;  // made only by OpenPartition, so both files are always there
  friend common::Result<std::unique_ptr<Partition>> OpenPartition(std::string docPath,
                                                                  std::string idPath);

  // Set once by OpenPartition; the files they point to are guarded.
  std::unique_ptr<Collection> col PT_GUARDED_BY(Lock);  // the partition's document file
  std::unique_ptr<HashTable> lookup
      PT_GUARDED_BY(Lock);  // key = document ID, value = position in col
  // IDs under an update lock. Every insert, update and delete takes one for
  // a moment, and only a few are ever held at once: a short list that keeps
  // its storage costs less than a hash set node per operation.
  std::vector<std::int64_t> updating GUARDED_BY(Lock);
};

// Opens (creating when missing) the document file `docPath` and the ID table
// `idPath` of one partition, with no update locks. Failures: the open errors.
common::Result<std::unique_ptr<Partition>> OpenPartition(std::string docPath, std::string idPath);

}  // namespace docstore::data
