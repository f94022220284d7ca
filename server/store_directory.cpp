/*
 * Decides whether a -db directory may be wiped, and then wipes it. removeStoreDirectory looks at
 * the path without following a final symbolic link and treats a missing path as already done. It
 * clears a directory only when the directory is empty or when looksLikeStoreDirectory recognises
 * it by its partition-count file and nothing but subdirectories beside it. Every refusal or
 * failure comes back as a Status whose message names the path.
 */
#include "server/store_directory.h"

#include <filesystem>
#include <system_error>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPartitionCountFile = "number_of_partitions";

}  // namespace

bool looksLikeStoreDirectory(const std::string& path) {
  std::error_code error;
  bool has_count_file = false;
  // The error_code overload of directory_iterator yields no entries when it fails and leaves error
  // set, so an unreadable directory reaches the final check and is not taken for a store.
  for (const auto& entry : fs::directory_iterator(path, error)) {
    const std::string name = entry.path().filename().string();
    if (name == kPartitionCountFile && entry.is_regular_file(error)) {
      has_count_file = true;
    } else if (!entry.is_directory(error) || entry.is_symlink(error)) {
      return false;
    }
  }
  return !error && has_count_file;
}

common::Status removeStoreDirectory(const std::string& path) {
  std::error_code error;
  // symlink_status reports a symbolic link as a link, not as the directory it points to, so a link
  // named by -db is refused below instead of having its target cleared.
  const fs::file_status status = fs::symlink_status(path, error);
  // Not-found is tested before error, so a missing path counts as success whatever error holds.
  if (status.type() == fs::file_type::not_found) return common::Ok();
  if (error) return common::Fail("Cannot inspect the store directory " + path + ": " + error.message());
  if (status.type() != fs::file_type::directory) {
    return common::Fail("Refusing to remove " + path +
                        ": it is not a directory. Choose another store directory with -db.");
  }
  // The error_code overload of is_empty returns false when it fails, so an unreadable directory
  // must still pass the store check before anything is removed.
  const bool empty = fs::is_empty(path, error);
  if (!empty && !looksLikeStoreDirectory(path)) {
    return common::Fail("Refusing to remove " + path +
                        ": it is not empty and does not look like a simulator store. "
                        "Choose another store directory with -db.");
  }
  fs::remove_all(path, error);
  if (error) return common::Fail("Cannot remove the store directory " + path + ": " + error.message());
  return common::Ok();
}

}  // namespace quorvel
