/*
 * Tests a file-backed multimap from int64 keys to int64 values. Each key hashes to a head bucket
 * through KeyBucket; buckets that fill are extended by overflow buckets appended after the head
 * buckets and chained through a varint link in each bucket header. The tests write straight into
 * the mapped buffer (Buf) to build or damage entries and links, then check that Get, First,
 * Remove, Put, GetPartition, Clear and Close/Reopen read them as the file says. Several tests also
 * check Used, Size and NumBuckets to follow growth and shrinking.
 */
#include "docstore/data/hash_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "docstore/data/varint.h"
#include "docstore/log/log.h"
#include "tests/docstore/test_util.h"

namespace docstore::data {
namespace {

using docstore::testing::FileLength;
using docstore::testing::FileSizeLimit;
using docstore::testing::KeysInBucket;
using docstore::testing::ResidentPages;
using docstore::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A fresh table's Used is exactly its head buckets. Each overflow bucket adds one BucketLen, as
// the overflow tests check. With 65,536 head buckets, this value means BucketLen is 346 bytes.
constexpr std::int64_t kNewTableUsed = HeadBuckets * BucketLen;  // 22,675,456

class HashTableTest : public ::testing::Test {
 protected:
  // VerboseLog is process-wide and BrokenChainLinkEndsTheChain turns it on, so each test restores
  // the value it found to keep later tests' logging unchanged.
  void SetUp() override { savedVerbose_ = log::VerboseLog.load(); }
  void TearDown() override { log::VerboseLog = savedVerbose_; }

  // On failure this records a non-fatal failure with the open error and returns null, so the
  // caller's ASSERT_TRUE(table) ends the test.
  std::unique_ptr<HashTable> Open(const std::string& name) {
    auto table = OpenHashTable(dir_.File(name));
    EXPECT_TRUE(table.has_value()) << table.error().message;
    return table ? std::move(*table) : nullptr;
  }

  // Bucket n starts at n * BucketLen in the mapped file, with no range check. Bytes written here
  // change the table exactly as a damaged or hand-made file would.
  static std::uint8_t* BucketBytes(HashTable& table, std::int64_t bucket) {
    return table.Buf.data() + bucket * BucketLen;
  }
  // Entries follow the bucket header, EntryLen apart. The tests read byte 0 as the in-use mark,
  // the key varint at +1 and the value varint at +1 + kMaxVarintLen.
  static std::uint8_t* EntryBytes(HashTable& table, std::int64_t bucket, std::int64_t entry) {
    return BucketBytes(table, bucket) + BucketHeaderLen + entry * EntryLen;
  }
  // The header varint names the next bucket in the chain, and 0 ends it: a head bucket with fewer
  // than 17 entries still reads 0.
  static std::int64_t Link(HashTable& table, std::int64_t bucket) {
    return ReadVarint(BucketBytes(table, bucket), BucketHeaderLen).value;
  }

  TempDir dir_;
  bool savedVerbose_ = false;
};

// The pinned buckets fix the hash, so a file written earlier still finds its keys. Keys 0 and -1
// share bucket 27480, which RemovedZeroZeroPairLooksNeverUsed relies on.
TEST(KeyBucket, KnownKeysAndExtremes) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 27480}, {1, 27321}, {2, 27290}, {12345, 9067}, {-1, 27480},
  };
  for (auto [key, bucket] : cases)
    EXPECT_EQ(KeyBucket(key), bucket) << key;
  // Keys where signed arithmetic would overflow still select a head bucket.
  for (std::int64_t key :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1,
        std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_GE(KeyBucket(key), 0) << key;
    EXPECT_LT(KeyBucket(key), HeadBuckets) << key;
  }
}

