// Helpers shared by the document-store tests: a private temporary directory,
// a file-size limit that makes file growth fail, page-residency counts, and
// keys chosen by their head bucket.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "docstore/data/data_file.h"
#include "docstore/data/hash_table.h"
#include "tests/temp_dir.h"

namespace docstore::testing {

using TempDir = ::testsupport::TempDir;

// While alive, no file of this process may grow beyond `bytes`: growing one
// fails with EFBIG (SIGXFSZ is ignored meanwhile). Stands in for a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// A memory file system of `bytes` mounted on a fresh directory while the
// object lives: a disk that really fills up. Mounting needs root (or a
// user namespace); where it is refused, Refusal() says why and tests skip.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::uint64_t bytes) {
    if (::mount("quorvel_test", dir_.path().c_str(), "tmpfs", 0, Options(bytes).c_str()) != 0) {
      refusal_ = std::string("mounting a tmpfs was refused: ") + std::strerror(errno);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (refusal_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  // Empty when mounted.
  const std::string& Refusal() const { return refusal_; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  // Gives the file system a new size; true when it took.
  bool Resize(std::uint64_t bytes) {
    return ::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT, Options(bytes).c_str()) == 0;
  }

 private:
  static std::string Options(std::uint64_t bytes) {
    return "size=" + std::to_string(bytes) + ",mode=0700";
  }

  TempDir dir_;
  std::string refusal_;
};

// Number of pages of the file's mapping that are in memory: pages that were
// read or written through the mapping since the file was last emptied.
inline std::size_t ResidentPages(const data::DataFile& file) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t pages = (file.Buf.size() + page - 1) / page;
  std::vector<unsigned char> residency(pages);
  if (::mincore(file.Buf.data(), file.Buf.size(), residency.data()) != 0) std::abort();
  std::size_t resident = 0;
  for (unsigned char flag : residency)
    resident += flag & 1;
  return resident;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::int64_t FileLength(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return -1;
  return status.st_size;
}

// The first `count` non-negative keys, from `from` on, whose head bucket is
// `bucket`.
inline std::vector<std::int64_t> KeysInBucket(std::int64_t bucket, std::size_t count,
                                              std::int64_t from = 0) {
  std::vector<std::int64_t> keys;
  for (std::int64_t key = from; keys.size() < count; ++key) {
    if (data::KeyBucket(key) == bucket) keys.push_back(key);
  }
  return keys;
}

}  // namespace docstore::testing
