#include "docstore/data/partition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "docstore/data/varint.h"
#include "docstore/log/log.h"
#include "tests/docstore/test_util.h"

namespace docstore::data {
namespace {

using docstore::testing::FileSizeLimit;
using docstore::testing::KeysInBucket;
using docstore::testing::SmallFileSystem;
using docstore::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kDoesNotExist[] = "Document does not exist";

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedVerbose_ = log::VerboseLog.load();
    auto partition = OpenPartition(dir_.File("dat_0"), dir_.File("id_0"));
    ASSERT_TRUE(partition.has_value()) << partition.error().message;
    part_ = std::move(*partition);
  }
  void TearDown() override { log::VerboseLog = savedVerbose_; }

  std::vector<std::int64_t> VisitedIds(std::int64_t partNum, std::int64_t partSize) {
    std::vector<std::int64_t> ids;
    part_->ForEachDoc(partNum, partSize, [&](std::int64_t id, std::string) {
      ids.push_back(id);
      return true;
    });
    return ids;
  }

  TempDir dir_;
  std::unique_ptr<Partition> part_;
  bool savedVerbose_ = false;
};

TEST_F(PartitionTest, InsertThenReadAnswersTheTextAndItsRoom) {
  auto position = part_->Insert(77, R"({"a":1})");
  ASSERT_TRUE(position.has_value());
  EXPECT_EQ(*position, 0);
  auto read = part_->Read(77);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::string(R"({"a":1})") + std::string(7, ' '));
  EXPECT_THAT(part_->idTable().Get(77, 0), ElementsAre(0));
}

TEST_F(PartitionTest, UpdateInPlaceKeepsThePositionAndAMoveFollowsTheRecord) {
  ASSERT_TRUE(part_->Insert(5, std::string(10, 'a')).has_value());
  ASSERT_TRUE(part_->Insert(6, "{}").has_value());

  ASSERT_TRUE(part_->Update(5, std::string(20, 'b')).has_value());
  EXPECT_THAT(part_->idTable().Get(5, 0), ElementsAre(0));
  EXPECT_EQ(*part_->Read(5), std::string(20, 'b'));

  const std::int64_t end = part_->documents().Used;
  ASSERT_TRUE(part_->Update(5, std::string(21, 'c')).has_value());
  EXPECT_THAT(part_->idTable().Get(5, 0), ElementsAre(end));
  EXPECT_EQ(*part_->Read(5), std::string(21, 'c') + std::string(21, ' '));
  EXPECT_EQ(*part_->Read(6), "{}  ");
}

