/*
 * Checks Collection, which keeps document records in a growing mapped file. Each record is an
 * 11-byte header (DocHeaderLen) holding a validity byte and the record's room, followed by that
 * room: the text padded with spaces, twice the text's length when inserted. Used marks the end of
 * the written records and Size the file length. An update that fits is rewritten in place, and one
 * that does not is moved to Used, with the old record's validity byte zeroed. Read, Delete, Update
 * and ForEachDoc accept only positions where a live record starts, and stay inside the used part
 * even when bytes are damaged.
 */
#include "docstore/data/collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/docstore/test_util.h"

namespace docstore::data {
namespace {

using docstore::testing::FileSizeLimit;
using docstore::testing::ResidentPages;
using docstore::testing::TempDir;
using ::testing::HasSubstr;

constexpr std::int64_t kMiB = 1024 * 1024;

class CollectionTest : public ::testing::Test {
 protected:
  // Each test gets a fresh file "dat_0" in its own temporary directory, so Used starts at 0.
  void SetUp() override {
    auto col = OpenCollection(dir_.File("dat_0"));
    ASSERT_TRUE(col.has_value()) << col.error().message;
    col_ = std::move(*col);
  }

  // Gives the raw mapped bytes in [from, to), including headers and dead records, which Read would
  // not show.
  std::string Bytes(std::int64_t from, std::int64_t to) const {
    return std::string(reinterpret_cast<const char*>(col_->Buf.data()) + from,
                       static_cast<std::size_t>(to - from));
  }

  // Every live record as (position, room bytes), in file order.
  std::vector<std::pair<std::int64_t, std::string>> Walk() const {
    std::vector<std::pair<std::int64_t, std::string>> seen;
    col_->ForEachDoc([&](std::int64_t position, std::string_view room) {
      seen.emplace_back(position, std::string(room));
      return true;
    });
    return seen;
  }

  TempDir dir_;
  std::unique_ptr<Collection> col_;
};

TEST_F(CollectionTest, NewFileIsUntouched) {
  EXPECT_EQ(col_->Size, DocFileGrowth);
  EXPECT_EQ(col_->Used, 0);
  // No page of a new file is touched on open, so none is resident yet.
  EXPECT_EQ(ResidentPages(*col_), 0u);
}

TEST_F(CollectionTest, InsertWritesTheRecordLayout) {
  const std::string text(100, 'a');
  auto position = col_->Insert(text);
  ASSERT_TRUE(position.has_value());
  EXPECT_EQ(*position, 0);
  // 211 is the 11-byte header plus a room of 200, twice the 100-byte text.
  EXPECT_EQ(col_->Used, 211);

  // Validity byte 1, then the room in varint form, then zero bytes up to the end of the 11-byte
  // header.
  EXPECT_EQ(Bytes(0, 11), std::string("\x01\x90\x03\0\0\0\0\0\0\0\0", 11));
  EXPECT_EQ(Bytes(11, 111), text);
  EXPECT_EQ(Bytes(111, 211), std::string(100, ' '));
  // The byte after the record is still zero; reopening relies on that tail of zeros to find Used.
  EXPECT_EQ(col_->Buf.data()[211], 0);

  auto second = col_->Insert("{}");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 211);
  // "{}" is 2 bytes, so its room is 4 and it takes 11 + 4 bytes starting at 211.
  EXPECT_EQ(col_->Used, 211 + 11 + 4);

  auto read = col_->Read(0);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, text + std::string(100, ' '));
  // Read returns the whole room, text plus its padding spaces.
  EXPECT_EQ(col_->Read(211), std::optional<std::string>("{}  "));
}

TEST_F(CollectionTest, UpdateThatFitsRewritesInPlace) {
  ASSERT_TRUE(col_->Insert(std::string(100, 'a')).has_value());
  ASSERT_TRUE(col_->Insert("{}").has_value());
  auto updated = col_->Update(0, std::string(150, 'b'));
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(*updated, 0);
  // A text of 150 fits in the room of 200, so Used stays at 211 + 15.
  EXPECT_EQ(col_->Used, 226);
  EXPECT_EQ(Bytes(0, 3), "\x01\x90\x03");  // room kept
  EXPECT_EQ(Bytes(11, 161), std::string(150, 'b'));
  EXPECT_EQ(Bytes(161, 211), std::string(50, ' '));

  // A shorter text leaves no trace of the longer one.
  ASSERT_TRUE(col_->Update(0, "c").has_value());
  // The room keeps its size of 200, and all of it after "c" is rewritten with spaces.
  EXPECT_EQ(*col_->Read(0), "c" + std::string(199, ' '));
  // The neighbour is untouched.
  EXPECT_EQ(col_->Read(211), std::optional<std::string>("{}  "));
}

