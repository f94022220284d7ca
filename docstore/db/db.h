// DB: a directory of named collections (col.h) of JSON documents.
//
// Layout of the database directory (n = the partition count):
//   number_of_partitions   n in decimal (surrounding CR, LF and spaces ignored),
//                          from 1 to kMaxPartitions; written once, when the
//                          directory is first opened
//   LOCK                   the writer's lock file (dir_lock.h)
//   <collection>/          one directory per collection (layout in col.h)
// Every directory directly inside the database directory is a collection and
// every directory inside a collection directory is an index; other plain
// files are ignored. Directories are created with mode 0700, the count file
// with mode 0600.
//
// Typical use:
//   auto db = docstore::db::OpenDB("/tmp/store");     // Result<unique_ptr<DB>>
//   db.value()->Create("devices");
//   auto devices = db.value()->Use("devices");        // shared_ptr<Col>
//   devices->Index({"serial_number"});
//   auto id = devices->Insert(document);
//   docstore::db::ResultSet ids;                      // query.h
//   docstore::db::EvalQuery(query, *devices, ids);
//   db.value()->Close();
//
// While open, a background thread synchronises every file every 2 seconds
// (failures are logged); Close stops it.
//
// Thread safety: every method may be called from any thread. The schema lock
// (see docs/ARCHITECTURE.md for the full lock order) is held exclusively by
// Create, Rename, Truncate, Drop, Dump, Sync (so by every auto-sync tick),
// Close and Scrub, and by Col::Index and Col::Unindex; shared by Use, AllCols
// and every document operation and query. No method takes it twice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/random.h"
#include "common/thread_annotations.h"
#include "docstore/db/col.h"
#include "docstore/db/dir_lock.h"

namespace docstore::db {

// Name of the partition-count file in the database directory.
inline constexpr char kPartitionCountFile[] = "number_of_partitions";
// Period of the background synchronisation.
inline constexpr std::chrono::seconds kAutoSyncPeriod{2};
// The largest partition count a directory may declare. Every collection keeps
// two files per partition and every index one more, all opened at start, so a
// count edited to thousands would make every open take minutes; a new
// directory takes the processor count, capped here.
inline constexpr std::int64_t kMaxPartitions = 128;

class DB;

// Document IDs are drawn from this generator of the store's own, so that the
// number of documents inserted never shifts the draws of the process's shared
// pseudo-random source (a seeded run must make the same choices).
common::random::Generator& DocumentIdSource();

// Takes the directory's lock (dir_lock.h), then opens the database directory
// `path`, creating it (and its parents) when missing, and opens every
// collection in it. A new directory gets a partition count equal to the number
// of processors (at most kMaxPartitions). Reseeds `DocumentIdSource`. The lock is held until Close.
// Failures: the lock's "Database directory <path> is in use by process <pid>
// ..."; "Database config file number_of_partitions is actually a directory, is
// database path correct?"; "Please manually repair database partition number
// config file <path>" (the count file was missing while collections exist; a
// new count file is left behind); a count that is not a decimal integer or is
// outside 1..kMaxPartitions (naming the file); a collection whose partition
// files do not match the count (col.h); directory and file errors.
common::Result<std::unique_ptr<DB>> OpenDB(std::string path);
// The same with a lock the caller already took on `path` (for a caller that
// must clear the directory under the lock before opening it).
common::Result<std::unique_ptr<DB>> OpenDB(std::string path, DirLock lock);
// Opens an existing database directory for reading only, without its lock, so
// that a live store can be inspected while its writer runs. Nothing is created
// and no background synchronisation runs; the files may change under the
// reader, which then sees a mix of old and new. The caller must not write.
// Failures as for OpenDB, and "Database directory <path> does not exist".
common::Result<std::unique_ptr<DB>> OpenDBReadOnly(std::string path);

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the database if Close was not called (errors are dropped).
  ~DB();

  const std::string& path() const { return path_; }
  // The partition count of every collection.
  std::int64_t numParts() const { return numParts_; }

  // Creates an empty collection: its directory, n document files and n ID
  // tables (32 MiB each). Failures: "Collection <name> already exists";
  // "Collection name \"<name>\" is not valid" (empty, ".", "..", or holding "/");
  // directory or file errors (the collection is not registered then).
  common::Status Create(const std::string& name);

  // The collection, or nullptr when there is none of that name.
  std::shared_ptr<Col> Use(const std::string& name);

  // The collections' names, in no particular order.
  std::vector<std::string> AllCols();