TEST_F(PartitionTest, MissingDocuments) {
  ASSERT_TRUE(part_->Insert(1, "{}").has_value());
  ASSERT_TRUE(part_->Delete(1).has_value());
  struct Case {
    const char* name;
    std::int64_t id;
  };
  const Case cases[] = {{"never inserted", 2}, {"deleted", 1}, {"negative", -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(part_->Read(c.id).error().message, kDoesNotExist);
    EXPECT_EQ(part_->Update(c.id, "{}").error().message, kDoesNotExist);
    EXPECT_EQ(part_->Delete(c.id).error().message, kDoesNotExist);
  }
}

TEST_F(PartitionTest, DeleteOfADeadRecordStillRemovesTheId) {
  ASSERT_TRUE(part_->Insert(3, "{}").has_value());
  // A damaged or already dead record: the ID still goes.
  part_->documents().Buf.data()[0] = 0;
  EXPECT_EQ(part_->Read(3).error().message, kDoesNotExist);
  ASSERT_TRUE(part_->Delete(3).has_value());
  EXPECT_THAT(part_->idTable().Get(3, 0), IsEmpty());
}

TEST_F(PartitionTest, UpdateErrorsLeaveTheDocumentAsItWas) {
  ASSERT_TRUE(part_->Insert(9, "{}").has_value());
  auto result = part_->Update(9, std::string(6 * 1024 * 1024, 'x'));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Document is too large");
  EXPECT_EQ(*part_->Read(9), "{}  ");
  EXPECT_THAT(part_->idTable().Get(9, 0), ElementsAre(0));
}

TEST_F(PartitionTest, UpdateLocks) {
  ASSERT_TRUE(part_->LockUpdate(5).has_value());
  EXPECT_TRUE(part_->IsUpdateLocked(5));
  auto again = part_->LockUpdate(5);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Document is already locked");
  EXPECT_TRUE(part_->LockUpdate(6).has_value());
  part_->UnlockUpdate(5);
  part_->UnlockUpdate(5);  // absent: nothing happens
  EXPECT_FALSE(part_->IsUpdateLocked(5));
  EXPECT_TRUE(part_->LockUpdate(5).has_value());
}

TEST_F(PartitionTest, ForEachDocVisitsEveryLiveDocumentOncePerSetOfPages) {
  std::mt19937_64 random(3);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 500; ++i) {
    const auto id = static_cast<std::int64_t>(random() >> 1);
    ids.push_back(id);
    ASSERT_TRUE(part_->Insert(id, "{\"n\":" + std::to_string(i) + "}").has_value());
  }
  // A moved document is visited once, at its new place; a deleted one never.
  ASSERT_TRUE(part_->Update(ids[0], std::string(100, 'm')).has_value());
  ASSERT_TRUE(part_->Delete(ids[1]).has_value());
  std::vector<std::int64_t> live(ids.begin() + 2, ids.end());
  live.push_back(ids[0]);
  std::sort(live.begin(), live.end());

  for (std::int64_t pages : {1, 4, 7}) {
    SCOPED_TRACE(pages);
    std::vector<std::int64_t> seen;
    for (std::int64_t page = 0; page < pages; ++page) {
      auto visited = VisitedIds(page, pages);
      seen.insert(seen.end(), visited.begin(), visited.end());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, live);
  }

  std::string moved;
  part_->ForEachDoc(0, 1, [&](std::int64_t id, std::string doc) {
    if (id == ids[0]) moved = std::move(doc);
    return true;
  });
  EXPECT_EQ(moved, std::string(100, 'm') + std::string(100, ' '));

  int calls = 0;
  EXPECT_FALSE(part_->ForEachDoc(0, 1, [&](std::int64_t, std::string) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(part_->ForEachDoc(0, 1, [](std::int64_t, std::string) { return true; }));
}

TEST_F(PartitionTest, ApproxDocCountSamplesTheFirstHeadBuckets) {
  EXPECT_EQ(part_->ApproxDocCount(), 0);

  // A document whose ID's head bucket lies beyond every sample is not seen.
  const std::int64_t farId = KeysInBucket(20000, 1).front();
  ASSERT_TRUE(part_->Insert(farId, "{}").has_value());
  EXPECT_EQ(part_->ApproxDocCount(), 0);

  // Three in the first 2,048 head buckets: the smallest sample, times 32.
  for (std::int64_t bucket : {0, 100, 2047}) {
    ASSERT_TRUE(part_->Insert(KeysInBucket(bucket, 1).front(), "{}").has_value());
  }
  EXPECT_EQ(part_->ApproxDocCount(), 96);

  // Only in the second eighth: the 1/4 sample finds it, times 4.
  ASSERT_TRUE(part_->Clear().has_value());
  ASSERT_TRUE(part_->Insert(KeysInBucket(10000, 1).front(), "{}").has_value());
  EXPECT_EQ(part_->ApproxDocCount(), 4);
}

TEST_F(PartitionTest, ClearEmptiesBothFiles) {
  for (std::int64_t id = 1; id <= 20; ++id)
    ASSERT_TRUE(part_->Insert(id, "{}").has_value());
  ASSERT_TRUE(part_->Clear().has_value());
  EXPECT_EQ(part_->documents().Used, 0);
  EXPECT_EQ(part_->idTable().NumBuckets(), HeadBuckets);
  for (std::int64_t id = 1; id <= 20; ++id)
    EXPECT_EQ(part_->Read(id).error().message, kDoesNotExist);
  EXPECT_THAT(VisitedIds(0, 1), IsEmpty());
  EXPECT_EQ(*part_->Insert(1, "{}"), 0);
}

TEST_F(PartitionTest, SyncAndCloseKeepTheDataForTheNextOpen) {
  ASSERT_TRUE(part_->Insert(11, "{\"k\":\"v\"}").has_value());
  ASSERT_TRUE(part_->Sync().has_value());
  ASSERT_TRUE(part_->Insert(12, "{}").has_value());
  ASSERT_TRUE(part_->Close().has_value());
  auto reopened = OpenPartition(dir_.File("dat_0"), dir_.File("id_0"));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(*(*reopened)->Read(11), "{\"k\":\"v\"}         ");
  EXPECT_EQ(*(*reopened)->Read(12), "{}  ");
  EXPECT_FALSE((*reopened)->IsUpdateLocked(11));
}

TEST_F(PartitionTest, FailureOnOneFileStillClosesTheOther) {
  log::VerboseLog = true;
  ::testing::internal::CaptureStderr();
  // Take the document file's descriptor away so that closing it fails (after
  // the capture has opened its own file, which would reuse the number).
  ASSERT_EQ(::close(part_->documents().Fh), 0);
  auto closed = part_->Close();
  const std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "Operation did not complete successfully");
  EXPECT_THAT(out, HasSubstr("Failed to close " + dir_.File("dat_0") + ": close "));
  EXPECT_EQ(part_->idTable().Fh, -1);
  EXPECT_FALSE(part_->idTable().IsMapped());
}

TEST_F(PartitionTest, InsertWhoseIdTableCannotGrowStoresNothing) {
  // Fill the chain of the new ID's head bucket up to the end of the ID file.
  const std::int64_t id = 424242;
  const std::int64_t head = KeyBucket(id);
  const std::int64_t lastBucket = HashFileGrowth / BucketLen - 1;
  ASSERT_TRUE(part_->Close().has_value());
  {
    auto table = OpenHashTable(dir_.File("id_0"));
    ASSERT_TRUE(table.has_value());
    PutVarint((*table)->Buf.data() + head * BucketLen, lastBucket);
    ASSERT_TRUE((*table)->Close().has_value());
    ASSERT_TRUE((*table)->Reopen().has_value());
    for (std::int64_t key : KeysInBucket(head, 32, id + 1)) {
      ASSERT_TRUE((*table)->Put(key, 1000000).has_value());
    }
    ASSERT_TRUE((*table)->Close().has_value());
  }
  auto reopened = OpenPartition(dir_.File("dat_0"), dir_.File("id_0"));
  ASSERT_TRUE(reopened.has_value());
  part_ = std::move(*reopened);
  {
    FileSizeLimit limit(static_cast<std::uint64_t>(HashFileGrowth));
    auto inserted = part_->Insert(id, "{\"lost\":true}");
    ASSERT_FALSE(inserted.has_value());
    EXPECT_THAT(inserted.error().message, HasSubstr("truncate"));
  }
  EXPECT_EQ(part_->Read(id).error().message, kDoesNotExist);
  // The record that was written is dead, so no walk of the file finds it.
  int live = 0;
  part_->documents().ForEachDoc([&](std::int64_t, std::string_view) { return ++live > 0; });
  EXPECT_EQ(live, 0);
  ASSERT_TRUE(part_->Insert(id, "{}").has_value());
  EXPECT_EQ(*part_->Read(id), "{}  ");
}

// A full file system: the files are sparse and grow in steps far larger than
// the file system, so the room runs out at a write into the mapping, which
// must fail as an error (not SIGBUS) before anything of it is written. Every
// document stored before stays readable, also after reopening, and writes
// work again once there is room. Lookups of never-written hash-table
// buckets read the file instead of the mapping, whose read fault a full
// memory file system also answers with SIGBUS.
TEST(PartitionOnAFullFileSystemTest, AWriteWithoutRoomFailsAndLaterWritesWorkOnceThereIsRoom) {
  SmallFileSystem disk(1024 * 1024);
  if (!disk.Refusal().empty()) GTEST_SKIP() << disk.Refusal();
  auto opened = OpenPartition(disk.File("dat_0"), disk.File("id_0"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto part = std::move(*opened);
  const std::string filler(3000, 'x');
  auto text = [&](std::int64_t id) {
    return "{\"id\":" + std::to_string(id) + ",\"f\":\"" + filler + "\"}";
  };

  std::map<std::int64_t, std::string> stored;
  std::optional<common::Error> failure;
  // 1 MiB holds fewer than 200 records of 6 KiB; the bound only stops a
  // broken build from looping.
  for (std::int64_t id = 1; id <= 1000 && !failure; ++id) {
    if (auto inserted = part->Insert(id, text(id)); inserted) {
      stored[id] = text(id);
    } else {
      failure = inserted.error();
    }
  }
  ASSERT_TRUE(failure.has_value()) << "1 MiB never filled up";
  EXPECT_THAT(failure->message, HasSubstr("reserve"));
  EXPECT_EQ(failure->code, ENOSPC);
  const std::int64_t lost = static_cast<std::int64_t>(stored.size()) + 1;
  EXPECT_EQ(part->Read(lost).error().message, kDoesNotExist);

  auto expectStored = [&](Partition& p) {
    for (const auto& [id, want] : stored) {
      auto read = p.Read(id);
      ASSERT_TRUE(read.has_value()) << id;
      EXPECT_EQ(WithoutPadding(*read), want) << id;
    }
    int live = 0;
    p.documents().ForEachDoc([&](std::int64_t, std::string_view) { return ++live > 0; });
    EXPECT_EQ(live, static_cast<int>(stored.size()));
  };
  expectStored(*part);
  // Failing again changes nothing.
  EXPECT_FALSE(part->Insert(lost, text(lost)).has_value());
  expectStored(*part);

  ASSERT_TRUE(part->Close().has_value());
  auto reopened = OpenPartition(disk.File("dat_0"), disk.File("id_0"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  part = std::move(*reopened);
  expectStored(*part);

  ASSERT_TRUE(disk.Resize(4 * 1024 * 1024));
  for (std::int64_t id = lost; id < lost + 50; ++id) {
    ASSERT_TRUE(part->Insert(id, text(id)).has_value()) << id;
    stored[id] = text(id);
  }
  expectStored(*part);
}

}  // namespace
}  // namespace docstore::data
