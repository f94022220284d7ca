/*
 * Guards the store directory before it is cleared or deleted: checkRemovable lets through a
 * missing path, an empty directory, or one that looksLikeStoreDirectory recognises, and refuses
 * anything else. takeStoreDirectory runs that check, takes the directory lock, empties everything
 * but the lock file and hands the lock back; removeStoreDirectory runs the same check and deletes
 * the whole tree.
 */
#include "server/store/store_directory.h"

#include <filesystem>
#include <system_error>

#include "docstore/db/db.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Refuses what must not be cleared: a file, or a directory of other things.
common::Status checkRemovable(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // Tested before error, so a path that does not exist passes whatever error holds.
  if (status.type() == fs::file_type::not_found) return common::Ok();
  if (error)
    return common::Fail("Cannot inspect the store directory " + path + ": " + error.message());
  // symlink_status does not follow links, so a symbolic link to a directory is refused as well.
  if (status.type() != fs::file_type::directory) {
    return common::Fail("Refusing to remove " + path +
                        ": it is not a directory. Choose another store directory with -db.");
  }
  const bool empty = fs::is_empty(path, error);
  if (!empty && !looksLikeStoreDirectory(path)) {
    return common::Fail("Refusing to remove " + path +
                        ": it is not empty and does not look like a simulator store. "
                        "Choose another store directory with -db.");
  }
  return common::Ok();
}

}  // namespace

// Accepts only a directory holding a regular partition-count file, with at most the lock file and
// real subdirectories beside it; for example, the count file, the lock file and two subdirectories
// pass, but one extra plain file or a symlinked subdirectory fails.
bool looksLikeStoreDirectory(const std::string& path) {
  std::error_code error;
  bool has_count_file = false;
  for (const auto& entry : fs::directory_iterator(path, error)) {
    const std::string name = entry.path().filename().string();
    if (name == docstore::db::kPartitionCountFile && entry.is_regular_file(error)) {
      has_count_file = true;
    } else if (name == docstore::db::kLockFile && entry.is_regular_file(error)) {
      continue;
    } else if (!entry.is_directory(error) || entry.is_symlink(error)) {
      return false;
    }
  }
  return !error && has_count_file;
}

common::Result<docstore::db::DirLock> takeStoreDirectory(const std::string& path) {
  if (auto removable = checkRemovable(path); !removable) return common::Fail(removable.error());
  auto lock = docstore::db::DirLock::Acquire(path);
  if (!lock) return common::Fail(lock.error());
  // Everything but the lock file goes: removing that file would let another
  // process lock a new file of the same name while this one holds the old.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path, error)) {
    if (entry.path().filename() == docstore::db::kLockFile) continue;
    fs::remove_all(entry.path(), error);
    // The first failure stops the clearing; entries already removed stay removed.
    if (error) break;
  }
  if (error)
    return common::Fail("Cannot clear the store directory " + path + ": " + error.message());
  return lock;
}

common::Status removeStoreDirectory(const std::string& path) {
  if (auto removable = checkRemovable(path); !removable) return removable;
  std::error_code error;
  fs::remove_all(path, error);
  if (error)
    return common::Fail("Cannot remove the store directory " + path + ": " + error.message());
  return common::Ok();
}

}  // namespace quorvel
