// The store directory (-db) on disk: taking it for this process and removing
// it safely. A mistyped -db could name a directory of the user's own files;
// only a directory that is missing, empty or recognisably a store is ever
// cleared or removed. A directory another process holds is never touched.
#pragma once

#include <string>

#include "common/error.h"
#include "docstore/db/dir_lock.h"

namespace quorvel {

// True when `path` holds the store's partition-count file and nothing but
// that file, the store's lock file and directories.
bool looksLikeStoreDirectory(const std::string& path);

// Takes `path` for this process's new store: refuses a file, or a directory
// that is neither empty nor a store, touching nothing; takes the directory's
// lock (creating the directory when missing), refusing it when another process
// holds it ("Database directory <path> is in use by process <pid> ..."); then
// removes what an earlier run left in it. The lock is the caller's to keep
// for as long as the store is open.
common::Result<docstore::db::DirLock> takeStoreDirectory(const std::string& path);

// Removes `path` with everything in it when it is a store directory or
// empty; does nothing when it does not exist. Any other directory or file is
// left untouched and named in the error. The caller must hold the
// directory's lock (or know that nobody uses it).
common::Status removeStoreDirectory(const std::string& path);

}  // namespace quorvel
