#include "docstore/mmap/mmap.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace docstore::mmap {
namespace {

// Platform errors carry the name of the call that failed, then the system's
// own description of errno.
common::Error SystemError(const char* call, int error_number) {
  return common::Error{std::string(call) + ": " + std::strerror(error_number), error_number};
}

// Linux 5.14 and later; older headers may lack the name.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

}  // namespace

MMap::MMap(MMap&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MMap& MMap::operator=(MMap&& other) noexcept {
  if (this != &other) {
    (void)Unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MMap::~MMap() {
  (void)Unmap();
}

common::Status MMap::Unmap() {
  if (data_ == nullptr) return common::Ok();
  void* address = data_;
  std::size_t length = size_;
  // The region is forgotten before the call so that, whatever munmap answers,
  // nobody dereferences it again.
  data_ = nullptr;
  size_ = 0;
  if (::munmap(address, length) != 0) return common::Fail(SystemError("munmap", errno));
  return common::Ok();
}

common::Status MMap::Flush(bool wait) {
  if (data_ == nullptr) return common::Ok();
  if (::msync(data_, size_, wait ? MS_SYNC : MS_ASYNC) != 0) {
    return common::Fail(SystemError("msync", errno));
  }
  return common::Ok();
}

common::Result<bool> MMap::PrepareWrite(std::size_t offset, std::size_t length) const {
  if (data_ == nullptr || offset >= size_) return true;
  length = std::min(length, size_ - offset);
  // Whole pages only: madvise wants a page-aligned start.
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t start = offset / page * page;
  length += offset - start;
  if (::madvise(data_ + start, length, kPopulateWrite) == 0) return true;
  if (errno == EINVAL) return false;  // an older kernel that does not know the advice
  return common::Fail(SystemError("populate", errno));
}

common::Result<MMap> Map(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return common::Fail(SystemError("fstat", errno));
  if (status.st_size < 0 ||
      static_cast<std::uintmax_t>(status.st_size) > std::numeric_limits<std::size_t>::max()) {
    return common::Fail("memory map file length overflow");
  }
  const auto length = static_cast<std::size_t>(status.st_size);
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return common::Fail(SystemError("mmap", errno));
  return MMap(static_cast<std::uint8_t*>(address), length);
}

}  // namespace docstore::mmap