TEST_F(CollectionTest, UpdateThatOutgrowsTheRoomMovesTheRecord) {
  ASSERT_TRUE(col_->Insert(std::string(100, 'a')).has_value());
  ASSERT_TRUE(col_->Insert("{}").has_value());
  const std::int64_t usedBefore = col_->Used;
  const std::string text(201, 'm');
  // 201 bytes exceed the room of 200, so the record moves to Used with a room of 402.
  auto moved = col_->Update(0, text);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, usedBefore);
  EXPECT_EQ(col_->Used, usedBefore + 11 + 402);

  // Only the validity byte is cleared; room and text stay, so the dead record still takes its
  // space in the file.
  EXPECT_EQ(col_->Buf.data()[0], 0);                 // old record deleted
  EXPECT_EQ(Bytes(1, 3), "\x90\x03");                // its room stays
  EXPECT_EQ(Bytes(11, 111), std::string(100, 'a'));  // and so does its text
  EXPECT_FALSE(col_->Read(0).has_value());
  auto deleted = col_->Delete(0);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message, "Document does not exist");

  EXPECT_EQ(*col_->Read(*moved), text + std::string(201, ' '));
  EXPECT_EQ(Bytes(*moved, *moved + 3), "\x01\xA4\x06");  // room 402
}

TEST_F(CollectionTest, SizeLimits) {
  const std::string fiveMiB(static_cast<std::size_t>(5 * kMiB), 'x');
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // 5 MiB is the largest text Insert accepts, and a refusal leaves Used as it was.
  const Case inserts[] = {
      {"exactly 5 MiB", fiveMiB, true},
      {"one byte over 5 MiB", fiveMiB + "x", false},
  };
  for (const auto& c : inserts) {
    SCOPED_TRACE(c.name);
    const std::int64_t usedBefore = col_->Used;
    auto position = col_->Insert(c.text);
    EXPECT_EQ(position.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(position.error().message, "Document is too large");
      EXPECT_EQ(col_->Used, usedBefore);
    }
  }
  // The 5 MiB record has a 10 MiB room: a 10 MiB text fits in place, one
  // byte more is refused outright.
  EXPECT_EQ(col_->Update(0, std::string(static_cast<std::size_t>(10 * kMiB), 'y')),
            common::Result<std::int64_t>(0));
  // 10 MiB + 1 exceeds what the 10 MiB room can hold and is refused rather than moved.
  auto tooLong = col_->Update(0, std::string(static_cast<std::size_t>(10 * kMiB + 1), 'z'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message, "Document is too large");
}

TEST_F(CollectionTest, MovingUpdateBeyondTheLargestRoomChangesNothing) {
  ASSERT_TRUE(col_->Insert(std::string(100, 'a')).has_value());
  const std::int64_t usedBefore = col_->Used;
  // 6 MiB would need a new room of 12 MiB, which Update refuses before writing anything; the old
  // record stays live.
  auto result = col_->Update(0, std::string(static_cast<std::size_t>(6 * kMiB), 'b'));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Document is too large");
  EXPECT_EQ(col_->Used, usedBefore);
  EXPECT_EQ(*col_->Read(0), std::string(100, 'a') + std::string(100, ' '));
}

TEST_F(CollectionTest, EmptyDocumentIsRefused) {
  // Its record would end in zero bytes, and reopening would then take the
  // end of the file for free space and overwrite it.
  auto position = col_->Insert("");
  ASSERT_FALSE(position.has_value());
  EXPECT_EQ(position.error().message, "Document is empty");
  EXPECT_EQ(col_->Used, 0);
}

TEST_F(CollectionTest, PositionsWithoutALiveRecord) {
  ASSERT_TRUE(col_->Insert(std::string(100, 'a')).has_value());  // 0 .. 210
  ASSERT_TRUE(col_->Insert("{}").has_value());                   // 211 .. 225
  // Positions inside a record, inside a header, past Used, negative, or at the largest int64 all
  // name no record.
  const std::int64_t positions[] = {
      -1, 1, 11, 20, 110, 150, 210, 212, 215, 226, 1000, std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t position : positions) {
    SCOPED_TRACE(position);
    EXPECT_FALSE(col_->Read(position).has_value());
    auto deleted = col_->Delete(position);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message, "Document does not exist");
    auto updated = col_->Update(position, "{}");
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().message, "Document does not exist");
  }
  // None of the failed calls above changed either record.
  EXPECT_EQ(col_->Read(0)->size(), 200u);
  EXPECT_EQ(col_->Read(211)->size(), 4u);
}