// A new table is one growth step long. Neither a look-up nor a full listing of a table known to be
// empty may fault in any of its pages.
TEST_F(HashTableTest, NewTableHasOnlyHeadBucketsAndIsNotWalked) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Size, HashFileGrowth);
  EXPECT_EQ(table->NumBuckets(), HeadBuckets);
  EXPECT_EQ(table->Used, kNewTableUsed);
  EXPECT_THAT(table->Get(0, 0), IsEmpty());
  // Listing every entry of a table known to be empty touches no page either.
  EXPECT_THAT(table->GetPartition(0, 1).keys, IsEmpty());
  EXPECT_EQ(ResidentPages(*table), 0u);
}

// Once anything is put, or a file is reopened, the table can no longer be treated as known empty.
// Listing must then walk the buckets, and after Clear the walk must find nothing old.
TEST_F(HashTableTest, ListingSeesEveryEntryAfterPutReopenAndClear) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->Put(7, 70).has_value());
  EXPECT_THAT(table->GetPartition(0, 1).values, ElementsAre(70));
  ASSERT_TRUE(table->Close().has_value());
  ASSERT_TRUE(table->Reopen().has_value());
  EXPECT_THAT(table->GetPartition(0, 1).values, ElementsAre(70)) << "a reopened file is walked";
  ASSERT_TRUE(table->Clear().has_value());
  EXPECT_THAT(table->GetPartition(0, 1).values, IsEmpty());
  ASSERT_TRUE(table->Put(8, 80).has_value());
  EXPECT_THAT(table->GetPartition(0, 1).values, ElementsAre(80));
}

// KeysInBucket gives 17 keys that all hash to one head bucket. Sixteen fill the head bucket; the
// seventeenth appends the first bucket past the heads and writes its number into the head's link.
TEST_F(HashTableTest, FullHeadBucketGetsAnOverflowBucketThatSurvivesReopening) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  const std::int64_t head = KeyBucket(12345);
  const auto keys = KeysInBucket(head, 17);
  for (std::size_t i = 0; i < 16; ++i)
    ASSERT_TRUE(table->Put(keys[i], 100 + i).has_value());
  EXPECT_EQ(table->NumBuckets(), HeadBuckets);
  EXPECT_EQ(Link(*table, head), 0);

  ASSERT_TRUE(table->Put(keys[16], 116).has_value());
  EXPECT_EQ(table->NumBuckets(), HeadBuckets + 1);
  EXPECT_EQ(table->Used, kNewTableUsed + BucketLen);
  // The head's link is compared byte for byte, so the varint form written to the file is pinned as
  // well as its value.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(BucketBytes(*table, head)), 3), "\x80\x80\x08");
  const std::uint8_t* entry = EntryBytes(*table, HeadBuckets, 0);
  EXPECT_EQ(entry[0], 1);
  EXPECT_EQ(ReadVarint(entry + 1, 10).value, keys[16]);
  EXPECT_EQ(ReadVarint(entry + 11, 10).value, 116);
  EXPECT_EQ(Link(*table, HeadBuckets), 0);

  // Running the check after Reopen and after a fresh Open shows that the overflow bucket count and
  // Used are recovered from the chain links in the file.
  auto check = [&](HashTable& t) {
    EXPECT_EQ(t.NumBuckets(), HeadBuckets + 1);
    EXPECT_EQ(t.Used, kNewTableUsed + BucketLen);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_THAT(t.Get(keys[i], 0), ElementsAre(100 + static_cast<std::int64_t>(i)));
    }
  };
  ASSERT_TRUE(table->Close().has_value());
  ASSERT_TRUE(table->Reopen().has_value());
  check(*table);
  ASSERT_TRUE(table->Close().has_value());
  auto reopened = Open("id_0");
  ASSERT_TRUE(reopened);
  check(*reopened);
}

