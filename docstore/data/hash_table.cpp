#include "docstore/data/hash_table.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "docstore/data/varint.h"
#include "docstore/log/log.h"

namespace docstore::data {
namespace {

constexpr std::uint8_t kEntryInUse = 1;
constexpr std::uint8_t kEntryFree = 0;
// The most slots Get reserves before it has found anything.
constexpr std::int64_t kMaxGetReserve = 4096;

struct Entry {
  bool inUse;
  DecodedVarint key;
  DecodedVarint value;

  // A never-used entry: along a chain nothing was ever written after it.
  bool neverUsed() const {
    return !inUse && key.ok && value.ok && key.value == 0 && value.value == 0;
  }
};

Entry ReadEntry(const std::uint8_t* entry) {
  return Entry{entry[0] == kEntryInUse, ReadVarint(entry + 1, kMaxVarintLen),
               ReadVarint(entry + 1 + kMaxVarintLen, kMaxVarintLen)};
}

}  // namespace

std::int64_t KeyBucket(std::int64_t key) {
  // Two's-complement arithmetic that wraps: additions and left shifts are
  // done unsigned, right shifts signed so that they copy the sign bit.
  auto k = static_cast<std::uint64_t>(key ^ (key >> 4));
  k = (k ^ 0xDEADBEEFull) + (k << 5);
  k ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(k) >> 11);
  return static_cast<std::int64_t>(k & 0xFFFF);
}

common::Result<std::unique_ptr<HashTable>> OpenHashTable(std::string path) {
  auto table = std::make_unique<HashTable>(std::move(path));
  if (auto status = table->Reopen(); !status) return common::Fail(status.error());
  return table;
}

common::Status HashTable::Reopen() {
  numBuckets = 0;
  firstOpenBucket.clear();
  if (auto status = DataFile::Reopen(); !status) return status;
  neverWritten = openedAllZero();
  return calculateNumBuckets();
}

common::Status HashTable::Clear() {
  numBuckets = 0;
  firstOpenBucket.clear();
  if (auto status = DataFile::Clear(); !status) return status;
  neverWritten = true;
  return calculateNumBuckets();
}

bool HashTable::usable() const {
  return IsMapped() && numBuckets >= HeadBuckets && numBuckets <= Size / BucketLen;
}

std::uint8_t* HashTable::bucketAt(std::int64_t bucket) const {
  return Buf.data() + bucket * BucketLen;
}

const std::uint8_t* HashTable::readableBucket(std::int64_t bucket, BucketCopy& copy) const {
  return ReadableBytes(bucket * BucketLen, BucketLen, copy.data());
}

template <class Fn>
void HashTable::forEachHeadWithData(std::int64_t from, std::int64_t to, Fn&& fn) const {
  std::int64_t head = from;
  while (head < to) {
    const auto [start, end] = dataAfter(head * BucketLen);
    // The buckets holding any byte of [start, end).
    head = std::max(head, start / BucketLen);
    const std::int64_t stop = std::min(to, (end + BucketLen - 1) / BucketLen);
    for (; head < stop; ++head)
      fn(head);
    if (end >= Size) break;
  }
}

common::Status HashTable::calculateNumBuckets() {
  // While counting, only buckets wholly inside the file may be visited.
  numBuckets = Size / BucketLen;
  std::int64_t largest = HeadBuckets - 1;
  // A new or freshly cleared file is all zero: every head bucket is empty and
  // ends its chain, so walking 65,536 of them would only fault in pages.
  if (!openedAllZero()) {
    forEachHeadWithData(0, HeadBuckets, [&](std::int64_t head) {
      const std::int64_t last = lastBucket(head);
      if (last > largest && last < numBuckets) largest = last;
    });
  }
  const std::int64_t counted = largest + 1;
  const std::int64_t usedSize = counted * BucketLen;
  if (usedSize > Size) {
    Used = Size;
    if (auto status = EnsureSize(usedSize - Used); !status) {
      numBuckets = 0;  // not usable: nothing beyond the file is ever touched
      Used = 0;
      return status;
    }
  }
  numBuckets = counted;
  Used = usedSize;
  log::Infof("%s: calculated used size is %" PRId64, Path.c_str(), usedSize);
  return common::Ok();
}

