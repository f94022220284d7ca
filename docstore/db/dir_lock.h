// DirLock: the exclusive hold of one process on a database directory.
//
// Two processes writing one directory would each keep their own idea of where
// every file ends and overwrite each other's records, so a process that writes
// a database first takes this lock: an advisory flock(2) on the file LOCK
// inside the directory. The kernel drops it when the holder's descriptor is
// closed, so also when the process dies (kill -9 included); a stale LOCK file
// left behind by a dead process locks nothing. The holder's process ID is
// written into the file so that a refused process can name it.
//
// Thread safety: a DirLock is a plain owner of one descriptor; move it, do not
// share it. flock locks belong to the open file, so a second Acquire of the
// same directory fails even inside the process that holds the first.
#pragma once

#include <string>

#include "common/error.h"

namespace docstore::db {

// Name of the lock file inside a locked directory.
inline constexpr char kLockFile[] = "LOCK";

class DirLock {
 public:
  // Creates `dir` (and its parents) when missing, then takes the lock without
  // waiting. Failure when another open file holds it: "Database directory
  // <dir> is in use by process <pid> (lock file <dir>/LOCK)"; directory and
  // file errors otherwise. Nothing but the lock file is touched.
  static common::Result<DirLock> Acquire(const std::string& dir);

  DirLock() = default;
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  // Releases the lock (the lock file stays).
  ~DirLock();

  bool held() const { return fd_ >= 0; }
  const std::string& dir() const { return dir_; }

  // Releases the lock now; a second call does nothing.
  void Release();

 private:
  DirLock(std::string dir, int fd) : dir_(std::move(dir)), fd_(fd) {}

  std::string dir_;
  int fd_ = -1;
};

}  // namespace docstore::db
