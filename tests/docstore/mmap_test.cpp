/*
 * Checks that Map gives a writable view of a whole file: bytes written through it show up at once
 * in an ordinary read of the file, Flush and Unmap succeed and leave the region empty, failed
 * calls report which system call failed, and a moved region takes the mapping with it. Each test
 * gets its files from the fixture, which sizes them with ftruncate and closes every descriptor
 * after the test.
 */
#include "docstore/mmap/mmap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/docstore/test_util.h"

namespace docstore::mmap {
namespace {

using docstore::testing::ReadWholeFile;
using docstore::testing::TempDir;

class MMapTest : public ::testing::Test {
 protected:
  // Creates the file or reopens it at the given length; a length of 0 gives an empty file, which
  // Map refuses. The descriptor stays open until TearDown.
  int OpenFile(const std::string& name, off_t length) {
    const int fd = ::open(dir_.File(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, length), 0);
    fds_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds_)
      ::close(fd);
  }

  TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(MMapTest, WritesThroughTheRegionReachTheFile) {
  const int fd = OpenFile("f", 8192);
  auto region = Map(fd);
  ASSERT_TRUE(region.has_value()) << region.error().message;
  ASSERT_EQ(region->size(), 8192u);
  std::memcpy(region->data() + 5000, "hello", 5);

  // Another reader of the file sees the bytes before any flush or unmap.
  const std::string contents = ReadWholeFile(dir_.File("f"));
  ASSERT_EQ(contents.size(), 8192u);
  EXPECT_EQ(contents.substr(5000, 5), "hello");

  ASSERT_TRUE(region->Flush(/*wait=*/true).has_value());
  ASSERT_TRUE(region->Unmap().has_value());
  EXPECT_TRUE(region->empty());
  EXPECT_EQ(region->size(), 0u);
  // Releasing an empty region is harmless.
  EXPECT_TRUE(region->Unmap().has_value());
}

TEST_F(MMapTest, FailuresNameTheCall) {
  // A zero-length file gets past fstat but cannot be mapped, so its error comes from mmap;
  // descriptor -1 fails earlier, at fstat.
  const int empty = OpenFile("empty", 0);
  auto region = Map(empty);
  ASSERT_FALSE(region.has_value());
  EXPECT_EQ(region.error().message.rfind("mmap: ", 0), 0u) << region.error().message;

  auto closed = Map(-1);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message.rfind("fstat: ", 0), 0u) << closed.error().message;
}

TEST_F(MMapTest, MovingARegionHandsOverTheMapping) {
  const int fd = OpenFile("f", 4096);
  auto region = Map(fd);
  ASSERT_TRUE(region.has_value());
  MMap moved = std::move(*region);
  EXPECT_TRUE(region->empty());
  ASSERT_FALSE(moved.empty());
  moved.data()[0] = 'x';
  EXPECT_EQ(ReadWholeFile(dir_.File("f"))[0], 'x');
}

}  // namespace
}  // namespace docstore::mmap
