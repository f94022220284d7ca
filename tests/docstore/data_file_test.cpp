/*
 * Checks DataFile, the mapped file beneath Collection. A file is opened with a growth step; a new
 * file is one step of zero bytes. Used is found on open from the run of zero bytes at the end of
 * the file. EnsureSize grows the file a whole step at a time until Used plus the asked amount
 * fits, and logs each step when VerboseLog is set. A failed growth leaves the old mapping in
 * place, and a closed file answers errors.
 */
#include "docstore/data/data_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "docstore/log/log.h"
#include "tests/docstore/test_util.h"

namespace docstore::data {
namespace {

using docstore::testing::FileLength;
using docstore::testing::FileSizeLimit;
using docstore::testing::ReadWholeFile;
using docstore::testing::ResidentPages;
using docstore::testing::TempDir;
using docstore::testing::WriteWholeFile;
using ::testing::HasSubstr;

constexpr std::int64_t kMiB = 1024 * 1024;

class DataFileTest : public ::testing::Test {
 protected:
  // Fails the test but returns null when opening fails, so callers check the pointer before use.
  std::unique_ptr<DataFile> Open(const std::string& name, std::int64_t growth) {
    auto file = OpenDataFile(dir_.File(name), growth);
    EXPECT_TRUE(file.has_value()) << file.error().message;
    return file ? std::move(*file) : nullptr;
  }

  TempDir dir_;
};

TEST_F(DataFileTest, NewFileIsOneGrowthStepOfUntouchedZeroBytes) {
  auto file = Open("new", 32 * kMiB);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Size, 32 * kMiB);
  EXPECT_EQ(file->Used, 0);
  EXPECT_EQ(FileLength(dir_.File("new")), 32 * kMiB);
  // Opening a new file reads none of it.
  EXPECT_EQ(ResidentPages(*file), 0u);
  EXPECT_TRUE(file->Close().has_value());
}

TEST_F(DataFileTest, ShortExistingFileGrowsByOneStep) {
  // The file starts 100 bytes long, shorter than the growth step, and grows by one step, with its
  // 100 data bytes counted as used.
  WriteWholeFile(dir_.File("short"), std::string(100, 'x'));
  auto file = Open("short", 32 * kMiB);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Size, 32 * kMiB + 100);
  EXPECT_EQ(FileLength(dir_.File("short")), 32 * kMiB + 100);
  EXPECT_EQ(file->Used, 100);
}

TEST_F(DataFileTest, ReopenDerivesUsedFromTheZeroTail) {
  struct Case {
    const char* name;
    std::int64_t fileLength;
    std::vector<std::pair<std::int64_t, std::int64_t>> nonZeroRanges;  // [from, to)
    std::int64_t expectedUsed;
  };
  const std::int64_t kLength = 64 * 1024;
  const Case cases[] = {
      {"5000 data bytes", kLength, {{0, 5000}}, 5000},
      {"no zero tail", kLength, {{0, kLength}}, kLength},
      {"only the last byte", kLength, {{kLength - 1, kLength}}, kLength},
      {"one data byte", kLength, {{0, 1}}, 1},
      {"all zero but not new", kLength, {}, 0},
      {"short zero runs inside the data", kLength, {{0, 1000}, {2000, 3000}, {3500, 40001}}, 40001},
      {"data ends on a probe boundary", kLength, {{0, kLength / 2}}, kLength / 2},
      {"data ends one byte after a probe boundary",
       kLength,
       {{0, kLength / 2 + 1}},
       kLength / 2 + 1},
      {"odd length", 12345, {{0, 777}}, 777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is all zero except the given ranges, so Used should be the end of the last range.
    std::string bytes(static_cast<std::size_t>(c.fileLength), '\0');
    for (auto [from, to] : c.nonZeroRanges) {
      std::memset(bytes.data() + from, 'd', static_cast<std::size_t>(to - from));
    }
    const std::string name = std::string("derive_") + std::to_string(&c - cases);
    WriteWholeFile(dir_.File(name), bytes);
    // Each file here is longer than the 4096-byte step and keeps its length, unlike the 100-byte
    // file above.
    auto file = Open(name, 4096);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Size, c.fileLength);
    EXPECT_EQ(file->Used, c.expectedUsed);
  }
}

TEST(LooksEmpty, ExaminesAtMostTheFirst1024BytesAndNeverTheLastOne) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> nonZero;
    bool expected;
  };
  // Only bytes before min(length - 1, 1024) are looked at: with length 1025, byte 1023 counts but
  // 1024 does not; with length 1024, byte 1022 counts but the last one, 1023, does not.
  const Case cases[] = {
      {0, {}, true},        {1, {0}, true},        {2, {1}, true},        {2, {0}, false},
      {1025, {1024}, true}, {1025, {1023}, false}, {2000, {1023}, false}, {2000, {1024}, true},
      {2000, {1999}, true}, {1024, {1022}, false}, {1024, {1023}, true},  {100, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length);
    std::vector<std::uint8_t> region(c.length, 0);
    for (std::size_t i : c.nonZero)
      region[i] = 0xFF;
    EXPECT_EQ(LooksEmpty(region), c.expected);
  }
}

class DataFileGrowthTest : public DataFileTest {
 protected:
  // VerboseLog is a global setting, so it is saved and restored to keep other tests unaffected.
  void SetUp() override { saved_ = log::VerboseLog.load(); }
  void TearDown() override { log::VerboseLog = saved_; }
  bool saved_ = false;
};

