// Collection: the document file of one partition. A DataFile whose used part
// is a sequence of document records laid end to end; a record is addressed by
// the byte offset where it starts (its physical position). Record layout and
// constants: docs/STORE_FORMAT.md ("Document file").
//
// Each record reserves twice the length of the text it was created with, so a
// document can grow in place; one that outgrows its room moves to the end of
// the file and leaves a deleted record behind. Records are only appended, so
// a position stays valid for the life of the file (until Clear).
//
// Documents are opaque bytes here. (The collection users see is `Col`, one
// layer up; this is only its per-partition file.)
//
// Thread safety: no lock of its own. The owning partition holds its lock
// exclusively for Insert, Update, Delete and the DataFile operations, and at
// least shared for Read and ForEachDoc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "docstore/data/data_file.h"

namespace docstore::data {

inline constexpr std::int64_t DocHeaderLen = 11;              // validity byte + room varint field
inline constexpr std::int64_t MaxDocRoom = 10 * 1024 * 1024;  // largest room a record may have
inline constexpr std::int64_t DocFileGrowth = 32 * 1024 * 1024;
inline constexpr std::size_t kPaddingBlockLen = 128;
// The block copied to fill the rest of a room.
inline constexpr std::string_view PaddingBlock =
    "                                                                "
    "                                                                ";
static_assert(PaddingBlock.size() == kPaddingBlockLen);

// Validity byte values; any other value marks damaged bytes.
inline constexpr std::uint8_t kDocLive = 1;
inline constexpr std::uint8_t kDocDeleted = 0;

// The bytes of a room without the spaces that pad it: the document's text
// (itself compact JSON, or an encoded text stored as given, which may end in
// whitespace of its own that goes too). Compares in 64-byte steps, as a room
// is often half padding.
std::string_view WithoutPadding(std::string_view room);

class Collection : public DataFile {
 public:
  explicit Collection(std::string path) : DataFile(std::move(path), DocFileGrowth) {}

  // Appends `data` as a new live record with room 2 x its length and answers
  // its position. Failures: "Document is too large" when that room would
  // exceed MaxDocRoom (a 5 MiB text is accepted); "Document is empty" for an
  // empty text (its record would end in zero bytes, which the file format
  // cannot tell from free space); a growth error. Nothing is written on
  // failure. REQUIRES: exclusive access.
  common::Result<std::int64_t> Insert(std::string_view data);

  // A copy of the room of the live record at `position` (the text followed by
  // spaces), or nothing when no live record starts there.
  // REQUIRES: at least shared access.
  std::optional<std::string> Read(std::int64_t position) const;
  // The same without the copy: a view of the mapped room, valid only while
  // the access is held and the file neither changes nor remaps.
  // REQUIRES: at least shared access, for as long as the view is used.
  std::optional<std::string_view> View(std::int64_t position) const;
  // Ask the processor to start loading parts of the record at `position`:
  // its header (reads nothing); the start of its text and the end of its
  // room, which View's readers touch first (reads the header, so it goes
  // best a while after PrefetchHeader).
  void PrefetchHeader(std::int64_t position) const;
  void Prefetch(std::int64_t position) const;

  // Rewrites the document at `position` and answers its position afterwards:
  // the same one when the text fits the room, otherwise the text is appended
  // as a new record (as Insert) and the old one marked deleted. Failures:
  // "Document is too large" (text over MaxDocRoom, or a move whose new room
  // would exceed it), "Document does not exist", a growth error; on failure
  // the old record is unchanged and live. REQUIRES: exclusive access.
  common::Result<std::int64_t> Update(std::int64_t position, std::string_view data);

  // Marks the live record at `position` deleted; its bytes stay in the file.
  // Failure: "Document does not exist". REQUIRES: exclusive access.
  common::Status Delete(std::int64_t position);

  // Walks the records in file order and calls fn(position, room bytes) for
  // each live one until fn answers false. Damaged bytes are stepped over one
  // byte at a time until a well-formed record starts. The bytes are a view of
  // the mapping, valid only during the call; fn must not change this file.
  // REQUIRES: at least shared access.
  void ForEachDoc(const std::function<bool(std::int64_t, std::string_view)>& fn) const;
};

// Makes a Collection for `path` and opens it with growth DocFileGrowth.
common::Result<std::unique_ptr<Collection>> OpenCollection(std::string path);

}  // namespace docstore::data
