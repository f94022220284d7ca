#include "docstore/data/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <utility>

#include "docstore/log/log.h"

namespace docstore::data {
namespace {

constexpr std::size_t kLooksEmptyProbe = 1024;
// The unit prepareWrite makes present at once. Larger chunks save more page
// faults on a file being filled, but make a sparsely written file (a hash
// table with few entries) resident in bigger pieces.
constexpr std::int64_t kPrepareChunk = 64 * 1024;
// The unit in which DataFile remembers which parts of a file have room: the
// smallest page, so that a file system's data extents are never rounded up.
constexpr std::int64_t kBackedUnit = 4096;

// Platform errors name the operation and the file, then errno's text.
common::Error FileError(const char* operation, const std::string& path, int error_number) {
  return common::Error{std::string(operation) + " " + path + ": " + std::strerror(error_number),
                       error_number};
}

}  // namespace

common::Error DataFile::populateError(const common::Error& error) const {
  // EFAULT is the kernel's word for "a write here would raise SIGBUS": for a
  // shared mapping of a file inside its length, the file system could not
  // back the page, which a full file system (or quota) is by far the likeliest
  // reason for; the kernel does not say which.
  if (error.code == EFAULT) return FileError("reserve", Path, ENOSPC);
  return common::Error{Path + ": " + error.message, error.code};
}

DataFile::DataFile(std::string path, std::int64_t growth) : Path(std::move(path)), Growth(growth) {}

DataFile::~DataFile() {
  (void)Buf.Unmap();
  if (Fh >= 0) ::close(Fh);
}

bool LooksEmpty(std::span<const std::uint8_t> region) {
  const std::size_t examined = region.size() > kLooksEmptyProbe ? kLooksEmptyProbe
                               : region.empty()                 ? 0
                                                                : region.size() - 1;
  for (std::size_t i = 0; i < examined; ++i) {
    if (region[i] != 0) return false;
  }
  return true;
}

common::Result<std::unique_ptr<DataFile>> OpenDataFile(std::string path, std::int64_t growth) {
  auto file = std::make_unique<DataFile>(std::move(path), growth);
  if (auto status = file->Reopen(); !status) return common::Fail(status.error());
  return file;
}

common::Status DataFile::Reopen() {
  return reopen(false);
}

common::Status DataFile::reopen(bool knownZero) {
  if (Growth <= 0) return common::Fail(Path + ": data file growth must be positive");
  if (Fh >= 0 || IsMapped()) {
    if (auto status = Close(); !status) return status;
  }
  // The used length of a reopened file is derived afresh below; starting from
  // 0 makes the first growth of a short file exactly one step.
  Used = 0;
  openedAllZero_ = false;

  Fh = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (Fh < 0) return common::Fail(FileError("open", Path, errno));
  const off_t end = ::lseek(Fh, 0, SEEK_END);
  if (end < 0) return common::Fail(FileError("seek", Path, errno));
  Size = end;
  const bool allZero = knownZero || Size == 0;

  if (Size < Growth) {
    if (auto status = EnsureSize(Growth); !status) return status;
  }
  if (!IsMapped()) {
    if (auto status = remap(); !status) return status;
  }
  backedUnits_.assign(static_cast<std::size_t>((Size + kBackedUnit - 1) / kBackedUnit), false);
  // A file known to be all zero is not probed: its pages stay untouched.
  if (allZero) {
    Used = 0;
  } else {
    // One walk of the data extents serves both: what has room, and where
    // the used part ends.
    const Extents extents = dataExtents();
    for (const auto& [start, end] : extents)
      markBacked(start, end - start);
    deriveUsed(extents);
  }
  openedAllZero_ = allZero;
  return common::Ok();
}

DataFile::Extents DataFile::dataExtents() const {
  Extents extents;
  for (std::int64_t at = 0; at < Size;) {
    const auto [start, end] = dataAfter(at);
    if (start >= Size) break;
    extents.emplace_back(start, end);
    at = end;
  }
  return extents;
}

void DataFile::deriveUsed(const Extents& extents) {
  const std::uint8_t* bytes = Buf.data();
  const std::int64_t size = Size;
  if (size <= 0) {
    Used = 0;
    return;
  }
  // Where the file system tells data from holes, the used part ends at the
  // last non-zero byte of the data: found from the end of the last extent
  // backwards, without reading a hole. This also holds for a damaged file
  // whose used part has a long run of zeros in it, where bisection could
  // stop at that run and leave every record after it out of `Used`.
  const bool told = !(extents.size() == 1 && extents[0].first == 0 && extents[0].second == size);
  if (told) {
    for (auto extent = extents.rbegin(); extent != extents.rend(); ++extent) {
      for (std::int64_t last = extent->second - 1; last >= extent->first; --last) {
        if (bytes[last] != 0) {
          Used = last + 1;
          return;
        }
      }
    }
    Used = 0;
    return;
  }
  if (bytes[size - 1] != 0) {
    Used = size;
    return;
  }
  auto from = [&](std::int64_t offset) {
    return std::span<const std::uint8_t>(bytes + offset, static_cast<std::size_t>(size - offset));
  };
  // Bisect for the start of the zero tail; each probe looks at no more than
  // 1024 bytes, so opening costs a logarithmic number of small reads.
  std::int64_t low = 0;
  std::int64_t mid = size / 2;
  std::int64_t high = size;
  while (high - mid > 1) {
    if (LooksEmpty(from(mid))) {
      high = mid;
      mid = low + (mid - low) / 2;
    } else {
      low = mid;
      mid = mid + (high - mid) / 2;
    }
  }
  if (!LooksEmpty(from(mid))) {
    Used = high;
  } else if (mid > 0 && LooksEmpty(from(mid - 1))) {
    Used = mid - 1;
  } else {
    Used = mid;
  }
}

common::Status DataFile::remap() {
  auto mapped = mmap::Map(Fh);
  if (!mapped) return common::Fail(mapped.error());
  Buf = std::move(*mapped);
  Size = static_cast<std::int64_t>(Buf.size());
  preparedChunks_.assign(static_cast<std::size_t>((Size + kPrepareChunk - 1) / kPrepareChunk),
                         false);
  backedUnits_.resize(static_cast<std::size_t>((Size + kBackedUnit - 1) / kBackedUnit), false);
  return common::Ok();
}

void DataFile::markBacked(std::int64_t offset, std::int64_t length) {
  const std::int64_t end = std::min(offset + length, Size);
  for (std::int64_t unit = offset / kBackedUnit; unit * kBackedUnit < end; ++unit) {
    backedUnits_[static_cast<std::size_t>(unit)] = true;
  }
}

bool DataFile::Backed(std::int64_t offset, std::int64_t length) const {
  if (offset < 0 || length <= 0 || offset + length > Size) return false;
  for (std::int64_t unit = offset / kBackedUnit; unit * kBackedUnit < offset + length; ++unit) {
    if (!backedUnits_[static_cast<std::size_t>(unit)]) return false;
  }
  return true;
}

const std::uint8_t* DataFile::ReadableBytes(std::int64_t offset, std::int64_t length,
                                            std::uint8_t* copy) const {
  if (!IsMapped() || offset < 0 || length <= 0 || offset + length > Size) return nullptr;
  if (Backed(offset, length)) return Buf.data() + offset;
  auto* into = copy;
  for (std::int64_t done = 0; done < length;) {
    const ssize_t got = ::pread(Fh, into + done, static_cast<std::size_t>(length - done),
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    done += got;
  }
  return copy;
}

common::Status DataFile::prepareWrite(std::int64_t offset, std::int64_t length) {
  if (!IsMapped() || offset < 0 || length <= 0 || offset >= Size) return common::Ok();
  const std::int64_t last = std::min(offset + length, Size) - 1;
  for (std::int64_t chunk = offset / kPrepareChunk; chunk <= last / kPrepareChunk; ++chunk) {
    const auto index = static_cast<std::size_t>(chunk);
    if (preparedChunks_[index]) continue;
    const std::int64_t start = chunk * kPrepareChunk;
    const std::int64_t bytes = std::min(kPrepareChunk, Size - start);
    // The chunk's pages are backed now, so that running out of room is this
    // call's error: a write through the mapping into a page the file system
    // cannot back would end the process with SIGBUS. Populating the pages
    // for writing takes the room the same way that write would, and leaves
    // the file's extents as plain writes do; fallocate would leave unwritten
    // extents, over which every SEEK_DATA / SEEK_HOLE (the hole-skipping
    // walks of dataAfter) has to search the page cache page by page. Where
    // the kernel lacks the advice, posix_fallocate reserves the blocks
    // instead; where the file system lacks fallocate, the C library writes a
    // zero byte into each block that reads zero, which takes it just the
    // same. Neither changes the file's length: the chunk lies inside it.
    if (!prepareUnsupported_) {
      auto populated =
          Buf.PrepareWrite(static_cast<std::size_t>(start), static_cast<std::size_t>(bytes));
      if (!populated) return common::Fail(populateError(populated.error()));
      prepareUnsupported_ = !*populated;
    }
    if (prepareUnsupported_) {
      if (const int error =
              ::posix_fallocate(Fh, static_cast<off_t>(start), static_cast<off_t>(bytes));
          error != 0) {
        return common::Fail(FileError("reserve", Path, error));
      }
    }
    preparedChunks_[index] = true;
    markBacked(start, bytes);
  }
  return common::Ok();
}

std::pair<std::int64_t, std::int64_t> DataFile::dataAfter(std::int64_t offset) const {
  if (offset >= Size) return {Size, Size};
  if (Fh < 0) return {offset, Size};
  const off_t start = ::lseek(Fh, static_cast<off_t>(offset), SEEK_DATA);
  if (start < 0) {
    // ENXIO: no data from `offset` to the end of the file.
    if (errno == ENXIO) return {Size, Size};
    return {offset, Size};
  }
  if (start >= Size) return {Size, Size};
  const off_t end = ::lseek(Fh, start, SEEK_HOLE);
  if (end < 0 || end <= start) return {start, Size};
  return {start, std::min<std::int64_t>(end, Size)};
}

common::Status DataFile::ensureMapped() {
  if (IsMapped()) return common::Ok();
  if (Fh < 0) return common::Fail(Path + ": data file is closed");
  return remap();
}

common::Status DataFile::EnsureSize(std::int64_t more) {
  if (more > std::numeric_limits<std::int64_t>::max() - Used) {
    return common::Fail(Path + ": cannot make room for so many bytes");
  }
  if (Used + more <= Size) return ensureMapped();
  if (Fh < 0) return common::Fail(Path + ": data file is closed");
  while (Used + more > Size) {
    // The mapping is always released before the file's length changes.
    if (auto status = Buf.Unmap(); !status) return status;
    if (Size > std::numeric_limits<std::int64_t>::max() - Growth) {
      return common::Fail(Path + ": cannot make room for so many bytes");
    }
    const std::int64_t oldSize = Size;
    if (::ftruncate(Fh, static_cast<off_t>(Size + Growth)) != 0) {
      const common::Error failure = FileError("truncate", Path, errno);
      // The file kept its length (a full disk, the file-size limit): mapping
      // it again at once keeps every stored record readable, rather than
      // hiding them until the next write or sync maps it.
      (void)remap();
      return common::Fail(failure);
    }
    if (auto status = remap(); !status) return status;
    log::Infof("%s grown: %" PRId64 " -> %" PRId64 " bytes (%" PRId64 " bytes in-use)",
               Path.c_str(), oldSize, Size, Used);
  }
  return common::Ok();
}

// Writes through a MAP_SHARED mapping are in the file's page cache the moment
// they are made, so the file already holds them: any reader of the file sees
// them, and the kernel writes them to disk on its own schedule. Sync therefore
// only asks for that write-back to start (msync with MS_ASYNC) and keeps the
// mapping. Unmapping and mapping again would add nothing for the file and
// would throw away every page-table entry, so that the next reads fault every
// page in again; waiting for the disk (MS_SYNC) on every periodic sync would
// stall the whole store for the duration of the disk writes. The benchmark
// docstore_data_bench measures the three ways.
common::Status DataFile::Sync() {
  if (!IsMapped()) return ensureMapped();
  return Buf.Flush(/*wait=*/false);
}

common::Status DataFile::Close() {
  common::Status result = common::Ok();
  if (IsMapped()) {
    // The file is left complete on disk, not only in the page cache.
    auto flushed = Buf.Flush(/*wait=*/true);
    if (auto status = Buf.Unmap(); !status) return status;
    if (!flushed) result = flushed;
  }
  if (Fh >= 0) {
    const int fd = std::exchange(Fh, -1);
    if (::close(fd) != 0 && result) result = common::Fail(FileError("close", Path, errno));
  }
  return result;
}

common::Status DataFile::Clear() {
  if (auto status = Close(); !status) return status;
  if (::truncate(Path.c_str(), 0) != 0) return common::Fail(FileError("truncate", Path, errno));
  if (::truncate(Path.c_str(), static_cast<off_t>(Growth)) != 0) {
    return common::Fail(FileError("truncate", Path, errno));
  }
  if (auto status = reopen(/*knownZero=*/true); !status) return status;
  log::Infof("%s cleared: %" PRId64 " of %" PRId64 " bytes in-use", Path.c_str(), Used, Size);
  return common::Ok();
}

}  // namespace docstore::data
