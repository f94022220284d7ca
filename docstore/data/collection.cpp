#include "docstore/data/collection.h"

#include <algorithm>
#include <cstring>

#include "docstore/data/varint.h"

namespace docstore::data {
namespace {

constexpr char kDocumentTooLarge[] = "Document is too large";
constexpr char kDocumentDoesNotExist[] = "Document does not exist";

// Fills [from, to) with spaces by copying the preformed block, so that a room
// is padded in 128-byte steps rather than byte by byte.
void Pad(std::uint8_t* bytes, std::int64_t from, std::int64_t to) {
  while (from < to) {
    const std::int64_t n = std::min<std::int64_t>(to - from, kPaddingBlockLen);
    std::memcpy(bytes + from, PaddingBlock.data(), static_cast<std::size_t>(n));
    from += n;
  }
}

// The room of the record at `position` when the header there describes a live
// record that lies inside the file; nothing otherwise. `lastStart` is the
// last position at which a record may start.
std::optional<std::int64_t> LiveRoom(const DataFile& file, std::int64_t position,
                                     std::int64_t lastStart) {
  if (!file.IsMapped() || position < 0 || position > lastStart) return std::nullopt;
  const std::uint8_t* bytes = file.Buf.data();
  if (bytes[position] != kDocLive) return std::nullopt;
  const DecodedVarint room = ReadVarint(bytes + position + 1, DocHeaderLen - 1);
  if (!room.ok || room.value < 0 || room.value > MaxDocRoom) return std::nullopt;
  if (position + DocHeaderLen + room.value > file.Size) return std::nullopt;
  return room.value;
}

}  // namespace

std::string_view WithoutPadding(std::string_view room) {
  std::size_t end = room.size();
  while (end >= kPaddingBlockLen / 2 &&
         std::memcmp(room.data() + end - kPaddingBlockLen / 2, PaddingBlock.data(),
                     kPaddingBlockLen / 2) == 0) {
    end -= kPaddingBlockLen / 2;
  }
  while (end > 0 && room[end - 1] == ' ')
    --end;
  return room.substr(0, end);
}

common::Result<std::unique_ptr<Collection>> OpenCollection(std::string path) {
  auto collection = std::make_unique<Collection>(std::move(path));
  if (auto status = collection->Reopen(); !status) return common::Fail(status.error());
  return collection;
}

common::Result<std::int64_t> Collection::Insert(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(MaxDocRoom / 2))
    return common::Fail(kDocumentTooLarge);
  if (data.empty()) return common::Fail("Document is empty");
  const auto length = static_cast<std::int64_t>(data.size());
  const std::int64_t room = 2 * length;
  const std::int64_t position = Used;
  if (auto status = EnsureSize(room + DocHeaderLen); !status) return common::Fail(status.error());
  if (auto status = prepareWrite(position, room + DocHeaderLen); !status) {
    return common::Fail(status.error());
  }
  Used += room + DocHeaderLen;

  std::uint8_t* bytes = Buf.data();
  bytes[position] = kDocLive;
  PutVarint(bytes + position + 1, room);
  std::memcpy(bytes + position + DocHeaderLen, data.data(), data.size());
  Pad(bytes, position + DocHeaderLen + length, Used);
  return position;
}

std::optional<std::string> Collection::Read(std::int64_t position) const {
  const auto view = View(position);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string_view> Collection::View(std::int64_t position) const {
  const auto room = LiveRoom(*this, position, Used - DocHeaderLen);
  if (!room) return std::nullopt;
  const char* start = reinterpret_cast<const char*>(Buf.data()) + position + DocHeaderLen;
  return std::string_view(start, static_cast<std::size_t>(*room));
}

void Collection::PrefetchHeader(std::int64_t position) const {
  if (!IsMapped() || position < 0 || position >= Used) return;
  __builtin_prefetch(Buf.data() + position);
}

void Collection::Prefetch(std::int64_t position) const {
  const auto room = LiveRoom(*this, position, Used - DocHeaderLen);
  if (!room) return;
  const std::uint8_t* text = Buf.data() + position + DocHeaderLen;
  // The text's start, which the copy reads first, and the room's end, where
  // WithoutPadding starts looking for the end of the text.
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{64}, *room - 128, *room - 64}) {
    if (offset >= 0 && offset < *room) __builtin_prefetch(text + offset);
  }
}

common::Result<std::int64_t> Collection::Update(std::int64_t position, std::string_view data) {
  if (data.size() > static_cast<std::size_t>(MaxDocRoom)) return common::Fail(kDocumentTooLarge);
  if (auto status = ensureMapped(); !status) return common::Fail(status.error());
  // Unlike Read, a record may not start at Used - 11 here: it would have no
  // room at all.
  const auto room = LiveRoom(*this, position, Used - DocHeaderLen - 1);
  if (!room) return common::Fail(kDocumentDoesNotExist);

  const auto length = static_cast<std::int64_t>(data.size());
  if (length <= *room) {
    // The room was written when it was made, so this only costs a look-up;
    // it keeps a damaged file whose room spans a punched hole from faulting.
    if (auto status = prepareWrite(position, DocHeaderLen + *room); !status) {
      return common::Fail(status.error());
    }
    std::uint8_t* bytes = Buf.data();
    std::memcpy(bytes + position + DocHeaderLen, data.data(), data.size());
    Pad(bytes, position + DocHeaderLen + length, position + DocHeaderLen + *room);
    return position;
  }
  if (2 * length > MaxDocRoom) return common::Fail(kDocumentTooLarge);
  // Append first: if the file cannot grow, the old record is still live.
  auto moved = Insert(data);
  if (!moved) return moved;
  // Insert may have remapped the file, so the old record is reached through
  // the fresh mapping.
  Buf.data()[position] = kDocDeleted;
  return *moved;
}

common::Status Collection::Delete(std::int64_t position) {
  if (auto status = ensureMapped(); !status) return status;
  if (position < 0 || position > Used - DocHeaderLen || Buf.data()[position] != kDocLive) {
    return common::Fail(kDocumentDoesNotExist);
  }
  Buf.data()[position] = kDocDeleted;
  return common::Ok();
}

void Collection::ForEachDoc(const std::function<bool(std::int64_t, std::string_view)>& fn) const {
  if (!IsMapped()) return;
  const std::uint8_t* bytes = Buf.data();
  std::int64_t position = 0;
  while (position >= 0 && position < Used - DocHeaderLen) {
    const std::uint8_t validity = bytes[position];
    const DecodedVarint room = ReadVarint(bytes + position + 1, DocHeaderLen - 1);
    const bool roomValid = room.ok && room.value >= 0 && room.value <= MaxDocRoom;
    const std::int64_t end = roomValid ? position + DocHeaderLen + room.value : 0;
    if ((validity != kDocLive && validity != kDocDeleted) || !roomValid || end <= 0 || end > Used) {
      // Damaged bytes: step forward one byte until a well-formed record starts.
      ++position;
      continue;
    }
    if (validity == kDocLive) {
      const std::string_view text(reinterpret_cast<const char*>(bytes) + position + DocHeaderLen,
                                  static_cast<std::size_t>(room.value));
      if (!fn(position, text)) return;
    }
    position = end;
  }
}

}  // namespace docstore::data
