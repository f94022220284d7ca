#include "docstore/db/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "docstore/db/files.h"

namespace docstore::db {
namespace {

// The process ID the holder wrote into the lock file, or "unknown" when the
// file cannot be read or is still empty (the holder may be writing it).
std::string HolderOf(int fd) {
  char text[32];
  const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
  if (length <= 0) return "unknown";
  std::string_view holder(text, static_cast<std::size_t>(length));
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
    holder.remove_suffix(1);
  return holder.empty() ? "unknown" : std::string(holder);
}

}  // namespace

common::Result<DirLock> DirLock::Acquire(const std::string& dir) {
  if (auto made = files::MakeDirs(dir); !made) return std::unexpected(made.error());
  const std::string path = files::Join(dir, kLockFile);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, files::kFileMode);
  if (fd < 0) return std::unexpected(files::PlatformError("open", path, errno));
  DirLock lock(dir, fd);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(files::PlatformError("flock", path, errno));
    return common::Fail("Database directory " + dir + " is in use by process " + HolderOf(fd) +
                        " (lock file " + path + ")");
  }
  // Only the holder writes the file, so a refused process reads a whole ID.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    return std::unexpected(files::PlatformError("write", path, errno));
  }
  return lock;
}

DirLock::DirLock(DirLock&& other) noexcept
    : dir_(std::move(other.dir_)), fd_(std::exchange(other.fd_, -1)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    Release();
    dir_ = std::move(other.dir_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirLock::~DirLock() {
  Release();
}

void DirLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor of the open file drops the flock
  fd_ = -1;
}

}  // namespace docstore::db
