// Safe removal of the store directory (-db). A mistyped -db could name a
// directory of the user's own files; only a directory that is missing, empty
// or recognisably a store is ever removed.
#pragma once

#include <string>

#include "common/error.h"

namespace quorvel {

// True when `path` holds the store's partition-count file and nothing but
// that file and directories.
bool looksLikeStoreDirectory(const std::string& path);

// Removes `path` with everything in it when it is a store directory or
// empty; does nothing when it does not exist. Any other directory or file is
// left untouched and named in the error.
common::Status removeStoreDirectory(const std::string& path);

}  // namespace quorvel