TEST_F(CollectionTest, RecordThatFillsTheFileNeedsNoGrowth) {
  // Three 5 MiB documents and one that takes exactly the rest of the file.
  const std::string big(static_cast<std::size_t>(5 * kMiB), 'a');
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(col_->Insert(big).has_value());
  // rest is what remains of the first growth step after the three records and the new header; a
  // text of rest / 2 gets a room of exactly rest.
  const std::int64_t rest = DocFileGrowth - col_->Used - DocHeaderLen;
  ASSERT_EQ(rest % 2, 0);
  ASSERT_LE(rest, MaxDocRoom);
  const std::string last(static_cast<std::size_t>(rest / 2), 'c');
  auto position = col_->Insert(last);
  ASSERT_TRUE(position.has_value());
  // A record that ends exactly at Size fits without growing the file.
  EXPECT_EQ(col_->Used, col_->Size);
  EXPECT_EQ(col_->Size, DocFileGrowth);
  EXPECT_EQ(*col_->Read(*position), last + std::string(last.size(), ' '));

  // The next insert grows the file by one step.
  auto next = col_->Insert("{}");
  ASSERT_TRUE(next.has_value());
  // The next record starts at the old end of the file, and Size grows by one DocFileGrowth step.
  EXPECT_EQ(*next, DocFileGrowth);
  EXPECT_EQ(col_->Size, 2 * DocFileGrowth);
}

TEST_F(CollectionTest, ReopenFindsTheUsedLengthAgain) {
  std::vector<std::int64_t> positions;
  for (int i = 0; i < 50; ++i) {
    // Texts of 2 to 8 bytes (i % 7 + 2) with letters that change, so records of several sizes lie
    // side by side.
    positions.push_back(
        *col_->Insert(std::string(static_cast<std::size_t>(i % 7 + 2), 'a' + i % 26)));
  }
  // The deleted record's room bytes are still non-zero, so the used length found on reopen still
  // includes it.
  ASSERT_TRUE(col_->Delete(positions.back()).has_value());  // a dead last record still counts
  const std::int64_t used = col_->Used;
  ASSERT_TRUE(col_->Close().has_value());
  ASSERT_TRUE(col_->Reopen().has_value());
  EXPECT_EQ(col_->Used, used);
  EXPECT_EQ(Walk().size(), positions.size() - 1);
  // After reopening, new records go to the same end as before.
  EXPECT_EQ(*col_->Insert("{}"), used);
}