std::int64_t HashTable::nextBucket(std::int64_t bucket) const {
  if (bucket < 0 || bucket >= numBuckets) return 0;
  BucketCopy copy;
  const std::uint8_t* bytes = readableBucket(bucket, copy);
  if (bytes == nullptr) return 0;
  const DecodedVarint next = ReadVarint(bytes, BucketHeaderLen);
  if (next.ok && next.value == 0) return 0;
  // Links only ever point forward to an overflow bucket that exists; anything
  // else is damage, and the chain is cut here.
  if (!next.ok || next.value <= bucket || next.value >= numBuckets || next.value < HeadBuckets) {
    log::CritNoRepeat("Bad hash table - repair ASAP %s", Path.c_str());
    // What Put remembers about chains may no longer match the file.
    chainHintsStale.store(true, std::memory_order_relaxed);
    return 0;
  }
  return next.value;
}

std::int64_t HashTable::lastBucket(std::int64_t bucket) const {
  for (std::int64_t next = nextBucket(bucket); next != 0; next = nextBucket(bucket)) {
    bucket = next;
  }
  return bucket;
}

common::Status HashTable::growBucket(std::int64_t bucket) {
  if (auto status = EnsureSize(BucketLen); !status) return status;
  const std::int64_t last = lastBucket(bucket);
  const std::int64_t added = numBuckets;
  if (auto status = prepareWrite(added * BucketLen, BucketLen); !status) return status;
  // Bytes past Used are zero in a sound file; clearing them anyway makes the
  // new bucket empty and the end of its chain even in a damaged one.
  std::memset(bucketAt(added), 0, BucketLen);
  PutVarint(bucketAt(last), added);
  Used += BucketLen;
  numBuckets += 1;
  return common::Ok();
}

void HashTable::rememberOpenBucket(std::int64_t head, std::int64_t bucket) {
  if (bucket == head) {
    firstOpenBucket.erase(head);
  } else {
    firstOpenBucket[head] = bucket;
  }
}

common::Status HashTable::Put(std::int64_t key, std::int64_t value) {
  if (!usable()) {
    if (auto status = ensureMapped(); !status) return status;
    if (!usable()) return common::Fail(Path + ": hash table is not open");
  }
  neverWritten = false;
  const std::int64_t head = KeyBucket(key);
  if (chainHintsStale.exchange(false, std::memory_order_relaxed)) firstOpenBucket.clear();
  // Every entry before the remembered bucket is in use, so the search for
  // the first free entry starts there: a long chain of one key (all log
  // entries of one second share a date) costs no more than a short one.
  const auto hint = firstOpenBucket.find(head);
  std::int64_t bucket = hint == firstOpenBucket.end() ? head : hint->second;
  for (;;) {
    std::int64_t last = bucket;
    do {
      if (auto status = prepareWrite(bucket * BucketLen, BucketLen); !status) return status;
      std::uint8_t* entries = bucketAt(bucket) + BucketHeaderLen;
      for (std::int64_t e = 0; e < EntriesPerBucket; ++e) {
        std::uint8_t* entry = entries + e * EntryLen;
        if (entry[0] != kEntryInUse) {
          entry[0] = kEntryInUse;
          PutVarint(entry + 1, key);
          PutVarint(entry + 1 + kMaxVarintLen, value);
          rememberOpenBucket(head, bucket);
          return common::Ok();
        }
      }
      last = bucket;
      bucket = nextBucket(bucket);
    } while (bucket != 0);
    // The chain is full: append a bucket after its last one and go on there.
    rememberOpenBucket(head, last);
    if (auto status = growBucket(last); !status) return status;
    bucket = numBuckets - 1;
  }
}

void HashTable::Prefetch(std::int64_t key) const {
  if (!usable()) return;
  // The first three of a bucket's six cache lines: the link and the first
  // eight entries, where a short chain keeps what it holds.
  const std::uint8_t* bucket = bucketAt(KeyBucket(key));
  for (int line = 0; line < 3; ++line)
    __builtin_prefetch(bucket + 64 * line);
}

template <class Fn>
void HashTable::visit(std::int64_t key, Fn&& fn) const {
  if (neverWritten || !usable()) return;
  std::int64_t bucket = KeyBucket(key);
  // Every encoding of the key starts with the same low seven bits (those of
  // its zig-zag value), so an entry in use whose first key byte differs
  // there holds another key and is passed without decoding.
  const auto low_bits = static_cast<std::uint8_t>(ZigZag(key) & 0x7F);
  do {
    BucketCopy copy;
    const std::uint8_t* bytes = readableBucket(bucket, copy);
    if (bytes == nullptr) return;
    const std::uint8_t* entries = bytes + BucketHeaderLen;
    for (std::int64_t e = 0; e < EntriesPerBucket; ++e) {
      const std::uint8_t* at = entries + e * EntryLen;
      if (at[0] == kEntryInUse && ((at[1] ^ low_bits) & 0x7F) != 0) continue;
      const Entry entry = ReadEntry(at);
      if (entry.inUse && entry.key.ok && entry.value.ok && entry.key.value == key) {
        if (!fn(entry.value.value)) return;
      } else if (entry.neverUsed()) {
        return;
      }
    }
    bucket = nextBucket(bucket);
  } while (bucket != 0);
}