// Duplicate pairs are kept, and Remove frees one matching entry at a time. For Get's limit, 0 and
// negative values mean no limit and a positive value caps the count. Values come back in slot
// order along the chain, so 71, written into freed slot 0, comes first.
TEST_F(HashTableTest, MultimapPutGetRemove) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->Put(7, 70).has_value());
  ASSERT_TRUE(table->Put(7, 70).has_value());
  EXPECT_THAT(table->Get(7, 0), ElementsAre(70, 70));
  table->Remove(7, 70);
  EXPECT_THAT(table->Get(7, 0), ElementsAre(70));
  table->Remove(7, 71);  // no such pair: nothing happens
  EXPECT_THAT(table->Get(7, 0), ElementsAre(70));

  ASSERT_TRUE(table->Put(7, 71).has_value());
  ASSERT_TRUE(table->Put(7, 72).has_value());
  struct Case {
    std::int64_t limit;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {{1, {71}},         {2, {71, 70}},      {3, {71, 70, 72}},
                        {0, {71, 70, 72}}, {-1, {71, 70, 72}}, {10, {71, 70, 72}}};
  // Entry 0 was freed by the Remove and taken again by Put(7, 71).
  for (const auto& c : cases)
    EXPECT_EQ(table->Get(7, c.limit), c.expected) << c.limit;
  EXPECT_THAT(table->Get(8, 0), IsEmpty());
}

// A look-up decodes only the entries whose first key byte can start the
// key's encoding; what it finds is what decoding every entry finds: another
// key with the same low bits is passed, and a longer encoding of the key
// (one the store never writes, but a file may hold) still matches.
TEST_F(HashTableTest, LookupFindsTheKeyHoweverItsEntryIsEncoded) {
  // Slots 0 to 3 of the key's head bucket are overwritten by hand, so the 99 put first is gone.
  // First returns the first match in slot order, which is 13 in slot 2; slots 0 and 1 must be
  // rejected after decoding despite their first bytes.
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  constexpr std::int64_t kKey = 20;  // zig-zag 40: 28
  ASSERT_TRUE(table->Put(kKey, 99).has_value());
  const auto writeEntry = [&](std::int64_t entry, std::vector<std::uint8_t> key,
                              std::int64_t value) {
    std::uint8_t* at = EntryBytes(*table, KeyBucket(kKey), entry);
    at[0] = 1;  // in use
    std::memcpy(at + 1, key.data(), key.size());
    PutVarint(at + 1 + kMaxVarintLen, value);
  };
  const auto encoded = [](std::int64_t key) {
    std::vector<std::uint8_t> bytes(kMaxVarintLen);
    bytes.resize(PutVarint(bytes.data(), key));
    return bytes;
  };
  writeEntry(0, encoded(kKey + 64), 11);  // zig-zag 168: A8 01, the same low seven bits
  writeEntry(1, encoded(-kKey), 12);      // zig-zag 39
  writeEntry(2, {0xA8, 0x80, 0x00}, 13);  // the key in three bytes
  writeEntry(3, encoded(kKey), 14);
  EXPECT_EQ(table->First(kKey), 13);
  EXPECT_THAT(table->Get(kKey, 0), ElementsAre(13, 14));
}

// The limit is far above the number of entries. The call must still answer with just the matching
// values, and an absent key with nothing.
TEST_F(HashTableTest, HugeLimitAnswersTheEntriesWithoutReservingIt) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  for (std::int64_t v : {1, 2, 3})
    ASSERT_TRUE(table->Put(9, v).has_value());
  // A query limit of 1e300 reaches the table clamped to the largest integer.
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  EXPECT_THAT(table->Get(9, kHuge), ElementsAre(1, 2, 3));
  EXPECT_THAT(table->Get(10, kHuge), IsEmpty());
}

// Remove clears only the in-use byte, so the old value stays readable at +11. Put then takes the
// first free slot, slot 1, so 4 is listed between 1 and 3.
TEST_F(HashTableTest, RemovedEntryIsSkippedAndReused) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  const std::int64_t head = KeyBucket(42);
  for (std::int64_t v : {1, 2, 3})
    ASSERT_TRUE(table->Put(42, v).has_value());
  table->Remove(42, 2);
  EXPECT_EQ(EntryBytes(*table, head, 1)[0], 0);
  // Only the mark goes; the key and value stay in the file.
  EXPECT_EQ(ReadVarint(EntryBytes(*table, head, 1) + 11, 10).value, 2);
  EXPECT_THAT(table->Get(42, 0), ElementsAre(1, 3));
  ASSERT_TRUE(table->Put(42, 4).has_value());
  EXPECT_EQ(EntryBytes(*table, head, 1)[0], 1);
  EXPECT_THAT(table->Get(42, 0), ElementsAre(1, 4, 3));
}

