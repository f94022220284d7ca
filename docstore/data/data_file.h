// DataFile: an ordinary file mapped whole into memory and then read and
// written only through that mapping. The file has no header; it grows at its
// end in fixed steps of `Growth` zero bytes, and how much of it is in use
// (`Used`) is worked out again each time it is opened. The document file
// (collection.h) and the hash-table file (hash_table.h) are built on it; their
// byte layouts are in docs/STORE_FORMAT.md.
//
// Deriving `Used` on open works for any format that keeps two rules:
//   1. the used part never contains 1024 or more consecutive zero bytes;
//   2. the last used byte is not zero.
// Formats that cannot keep them (the hash table) replace `Used` themselves.
//
// Thread safety: none of its own. The owner serialises every call (the
// partition lock, the hash-table lock or the database's schema lock decide who
// may touch a file). Any call that remaps (EnsureSize, Sync, Clear, Reopen,
// Close) needs exclusive access; reading mapped bytes needs at least shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "docstore/mmap/mmap.h"

namespace docstore::data {

class DataFile {
 public:
  // A closed record; Reopen opens it. Prefer OpenDataFile.
  DataFile(std::string path, std::int64_t growth);
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  // Releases the mapping and the file handle if Close was not called.
  virtual ~DataFile();

  // The fields are public so that the formats built on this file read and
  // write the mapped bytes, `Used` and `Size` directly. Code above the data
  // layer only reads them.
  std::string Path;         // constant after construction
  std::int64_t Size = 0;    // the file's length; the mapping has exactly this length
  std::int64_t Used = 0;    // bytes from the start that hold data; the rest are zero
  std::int64_t Growth = 0;  // growth step, and the least size of an open file
  int Fh = -1;              // the open file, -1 while closed
  mmap::MMap Buf;           // the mapped file; empty while not mapped

  // True while Buf maps the whole file: only then may its bytes be touched.
  bool IsMapped() const { return !Buf.empty(); }

  // Opens (creating with mode 0600) the file, makes it at least `Growth`
  // long, maps it and derives `Used` from the contents. An open record is
  // closed first. A file found empty, or emptied by Clear, is known to be all
  // zero: it is neither read nor walked, and `Used` is 0.
  // Failures: the platform's open/seek/truncate/map errors; a non-positive
  // `Growth` is refused.
  virtual common::Status Reopen();

  // Makes room for `more` bytes after `Used`, growing the file by whole
  // `Growth` steps (each logged with Infof) and remapping it. An exact fit
  // needs no growth. A file whose earlier remapping failed is mapped again
  // first. A growth the file system refuses leaves the file as it was,
  // mapped again; only when that mapping fails too is it left unmapped, and
  // every later use then answers errors (or nothing) until a remap succeeds.
  // REQUIRES: exclusive access.
  common::Status EnsureSize(std::int64_t more);

  // Makes sure the file holds what was written through the mapping. Writes
  // to a shared mapping are in the file's page cache at once, so this only
  // starts their write-back (msync with MS_ASYNC) and keeps the mapping; it
  // maps again a file whose earlier remapping failed, so the address may
  // change then. REQUIRES: exclusive access.
  common::Status Sync();

  // Writes the mapped pages to disk, releases the mapping and closes the
  // file; the file on disk is then complete. Closing a closed record does
  // nothing. REQUIRES: exclusive access.
  common::Status Close();

  // Empties the file: afterwards it is `Growth` zero bytes long, mapped, with
  // `Used` 0. Logs "<path> cleared: ..." with Infof. REQUIRES: exclusive access.
  virtual common::Status Clear();

 protected:
  // Write paths call this before touching Buf: maps again a file whose
  // earlier remapping failed. Failure: "<path>: data file is closed" or the
  // map error.
  common::Status ensureMapped();

