// The memory-map layer: the only place where the document store touches the
// platform's file-mapping facility. On this platform a mapping is a POSIX
// read-write MAP_SHARED view of a whole open file, so every write through the
// region is a write to the file (its page cache) at once.
//
// A region needs nothing beyond its own address and length to be released, so
// there is no process-wide registry of mapping handles here.
//
// Thread safety: an MMap is a plain value owned by one DataFile; whoever owns
// it serialises access. Map() itself is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace docstore::mmap {

// A mapped byte region: its start address and its length. Writing a byte of
// the region writes that byte of the file. Move-only; a region still mapped
// when it is destroyed is released then (errors ignored), so an error path can
// never leak a mapping.
class MMap {
 public:
  MMap() = default;
  MMap(MMap&& other) noexcept;
  MMap& operator=(MMap&& other) noexcept;
  MMap(const MMap&) = delete;
  MMap& operator=(const MMap&) = delete;
  ~MMap();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

  // Releases the region with munmap. The region is empty afterwards whether or
  // not the release succeeded. Failure: "munmap: <reason>". Releasing an empty
  // region does nothing.
  common::Status Unmap();

  // Asks the kernel to write the region's changed pages to the file with
  // msync. `wait` selects MS_SYNC (return once the data is on disk) over
  // MS_ASYNC. Failure: "msync: <reason>".
  common::Status Flush(bool wait);

  // Asks the kernel to make the pages of [offset, offset + length) present
  // and writable in one call, as the first write to each would one page at a
  // time. Nothing is written; a range outside the region is left alone.
  // Answers true when done, false when the kernel does not know the advice
  // (the pages then fault in on first use). Failure: "populate: <reason>"
  // with errno's number, when a page could not be backed (EFAULT: the file
  // system has no room for it, where a write would raise SIGBUS) or memory
  // ran out.
  common::Result<bool> PrepareWrite(std::size_t offset, std::size_t length) const;

 private:
  friend common::Result<MMap> Map(int fd);
  MMap(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Maps the whole of the open file `fd` for reading and writing (shared). The
// region's length is the file's length at the time of the call.
// Failures: "fstat: <reason>"; "memory map file length overflow" for a length
// that is negative or does not fit the address space; "mmap: <reason>" (an
// empty file cannot be mapped).
common::Result<MMap> Map(int fd);

}  // namespace docstore::mmap