TEST_F(HashTableTest, LongChainOfOneKeyReusesTheFirstFreedEntry) {
  // 100 values of one key fill seven buckets of its chain. Freeing entries
  // early and late in the chain must make the next puts land in exactly
  // those entries, first the earliest, as a walk from the head would.
  auto table = Open("chain");
  ASSERT_NE(table, nullptr);
  for (std::int64_t v = 0; v < 100; ++v)
    ASSERT_TRUE(table->Put(7, v));
  // The count is kept to show that the three later puts fit into the two freed slots plus the room
  // left in the last bucket, with no new bucket.
  const std::int64_t buckets = table->NumBuckets();
  table->Remove(7, 3);   // in the head bucket
  table->Remove(7, 90);  // in the last bucket
  ASSERT_TRUE(table->Put(7, 1000));
  ASSERT_TRUE(table->Put(7, 1001));
  ASSERT_TRUE(table->Put(7, 1002));  // the chain's free space past the last value
  std::vector<std::int64_t> values = table->Get(7, 0);
  ASSERT_EQ(values.size(), 101u);
  // Get lists values in chain order, so the index of each value is its position in the chain. 1000
  // and 1001 sit where 3 and 90 were freed, and 1002 comes right after 99.
  EXPECT_EQ(values[3], 1000);
  EXPECT_EQ(values[90], 1001);
  EXPECT_EQ(values[100], 1002);
  EXPECT_EQ(table->NumBuckets(), buckets);

  // The same holds after reopening, when nothing is remembered yet.
  ASSERT_TRUE(table->Reopen());
  table->Remove(7, 50);
  ASSERT_TRUE(table->Put(7, 2000));
  EXPECT_EQ(table->Get(7, 0)[50], 2000);
}

// A freed (0, 0) entry has mark, key and value all zero, the same as a slot never written. Walks
// stop at such a slot, so (0, 5) and (-1, 9) further on are hidden. The later Remove(0, 5) stops
// there too and finds nothing. Put(0, 7) then fills slot 0, and (0, 5) becomes visible again
// behind it.
TEST_F(HashTableTest, RemovedZeroZeroPairLooksNeverUsed) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->Put(0, 0).has_value());
  ASSERT_TRUE(table->Put(0, 5).has_value());
  ASSERT_TRUE(table->Put(-1, 9).has_value());  // same head bucket as key 0
  EXPECT_THAT(table->Get(0, 0), ElementsAre(0, 5));
  table->Remove(0, 0);
  // The freed entry is all zero again, so every walk of the chain stops there.
  EXPECT_THAT(table->Get(0, 0), IsEmpty());
  EXPECT_THAT(table->Get(-1, 0), IsEmpty());
  EXPECT_THAT(table->GetPartition(0, 1).keys, IsEmpty());
  table->Remove(0, 5);
  ASSERT_TRUE(table->Put(0, 7).has_value());
  EXPECT_THAT(table->Get(0, 0), ElementsAre(7, 5));
  EXPECT_THAT(table->Get(-1, 0), ElementsAre(9));
}