  // Gives a collection a new name (its directory is renamed). Failures:
  // "Collection <old> does not exist"; "Old and new names are the same";
  // "Collection <new> already exists"; an invalid new name; a close, rename
  // or open error. When the directory could not be renamed, the collection
  // is opened again under its old name. When it was renamed but cannot be
  // opened, it is registered under neither name and its directory stays.
  common::Status Rename(const std::string& oldName, const std::string& newName);

  // Removes every document and index entry; the indexes stay. Failures:
  // "Collection <name> does not exist"; a sync or clear error.
  common::Status Truncate(const std::string& name);

  // Closes the collection and removes its directory. Failures:
  // "Collection <name> does not exist"; a close or removal error.
  common::Status Drop(const std::string& name);

  // Rewrites a collection compactly: every document keeps its ID and content,
  // deleted and moved-away records are gone, indexes are rebuilt. Of a
  // damaged collection it keeps every document that can still be read; text
  // that is not a JSON object, and a document under a negative ID (only
  // damage gives one), are left out with a notice. The copy is
  // made in a temporary directory "scrub-<name>-<nanoseconds>" that then
  // replaces the collection's directory. Failures: "Collection <name> does
  // not exist"; any error while copying (the temporary directory is removed
  // and the collection stays as it was); an error after the old directory was
  // closed (the collection is then registered under no name and the
  // directories stay as the failure left them, so no data is deleted).
  common::Status Scrub(const std::string& name);

  // Copies the whole database directory into `destination` (created when
  // missing) as a consistent snapshot: the schema lock is held exclusively
  // for the whole copy. Failures: "Destination file <path> already exists";
  // a destination inside the database directory; file errors. What was
  // copied before a failure stays.
  common::Status Dump(const std::string& destination);

  // Makes every file's contents part of the file on disk. Failure: one error
  // whose text lists the collections' failures in brackets.
  common::Status Sync();

  // Stops the background synchronisation, closes every collection and
  // releases the directory's lock.
  // Failures are gathered as for Sync. A second Close does nothing and
  // succeeds. Afterwards the database answers "Database <path> is closed"
  // to schema operations, and Sync does nothing.
  common::Status Close();

 private:
  friend common::Result<std::unique_ptr<DB>> OpenDB(std::string path, DirLock lock);
  friend common::Result<std::unique_ptr<DB>> OpenDBReadOnly(std::string path);
  friend class Col;

  DB(std::string path, DirLock lock, bool readOnly);

  common::Status load();
  // Reads and checks the partition count file, writing it first when it is
  // missing and the database may be written. Answers the count and whether
  // it was just written. REQUIRES: schemaLock_ held exclusively.
  common::Result<std::pair<std::int64_t, bool>> loadPartitionCount() REQUIRES(schemaLock_);
  // Synchronises the files of every collection.
  common::Status sync() REQUIRES(schemaLock_);
  // "Database <path> is closed" after Close.
  common::Status checkOpen() const REQUIRES_SHARED(schemaLock_);
  // The registered collection, or "Collection <name> does not exist".
  common::Result<std::shared_ptr<Col>> registered(const std::string& name) const
      REQUIRES_SHARED(schemaLock_);
  // Opens `name` again after a failed Rename or Drop left its directory in
  // place, registering it on success and unregistering it otherwise.
  void reopenAfterFailure(const std::string& name) REQUIRES(schemaLock_);
  // The body of Scrub.
  common::Status scrub(const std::string& name) REQUIRES(schemaLock_);

  void startAutoSync() EXCLUDES(autoSyncMu_);
  void stopAutoSync() EXCLUDES(autoSyncMu_, schemaLock_);
  void autoSyncLoop() EXCLUDES(autoSyncMu_, schemaLock_);

  // Constant after construction (numParts_: after load).
  const std::string path_;
  const bool readOnly_;
  std::int64_t numParts_ = 0;
  // Held from open to Close; empty for a read-only database.
  DirLock lock_;

  // The schema lock: held exclusively to change the set of collections or
  // their indexes and to sync or close files, shared by everything else.
  mutable common::SharedMutex schemaLock_;
  std::map<std::string, std::shared_ptr<Col>> cols_ GUARDED_BY(schemaLock_);
  bool closed_ GUARDED_BY(schemaLock_) = false;

  // The background synchronisation. Never held together with schemaLock_
  // by the same thread: Close stops the thread before taking the schema lock.
  common::Mutex autoSyncMu_;
  std::condition_variable_any autoSyncWake_;
  bool autoSyncStop_ GUARDED_BY(autoSyncMu_) = false;
  std::thread autoSync_ GUARDED_BY(autoSyncMu_);  // joined outside the lock
};

}  // namespace docstore::db