std::vector<std::int64_t> HashTable::Get(std::int64_t key, std::int64_t limit) const {
  std::vector<std::int64_t> values;
  if (neverWritten || !usable()) return values;
  // The limit is only an upper bound (a query may pass a huge one): reserve
  // a little and let the vector grow with what the chain really holds.
  values.reserve(static_cast<std::size_t>(limit > 0 ? std::min(limit, kMaxGetReserve) : 10));
  Get(key, limit, values);
  return values;
}

void HashTable::Get(std::int64_t key, std::int64_t limit, std::vector<std::int64_t>& out) const {
  std::int64_t found = 0;
  visit(key, [&](std::int64_t value) {
    out.push_back(value);
    return !(limit > 0 && ++found == limit);
  });
}

std::optional<std::int64_t> HashTable::First(std::int64_t key) const {
  std::optional<std::int64_t> first;
  visit(key, [&](std::int64_t value) {
    first = value;
    return false;
  });
  return first;
}

void HashTable::Remove(std::int64_t key, std::int64_t value) {
  if (!usable()) return;
  std::int64_t bucket = KeyBucket(key);
  do {
    BucketCopy copy;
    const std::uint8_t* bytes = readableBucket(bucket, copy);
    if (bytes == nullptr) return;
    for (std::int64_t e = 0; e < EntriesPerBucket; ++e) {
      const std::int64_t offset = bucket * BucketLen + BucketHeaderLen + e * EntryLen;
      const Entry entry = ReadEntry(bytes + (offset - bucket * BucketLen));
      if (entry.inUse && entry.key.ok && entry.value.ok && entry.key.value == key &&
          entry.value.value == value) {
        // An entry in use was written, so its byte has room; the check keeps
        // a file changed behind our back from faulting on a full file system.
        if (!prepareWrite(offset, 1)) return;
        Buf.data()[offset] = kEntryFree;  // key and value stay; only the mark goes
        // The freed entry is now the first free one of the chain if it lies
        // before the remembered bucket (links only point forward).
        const std::int64_t head = KeyBucket(key);
        if (const auto hint = firstOpenBucket.find(head);
            hint != firstOpenBucket.end() && bucket < hint->second) {
          rememberOpenBucket(head, bucket);
        }
        return;
      }
      if (entry.neverUsed()) return;
    }
    bucket = nextBucket(bucket);
  } while (bucket != 0);
}

void HashTable::collectEntries(std::int64_t head, HashEntries& out) const {
  std::int64_t bucket = head;
  do {
    BucketCopy copy;
    const std::uint8_t* bytes = readableBucket(bucket, copy);
    if (bytes == nullptr) return;
    const std::uint8_t* entries = bytes + BucketHeaderLen;
    for (std::int64_t e = 0; e < EntriesPerBucket; ++e) {
      const Entry entry = ReadEntry(entries + e * EntryLen);
      if (entry.inUse && entry.key.ok && entry.value.ok) {
        out.keys.push_back(entry.key.value);
        out.values.push_back(entry.value.value);
      } else if (entry.neverUsed()) {
        return;
      }
    }
    bucket = nextBucket(bucket);
  } while (bucket != 0);
}

HashEntries HashTable::GetPartition(std::int64_t partNum, std::int64_t partSize) const {
  // A table that has only ever been empty holds nothing: walking its 65,536
  // head buckets would read in every page of a fresh file for no entry (and
  // Get's one chain, a whole read-ahead window).
  if (neverWritten) return {};
  HashEntries out;
  if (!usable() || partSize < 1 || partNum < 0 || partNum >= partSize) return out;
  const std::int64_t perPart = HeadBuckets / partSize;
  const std::int64_t leftOver = HeadBuckets % partSize;
  std::int64_t start = partNum * perPart;
  std::int64_t extra = 0;
  // The first leftOver parts take one head bucket more than the others.
  if (leftOver > 0) {
    if (partNum == 0) {
      extra = 1;
    } else if (partNum < leftOver) {
      start += partNum;
      extra = 1;
    } else {
      start += leftOver;
    }
  }
  std::int64_t end = start + perPart + extra;
  if (partNum == partSize - 1) end = HeadBuckets;
  forEachHeadWithData(start, end, [&](std::int64_t head) { collectEntries(head, out); });
  return out;
}

}  // namespace docstore::data