// Each case overwrites the head's link with a bad target: one before the head, the head itself,
// another head bucket, a bucket past the end, or ten bytes that do not decode. The walk must stop
// at the head, so the first 16 keys are still found and the seventeenth, held in the overflow
// bucket, is not.
TEST_F(HashTableTest, BrokenChainLinkEndsTheChain) {
  log::VerboseLog = true;
  const std::int64_t head = KeyBucket(12345);
  const auto keys = KeysInBucket(head, 17);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> link;
  };
  auto encoded = [](std::int64_t value) {
    std::vector<std::uint8_t> bytes(kMaxVarintLen);
    bytes.resize(PutVarint(bytes.data(), value));
    return bytes;
  };
  const Case cases[] = {
      {"points backwards", encoded(5)},
      {"points at itself", encoded(head)},
      {"points at a head bucket after it", encoded(65535)},
      {"points past the last bucket", encoded(HeadBuckets + 1)},
      {"does not decode", std::vector<std::uint8_t>(10, 0xFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Naming each case by its index gives every case a fresh file.
    const std::string name = "broken_" + std::to_string(&c - cases);
    auto table = Open(name);
    ASSERT_TRUE(table);
    for (std::size_t i = 0; i < keys.size(); ++i)
      ASSERT_TRUE(table->Put(keys[i], i).has_value());
    std::memcpy(BucketBytes(*table, head), c.link.data(), c.link.size());

    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < 16; ++i)
      EXPECT_THAT(table->Get(keys[i], 0), ElementsAre(i));
    EXPECT_THAT(table->Get(keys[16], 0), IsEmpty());
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("Bad hash table - repair ASAP " + dir_.File(name)));
    // Written once however often the link is met.
    EXPECT_EQ(out.find("Bad hash table"), out.rfind("Bad hash table"));

    // The next Put appends a bucket and so repairs the link.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(table->Put(keys[16], 99).has_value());
    ::testing::internal::GetCapturedStderr();
    // The append takes bucket HeadBuckets + 1, since the old overflow bucket still counts toward
    // NumBuckets, and the new link replaces the bad one.
    EXPECT_EQ(Link(*table, head), HeadBuckets + 1);
    EXPECT_THAT(table->Get(keys[16], 0), ElementsAre(99));
  }
}

