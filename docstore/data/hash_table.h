// HashTable: a persistent multimap from 64-bit integer keys to 64-bit integer
// values, kept in a DataFile. A fixed number of head buckets is chosen by a
// hash of the key (KeyBucket); a head bucket that fills up gets overflow
// buckets chained behind it, appended at the end of the file. The same key may
// hold many values, and the same pair may be stored more than once. Bucket
// and entry layout: docs/STORE_FORMAT.md ("Hash-table file").
//
// The store uses it as each partition's ID table (key = document ID, value =
// the document's position in the partition's document file) and as each
// partition's share of an index (key = hash of a value's text, value =
// document ID).
//
// Thread safety: the table does not lock itself. When it is an index table,
// callers hold `Lock` exclusively around Put and Remove and shared around Get
// and GetPartition. An ID table is used only under its partition's lock, and
// its own `Lock` is never taken. Reopen, Clear, EnsureSize, Sync and Close
// need exclusive access (DataFile).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "docstore/data/data_file.h"

namespace docstore::db {
class Col;
class ColTestPeer;
class QueryEvaluator;
}  // namespace docstore::db

namespace docstore::data {

inline constexpr std::int64_t HeadBuckets = 65536;  // 16 hash bits, one head bucket each
inline constexpr std::int64_t BucketHeaderLen = 10;
inline constexpr std::int64_t EntryLen = 21;
inline constexpr std::int64_t EntriesPerBucket = 16;
inline constexpr std::int64_t BucketLen = BucketHeaderLen + EntriesPerBucket * EntryLen;  // 346
inline constexpr std::int64_t HashFileGrowth = 32 * 1024 * 1024;
static_assert(BucketLen == 346);

// The head bucket (0 to 65535) of a key. Defined for every key, including
// the most negative one.
std::int64_t KeyBucket(std::int64_t key);

// In-use entries as parallel lists: keys[i] goes with values[i].
struct HashEntries {
  std::vector<std::int64_t> keys;
  std::vector<std::int64_t> values;
};

class HashTable : public DataFile {
 public:
  explicit HashTable(std::string path) : DataFile(std::move(path), HashFileGrowth) {}

  // Buckets in use (head and overflow); `Used` is always this times BucketLen.
  std::int64_t NumBuckets() const { return numBuckets; }

  // Opens the file (DataFile::Reopen) and counts its buckets again. A file
  // that is new is known to hold only empty head buckets and is not walked.
  // Failures: opening errors, or a growth error when the counted buckets do
  // not fit the file.
  common::Status Reopen() override;

  // Empties the file: 65,536 empty head buckets, no overflow buckets.
  // Failures: clearing errors (DataFile::Clear).
  common::Status Clear() override;

  // Adds (key, value) in the first entry of the key's chain that is not in
  // use, appending an overflow bucket when the chain is full. Failure: the
  // file could not grow, or the table is not open; nothing is written then.
  common::Status Put(std::int64_t key, std::int64_t value);

  // The values stored under `key`, in chain order; at most `limit` of them,
  // all when `limit` <= 0. Any limit is accepted: memory grows with the
  // values found, not with the limit. Answers nothing when the table is not
  // open.
  std::vector<std::int64_t> Get(std::int64_t key, std::int64_t limit) const;
  // The same, appended to `out` (which keeps its allocation between calls).
  void Get(std::int64_t key, std::int64_t limit, std::vector<std::int64_t>& out) const;
  // The first value stored under `key` in chain order (Get with limit 1),
  // or nothing.
  std::optional<std::int64_t> First(std::int64_t key) const;
  // Asks the processor to start loading the head bucket of `key`, so that a
  // Get or First of it soon after finds it in the cache; reads nothing.
  void Prefetch(std::int64_t key) const;

  // Frees the first in-use entry holding exactly (key, value); does nothing
  // when there is none.
  void Remove(std::int64_t key, std::int64_t value);

  // Every in-use entry of the chains whose head buckets lie in part `partNum`
  // (0-based) of `partSize` contiguous, nearly equal ranges of head buckets.
  // The parts for partNum = 0 .. partSize-1 together hold every entry exactly
  // once. A partSize below 1, or a partNum outside 0 .. partSize-1, answers
  // nothing.
  HashEntries GetPartition(std::int64_t partNum, std::int64_t partSize) const;

 private:
  // The lock belongs to the database layer, which alone decides when to take
  // it; this layer never locks anything.
  friend class ::docstore::db::Col;
  friend class ::docstore::db::ColTestPeer;
  friend class ::docstore::db::QueryEvaluator;

  // Reader-writer lock for index tables (see the top of this file). The
  // table's members carry no GUARDED_BY: a partition's ID table is covered by
  // its partition's lock instead, so which lock guards them depends on the
  // table's use.
  common::SharedMutex Lock;

  // True when the mapping holds every counted bucket; every walk checks it.
  bool usable() const;
  std::uint8_t* bucketAt(std::int64_t bucket) const;
  // A bucket's bytes for reading (DataFile::ReadableBytes): a bucket that
  // lies in part or whole where the file system has given the file no room
  // is read into `copy` instead of through the mapping, whose read fault a
  // full memory file system answers with SIGBUS. nullptr when it cannot be
  // read; walks take that as the end of the chain.
  using BucketCopy = std::array<std::uint8_t, BucketLen>;
  const std::uint8_t* readableBucket(std::int64_t bucket, BucketCopy& copy) const;

  common::Status calculateNumBuckets();
  std::int64_t nextBucket(std::int64_t bucket) const;
  std::int64_t lastBucket(std::int64_t bucket) const;
  common::Status growBucket(std::int64_t bucket);
  void collectEntries(std::int64_t head, HashEntries& out) const;
  // Calls fn(head) for each head bucket in [from, to) that is not known to
  // be all zero: a head bucket lying wholly in a hole of the file is empty
  // and ends its chain, so walks over every head skip it without touching
  // its pages (a table with few entries is mostly holes).
  template <class Fn>
  void forEachHeadWithData(std::int64_t from, std::int64_t to, Fn&& fn) const;
  // Calls fn(value) for the in-use entries of `key` in chain order until fn
  // answers false.
  template <class Fn>
  void visit(std::int64_t key, Fn&& fn) const;
  void rememberOpenBucket(std::int64_t head, std::int64_t bucket);

  std::int64_t numBuckets = 0;
  // Head bucket -> the earliest bucket of its chain that may hold a free
  // entry (every entry before it is in use). Only chains whose first free
  // entry lies past the head bucket are listed. Changed by Put and Remove,
  // so it is protected by Lock held exclusively, like the entries.
  std::unordered_map<std::int64_t, std::int64_t> firstOpenBucket;
  // Set by any walk that meets a broken link (also under a shared lock);
  // the next Put then forgets firstOpenBucket and walks from the heads.
  mutable std::atomic<bool> chainHintsStale{false};
  // True while no entry was ever put since the file was found all zero on
  // opening, or cleared: the table is then known to be empty. Changed by Put
  // under Lock held exclusively, like the entries.
  bool neverWritten = false;
};

// Makes a HashTable for `path`, opens it with growth HashFileGrowth and counts
// its buckets.
common::Result<std::unique_ptr<HashTable>> OpenHashTable(std::string path);

}  // namespace docstore::data