TEST_F(CollectionTest, ForEachDocSkipsDeletedRecordsAndStopsWhenAsked) {
  for (const char* text : {"one", "two", "three", "four"})
    ASSERT_TRUE(col_->Insert(text).has_value());
  // "one" takes 11 + 6 bytes, so "two" starts at 17.
  ASSERT_TRUE(col_->Delete(17).has_value());  // "two" starts at 11 + 6
  auto seen = Walk();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::int64_t{0}, std::string("one   ")));
  EXPECT_EQ(seen[1].second, "three     ");
  EXPECT_EQ(seen[2].second, "four    ");

  int calls = 0;
  // The callback returns true on its first call and false on its second, and the walk must stop
  // there.
  col_->ForEachDoc([&](std::int64_t, std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST_F(CollectionTest, ForEachDocResynchronisesAfterDamagedBytes) {
  const std::string text(100, 'a');
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(col_->Insert(text).has_value());  // 0, 211, 422
  struct Case {
    const char* name;
    std::int64_t offset;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> visited;
  };
  // Each case damages one record; the walk must skip it and still reach the later ones.
  const Case cases[] = {
      {"validity byte 7", 0, {7}, {211, 422}},
      {"room beyond the used part", 212, {0xFE, 0xFF, 0x7F}, {0, 422}},
      {"room that does not decode",
       212,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0, 422}},
      {"negative room", 212, {0x03}, {0, 422}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> saved(col_->Buf.data() + c.offset,
                                    col_->Buf.data() + c.offset + c.bytes.size());
    // The original bytes are saved first and put back after the case, so each case sees only its
    // own damage.
    std::memcpy(col_->Buf.data() + c.offset, c.bytes.data(), c.bytes.size());
    std::vector<std::int64_t> visited;
    for (auto& [position, room] : Walk()) {
      visited.push_back(position);
      EXPECT_EQ(room, text + std::string(100, ' '));
    }
    EXPECT_EQ(visited, c.visited);
    std::memcpy(col_->Buf.data() + c.offset, saved.data(), saved.size());
  }
}

TEST_F(CollectionTest, RandomDamageNeverLeadsOutsideTheUsedPart) {
  std::mt19937_64 random(12345);
  for (int i = 0; i < 300; ++i) {
    // 300 records of 2 to 301 bytes, then 500 random bytes anywhere in the used part.
    const auto length = static_cast<std::size_t>(random() % 300 + 2);
    ASSERT_TRUE(col_->Insert(std::string(length, 'a' + i % 26)).has_value());
  }
  for (int i = 0; i < 500; ++i) {
    col_->Buf.data()[random() % static_cast<std::uint64_t>(col_->Used)] =
        static_cast<std::uint8_t>(random());
  }
  col_->ForEachDoc([&](std::int64_t position, std::string_view room) {
    EXPECT_GE(position, 0);
    // Every record the walk reports, header and room together, ends inside Used.
    EXPECT_LE(position + DocHeaderLen + static_cast<std::int64_t>(room.size()), col_->Used);
    return true;
  });
  for (std::int64_t position = 0; position < col_->Used; ++position) {
    if (auto room = col_->Read(position)) {
      // Read may accept a damaged position, but the room it returns never reaches past Size.
      EXPECT_LE(position + DocHeaderLen + static_cast<std::int64_t>(room->size()), col_->Size);
    }
  }
}

TEST_F(CollectionTest, FailedGrowthKeepsTheOldRecordAndLaterUseIsSafe) {
  ASSERT_TRUE(col_->Insert(std::string(100, 'a')).has_value());
  const std::string big(static_cast<std::size_t>(5 * kMiB), 'b');
  // Fill the file so that the next big text needs a second growth step.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(col_->Insert(big).has_value());
  const std::int64_t usedBefore = col_->Used;
  // Its new room is larger than what is left of the file.
  const std::string movedText(1100000, 'c');
  // The moved record's room (2 × 1100000) plus its header is more than is left of the file, so the
  // move needs growth.
  ASSERT_GT(2 * static_cast<std::int64_t>(movedText.size()) + DocHeaderLen,
            col_->Size - usedBefore);
  {
    // With the file length capped at one growth step, the growth that the move needs must fail.
    FileSizeLimit limit(static_cast<std::uint64_t>(DocFileGrowth));
    auto moved = col_->Update(0, movedText);
    ASSERT_FALSE(moved.has_value());
    EXPECT_THAT(moved.error().message, HasSubstr("truncate"));
    // A failed move leaves Used unchanged and the old record live.
    EXPECT_EQ(col_->Used, usedBefore);
    // The old record is still live and readable at once.
    ASSERT_TRUE(col_->IsMapped());
    EXPECT_EQ(*col_->Read(0), std::string(100, 'a') + std::string(100, ' '));
    int calls = 0;
    // The callback always returns true, so calls counts every live record: the small one and the
    // three big ones.
    col_->ForEachDoc([&](std::int64_t, std::string_view) { return ++calls > 0; });
    EXPECT_EQ(calls, 4);
    // Insert fails in the same way while the limit holds.
    EXPECT_FALSE(col_->Insert(movedText).has_value());
  }
  // Once growth is possible again the file goes on with nothing lost.
  EXPECT_EQ(*col_->Read(0), std::string(100, 'a') + std::string(100, ' '));
  auto moved = col_->Update(0, movedText);
  ASSERT_TRUE(moved.has_value());
  // With the limit gone the same move succeeds, landing at the Used from before the failure.
  EXPECT_EQ(*moved, usedBefore);
  EXPECT_FALSE(col_->Read(0).has_value());
}

}  // namespace
}  // namespace docstore::data