TEST_F(DataFileGrowthTest, EnsureSizeGrowsOnlyPastAnExactFitAndByWholeSteps) {
  constexpr std::int64_t kGrowth = 4096;
  struct Case {
    std::int64_t used;
    std::int64_t more;
    std::int64_t expectedSize;
    int expectedGrownLines;
  };
  const Case cases[] = {
      {0, kGrowth, kGrowth, 0},             // exact fit
      {100, kGrowth - 100, kGrowth, 0},     // exact fit after data
      {100, kGrowth - 99, 2 * kGrowth, 1},  // one byte over: one step
      {0, 3 * kGrowth, 3 * kGrowth, 2},
      {10, 3 * kGrowth, 4 * kGrowth, 3},  // three steps, three log lines
  };
  log::VerboseLog = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "used " << c.used << " more " << c.more);
    const std::string name = "grow_" + std::to_string(&c - cases);
    auto file = Open(name, kGrowth);
    ASSERT_TRUE(file);
    // Used is set directly to set up each case; no data is written.
    file->Used = c.used;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(file->EnsureSize(c.more).has_value());
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(file->Size, c.expectedSize);
    EXPECT_EQ(FileLength(dir_.File(name)), c.expectedSize);
    EXPECT_EQ(file->Buf.size(), static_cast<std::size_t>(c.expectedSize));
    int lines = 0;
    for (std::size_t at = out.find(" grown: "); at != std::string::npos;
         at = out.find(" grown: ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.expectedGrownLines) << out;
    // The whole new length is mapped and writable.
    file->Buf.data()[file->Size - 1] = 7;
  }
}

TEST_F(DataFileGrowthTest, GrowthIsLoggedWithSizesAndUsedLength) {
  log::VerboseLog = true;
  auto file = Open("logged", 4096);
  ASSERT_TRUE(file);
  // Used 4000 plus 200 is 4200, past 4096, so one step is added.
  file->Used = 4000;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(file->EnsureSize(200).has_value());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr(dir_.File("logged") + " grown: 4096 -> 8192 bytes (4000 bytes in-use)"));
}

TEST_F(DataFileTest, ClearLeavesOneStepOfZeroBytes) {
  auto file = Open("clear", 8192);
  ASSERT_TRUE(file);
  // 20000 bytes with an 8192 step round up to 24576; Clear then shrinks the file back to a single
  // step.
  ASSERT_TRUE(file->EnsureSize(20000).has_value());
  std::memset(file->Buf.data(), 'x', 20000);
  file->Used = 20000;
  ASSERT_TRUE(file->Clear().has_value());
  EXPECT_EQ(file->Size, 8192);
  EXPECT_EQ(file->Used, 0);
  // Nothing of the emptied file is in memory (counted before reading it).
  EXPECT_EQ(ResidentPages(*file), 0u);
  EXPECT_EQ(ReadWholeFile(dir_.File("clear")), std::string(8192, '\0'));
}

TEST_F(DataFileTest, CloseLeavesTheFileCompleteAndReopenFindsTheData) {
  auto file = Open("close", 8192);
  ASSERT_TRUE(file);
  std::memcpy(file->Buf.data(), "payload", 7);
  // Sync puts the mapped bytes into the file, so reading it from disk shows them before Close.
  ASSERT_TRUE(file->Sync().has_value());
  EXPECT_EQ(ReadWholeFile(dir_.File("close")).substr(0, 7), "payload");
  ASSERT_TRUE(file->Close().has_value());
  EXPECT_FALSE(file->IsMapped());
  EXPECT_EQ(file->Fh, -1);
  // A second Close must not close some other file that got the same number.
  EXPECT_TRUE(file->Close().has_value());
  // A closed file answers errors instead of touching memory.
  auto grown = file->EnsureSize(1);
  ASSERT_FALSE(grown.has_value());
  EXPECT_THAT(grown.error().message, HasSubstr("closed"));

  ASSERT_TRUE(file->Reopen().has_value());
  // Used on reopen comes from the zero tail: the 7 payload bytes.
  EXPECT_EQ(file->Used, 7);
  EXPECT_EQ(std::memcmp(file->Buf.data(), "payload", 7), 0);
}

TEST_F(DataFileTest, OpeningErrorsAreReported) {
  struct Case {
    const char* name;
    std::string path;
    std::int64_t growth;
    const char* messagePart;
  };
  const Case cases[] = {
      {"missing directory", dir_.File("no/such/dir/file"), 4096, "open "},
      {"a directory", dir_.path().string(), 4096, "open "},
      {"no growth step", dir_.File("zero_growth"), 0, "growth must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = OpenDataFile(c.path, c.growth);
    ASSERT_FALSE(file.has_value());
    EXPECT_THAT(file.error().message, HasSubstr(c.messagePart));
  }
}

TEST_F(DataFileTest, FailedGrowthLeavesTheFileMappedAsItWas) {
  auto file = Open("limited", 8192);
  ASSERT_TRUE(file);
  std::memcpy(file->Buf.data(), "kept", 4);
  file->Used = 4;
  {
    FileSizeLimit limit(8192);
    auto grown = file->EnsureSize(10000);
    ASSERT_FALSE(grown.has_value());
    EXPECT_THAT(grown.error().message, HasSubstr("truncate"));
    // The mapping was released before the length change and made again
    // over the unchanged file: what it held is still there.
    ASSERT_TRUE(file->IsMapped());
    EXPECT_EQ(file->Size, 8192);
    EXPECT_EQ(std::memcmp(file->Buf.data(), "kept", 4), 0);
    // A request that fits the current size needs no growth and succeeds under the limit.
    EXPECT_TRUE(file->EnsureSize(10).has_value());
  }
  ASSERT_TRUE(file->EnsureSize(10000).has_value());
  // 10000 with an 8192 step needs one added step, giving 16384.
  EXPECT_EQ(file->Size, 16384);
  EXPECT_EQ(std::memcmp(file->Buf.data(), "kept", 4), 0);
}

}  // namespace
}  // namespace docstore::data