// Every head bucket holds one entry whose value is its own bucket number, so the values in a part
// are exactly the buckets it covers. The ranges show the remainder going to the first parts:
// 65,536 = 7 × 9,362 + 2, so parts 0 and 1 hold 9,363 buckets and the rest 9,362. With 70,000
// parts, parts from 65,536 on are empty, written as first 1 and last 0.
TEST_F(HashTableTest, PartitionsAreContiguousRangesOfHeadBuckets) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  // One entry in every head bucket, its value the bucket's number.
  std::vector<bool> covered(HeadBuckets, false);
  std::int64_t left = HeadBuckets;
  // Keys are tried from 1 upward until KeyBucket has hit every head bucket. The loop only ends if
  // every bucket is reachable.
  for (std::int64_t key = 1; left > 0; ++key) {
    const std::int64_t bucket = KeyBucket(key);
    if (covered[bucket]) continue;
    covered[bucket] = true;
    --left;
    ASSERT_TRUE(table->Put(key, bucket).has_value());
  }

  struct Range {
    std::int64_t partNum, first, last;
  };
  struct Case {
    std::int64_t partSize;
    std::vector<Range> someRanges;
  };
  const Case cases[] = {
      {1, {{0, 0, 65535}}},
      {3, {{0, 0, 21845}, {1, 21846, 43690}, {2, 43691, 65535}}},
      {7, {{0, 0, 9362}, {1, 9363, 18725}, {2, 18726, 28087}, {6, 56174, 65535}}},
      {32, {{0, 0, 2047}, {31, 63488, 65535}}},
      {65535, {{0, 0, 1}, {1, 2, 2}, {65534, 65535, 65535}}},
      {65536, {{0, 0, 0}, {65535, 65535, 65535}}},
      {70000, {{0, 0, 0}, {65535, 65535, 65535}, {65536, 1, 0}, {69999, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partSize);
    // Every head bucket exactly once, in order, over all parts.
    std::vector<std::int64_t> all;
    for (std::int64_t part = 0; part < c.partSize; ++part) {
      const HashEntries entries = table->GetPartition(part, c.partSize);
      all.insert(all.end(), entries.values.begin(), entries.values.end());
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(HeadBuckets));
    for (std::int64_t i = 0; i < HeadBuckets; ++i)
      ASSERT_EQ(all[i], i);

    for (const Range& range : c.someRanges) {
      SCOPED_TRACE(range.partNum);
      const auto values = table->GetPartition(range.partNum, c.partSize).values;
      ASSERT_EQ(static_cast<std::int64_t>(values.size()), range.last - range.first + 1);
      if (!values.empty()) {
        EXPECT_EQ(values.front(), range.first);
        EXPECT_EQ(values.back(), range.last);
      }
    }
  }
  // Requests outside the parts answer nothing.
  const std::pair<std::int64_t, std::int64_t> outside[] = {{0, 0}, {0, -1}, {-1, 3}, {3, 3}};
  // A part size of zero or below, or a part number outside 0 to size - 1, gives an empty result.
  for (auto [partNum, partSize] : outside) {
    EXPECT_THAT(table->GetPartition(partNum, partSize).keys, IsEmpty())
        << partNum << "/" << partSize;
  }
}

// Random keys, a 40-value chain spread over three buckets and INT64_MIN are stored, then one pair
// is removed. One part and five parts must each list exactly the remaining pairs, keys and values
// index for index.
TEST_F(HashTableTest, PartitionsTogetherHoldEveryEntryOnce) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  std::mt19937_64 random(7);
  std::vector<std::pair<std::int64_t, std::int64_t>> stored;
  for (int i = 0; i < 3000; ++i) {
    const auto key = static_cast<std::int64_t>(random());
    stored.emplace_back(key, i);
  }
  for (int i = 0; i < 40; ++i)
    stored.emplace_back(12345, i);  // a chain of three buckets
  stored.emplace_back(std::numeric_limits<std::int64_t>::min(), 1);
  for (auto [key, value] : stored)
    ASSERT_TRUE(table->Put(key, value).has_value());
  table->Remove(stored[10].first, stored[10].second);
  stored.erase(stored.begin() + 10);

  for (std::int64_t partSize : {1, 5}) {
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    for (std::int64_t part = 0; part < partSize; ++part) {
      const HashEntries entries = table->GetPartition(part, partSize);
      ASSERT_EQ(entries.keys.size(), entries.values.size());
      for (std::size_t i = 0; i < entries.keys.size(); ++i) {
        seen.emplace_back(entries.keys[i], entries.values[i]);
      }
    }
    std::sort(seen.begin(), seen.end());
    auto expected = stored;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected) << partSize;
  }
  EXPECT_THAT(table->Get(std::numeric_limits<std::int64_t>::min(), 0), ElementsAre(1));
}

// Clear drops every overflow bucket and shrinks the file back to one growth step. None of its
// pages stay resident, and later puts start from empty head buckets.
TEST_F(HashTableTest, ClearLeavesOnlyEmptyHeadBuckets) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(table->Put(12345, i).has_value());
  ASSERT_GT(table->NumBuckets(), HeadBuckets);
  ASSERT_TRUE(table->Clear().has_value());
  EXPECT_EQ(table->NumBuckets(), HeadBuckets);
  EXPECT_EQ(table->Used, kNewTableUsed);
  EXPECT_EQ(table->Size, HashFileGrowth);
  EXPECT_EQ(FileLength(dir_.File("id_0")), HashFileGrowth);
  EXPECT_EQ(ResidentPages(*table), 0u);
  EXPECT_THAT(table->Get(12345, 0), IsEmpty());
  ASSERT_TRUE(table->Put(12345, 1).has_value());
  EXPECT_THAT(table->Get(12345, 0), ElementsAre(1));
}

// A table whose one chain ends in the last whole bucket of the file: the next
// overflow bucket needs the file to grow.
class FullHashTableTest : public HashTableTest {
 protected:
  // This is the number of the last bucket that fits whole in a file of one growth step.
  static constexpr std::int64_t kLastBucket = HashFileGrowth / BucketLen - 1;  // 96,977