  // Write paths call this before writing to bytes that may never have been
  // written: the 64 KiB chunk (or chunks) holding [offset, offset + length)
  // is made present and writable, its file-system room taken, in one call
  // the first time (posix_fallocate where the kernel cannot populate pages),
  // instead of one page fault (two, when the bytes are read first) per 4 KiB
  // page. A chunk is
  // reserved when it is first written, not when the file grows: a store has
  // dozens of files, each grown in steps of tens of MiB and mostly empty.
  // Which chunks were prepared is kept in memory only; it is forgotten
  // whenever the file is mapped again. Failure: "reserve <path>: <reason>"
  // (ENOSPC where the file system could not back a page, or posix_fallocate's
  // error) or "<path>: populate: <reason>", with errno's number; nothing has
  // been written then, and the caller must not write either.
  // REQUIRES: exclusive access.
  common::Status prepareWrite(std::int64_t offset, std::int64_t length);

  // The byte range [start, end) holding the file's first data at or after
  // `offset` (lseek SEEK_DATA / SEEK_HOLE): the bytes between `offset` and
  // `start` are a hole, which reads as zero. A walk over mostly empty parts
  // of a sparse file uses it to skip the holes instead of faulting in every
  // page of them. Answers {Size, Size} when nothing but holes follows, and
  // {offset, Size} when the file system cannot tell (everything may be data).
  std::pair<std::int64_t, std::int64_t> dataAfter(std::int64_t offset) const;

  // True when every byte of [offset, offset + length) lies in a part of the
  // file known to have its file-system room: found holding data when the
  // file was opened, or prepared by prepareWrite since. Reading anything
  // else through the mapping may fault in a page the file system has to
  // back first (a memory file system does so even for a read), which ends
  // the process with SIGBUS when the file system is full; such bytes are
  // zero, so a reader that asks first can take them as zero unread.
  // REQUIRES: at least shared access.
  bool Backed(std::int64_t offset, std::int64_t length) const;

  // The bytes [offset, offset + length) for reading: the mapping itself where
  // they are Backed, else `copy` (room for `length` bytes) filled by reading
  // the file, which answers a hole's zeros without making the file system
  // back it. nullptr when the range is outside the file or that read fails.
  // REQUIRES: at least shared access.
  const std::uint8_t* ReadableBytes(std::int64_t offset, std::int64_t length,
                                    std::uint8_t* copy) const;

  // True when the last Reopen or Clear found or made the file all zero.
  // Only meaningful right after opening, before anything is written.
  bool openedAllZero() const { return openedAllZero_; }

 private:
  common::Status reopen(bool knownZero);
  common::Status remap();
  // The file's data extents [start, end), in order (dataAfter walked over
  // the whole file).
  using Extents = std::vector<std::pair<std::int64_t, std::int64_t>>;
  Extents dataExtents() const;
  // Derives `Used` from the contents, given the file's dataExtents.
  void deriveUsed(const Extents& extents);
  // The failure of populating pages for writing, named for this file.
  common::Error populateError(const common::Error& error) const;

  bool openedAllZero_ = false;
  // One bit per 64 KiB chunk of the mapping: set once prepareWrite has
  // prepared it. Cleared with every new mapping.
  std::vector<bool> preparedChunks_;
  bool prepareUnsupported_ = false;
  // One bit per 4 KiB of the file: set where Backed answers true. Kept
  // across remapping (the room belongs to the file, not the mapping).
  std::vector<bool> backedUnits_;
  void markBacked(std::int64_t offset, std::int64_t length);
};

// Makes a DataFile for `path` with growth step `growth` and opens it (Reopen).
common::Result<std::unique_ptr<DataFile>> OpenDataFile(std::string path, std::int64_t growth);

// True when the start of `region` is all zero: the first 1024 bytes when the
// region is longer than 1024, otherwise all but its last byte (so any region
// of length 0 or 1 looks empty).
bool LooksEmpty(std::span<const std::uint8_t> region);

}  // namespace docstore::data
