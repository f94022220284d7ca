// The file-system steps of the database layer: directories made with the
// store's modes, sorted listings, removal, renaming, small files and sparse
// copies. Every failure is answered as "<operation> <path>: <reason>".
//
// Thread safety: free functions; safe from any thread (the callers decide
// who may touch which directory).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace docstore::db::files {

// Mode of every directory the store creates, and of its partition-count file.
inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// a/b, without doubling a separator that `dir` already ends with.
std::string Join(const std::string& dir, const std::string& name);

// "<operation> <path>: <strerror(err)>", with `err` as the code
// (common::FileError).
common::Error PlatformError(const char* operation, const std::string& path, int err);

// Creates `path` and its missing parents with kDirMode; an existing
// directory is fine.
common::Status MakeDirs(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // a real directory, not a link to one
};
// The entries of a directory (without . and ..), in ascending name order.
common::Result<std::vector<DirEntry>> List(const std::string& path);

enum class Kind { kMissing, kDirectory, kOther };
// What is at `path` (links are not followed).
Kind KindOf(const std::string& path);

// Removes `path` with everything in it; a missing path is fine.
common::Status RemoveAll(const std::string& path);

common::Status Rename(const std::string& from, const std::string& to);

// Creates (or truncates) `path` with kFileMode and writes `content`; reads
// a whole file back (both through common/file_io.h, whose errors have this
// layer's form and carry errno as their code).
common::Status WriteFile(const std::string& path, const std::string& content);
common::Result<std::string> ReadFile(const std::string& path);

// Copies the file `from` to the new file `to` (which must not exist) and
// answers the number of bytes copied. Runs of zero bytes are skipped, not
// written, so the copy of a sparse file stays sparse; its length is exact.
common::Result<std::int64_t> CopyNewFile(const std::string& from, const std::string& to);

// True when `path` is `dir` itself or lies inside it (after making both
// absolute and resolving the links of the parts that exist).
bool IsWithin(const std::string& path, const std::string& dir);

}  // namespace docstore::db::files