  void SetUp() override {
    HashTableTest::SetUp();
    head_ = KeyBucket(12345);
    keys_ = KeysInBucket(head_, 33);
    table_ = Open("id_0");
    ASSERT_TRUE(table_);
    // The head's link is pointed at the last bucket by hand. Reopening then counts buckets up to
    // it, so NumBuckets and Used treat the file as full without writing 96,977 buckets.
    PutVarint(BucketBytes(*table_, head_), kLastBucket);
    ASSERT_TRUE(table_->Close().has_value());
    ASSERT_TRUE(table_->Reopen().has_value());
    ASSERT_EQ(table_->NumBuckets(), kLastBucket + 1);
    ASSERT_EQ(table_->Used, (kLastBucket + 1) * BucketLen);
    // Sixteen keys fill the head bucket and sixteen more fill the last bucket, so the 33rd key
    // must grow the file.
    for (std::size_t i = 0; i < 32; ++i)
      ASSERT_TRUE(table_->Put(keys_[i], i).has_value());
    ASSERT_EQ(table_->NumBuckets(), kLastBucket + 1);
  }

  std::int64_t head_ = 0;
  std::vector<std::int64_t> keys_;
  std::unique_ptr<HashTable> table_;
};

TEST_F(FullHashTableTest, PutReportsAFileThatCannotGrowAndWritesNothing) {
  {
    // Within this scope the file may not grow past one growth step, so Put must fail. The failed
    // Put must leave NumBuckets and Used as they were, and the table must still serve reads.
    FileSizeLimit limit(static_cast<std::uint64_t>(HashFileGrowth));
    auto put = table_->Put(keys_[32], 32);
    ASSERT_FALSE(put.has_value());
    EXPECT_THAT(put.error().message, HasSubstr("truncate"));
    EXPECT_EQ(table_->NumBuckets(), kLastBucket + 1);
    EXPECT_EQ(table_->Used, (kLastBucket + 1) * BucketLen);
    // Mapped again as it was: every entry is still found.
    EXPECT_THAT(table_->Get(keys_[0], 0), ElementsAre(0));
    EXPECT_EQ(table_->GetPartition(0, 1).keys.size(), 32u);
  }
  // Growth possible again: the table goes on.
  ASSERT_TRUE(table_->Put(keys_[32], 32).has_value());
  EXPECT_EQ(table_->NumBuckets(), kLastBucket + 2);
  EXPECT_EQ(table_->Size, 2 * HashFileGrowth);
  EXPECT_EQ(Link(*table_, kLastBucket), kLastBucket + 1);
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    EXPECT_THAT(table_->Get(keys_[i], 0), ElementsAre(static_cast<std::int64_t>(i)));
  }
}

// Twenty thousand random bytes inside Used are overwritten, then many look-ups, removes, puts and
// a listing run over the damage, with stderr captured to absorb the logging. Afterwards Used must
// still be a whole number of buckets and within Size, so no chain walk or append went past the
// file.
TEST_F(HashTableTest, DamagedBucketsAreReadWithoutLeavingTheFile) {
  auto table = Open("id_0");
  ASSERT_TRUE(table);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(table->Put(12345, i).has_value());
  std::mt19937_64 random(99);
  const auto used = static_cast<std::uint64_t>(table->Used);
  for (int i = 0; i < 20000; ++i)
    table->Buf.data()[random() % used] = static_cast<std::uint8_t>(random());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2000; ++i) {
    const auto key = static_cast<std::int64_t>(random() % 50000);
    (void)table->Get(key, 0);
    table->Remove(key, 1);
    ASSERT_TRUE(table->Put(key, 1).has_value());
  }
  (void)table->GetPartition(0, 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(table->Used, table->NumBuckets() * BucketLen);
  EXPECT_LE(table->Used, table->Size);
}

}  // namespace
}  // namespace docstore::data
