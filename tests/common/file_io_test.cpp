/*
 * Tests ReadWholeFile and WriteWholeFile inside a temporary directory owned by the fixture. The
 * tests cover content round trips for each WriteMode, permissions under the process umask, and
 * error messages of the form "<operation> <path>: <cause>" with the errno kept. They also cover
 * atomic replacement, which writes a temporary file beside the target and must leave the old file
 * and no temporary behind when the write fails. A last test appends from eight threads at once and
 * checks that every entry came out whole.
 */
#include "common/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/file_size_limit.h"
#include "tests/temp_dir.h"

namespace common {
namespace {

// The error of a failed call; nullopt when it succeeded.
template <class T>
std::optional<Error> errorOf(const std::expected<T, Error>& result) {
  if (result) return std::nullopt;
  return result.error();
}

class FileIoTest : public ::testing::Test {
 protected:
  // The fixture is constructed anew for each TEST_F, so each test gets its own TempDir.
  testsupport::TempDir dir_;
};

// Text longer than one read buffer, with bytes stdio's text mode might mangle.
std::string largeText() {
  // Each step adds a number, a NUL and CR LF. The loop stops once the text reaches 200 KiB (204800
  // bytes), so the result is at least that long.
  std::string text;
  for (int i = 0; text.size() < 200 * 1024; ++i)
    text += std::to_string(i) + '\0' + "\r\n";
  return text;
}

TEST_F(FileIoTest, WritesAndReadsBackExactly) {
  struct Case {
    const char* name;
    std::string before;  // the file's content first; "-" for no file
    WriteMode mode;
    std::string text;
    std::string after;
  };
  const std::string large = largeText();
  const std::vector<Case> cases = {
      {"new file", "-", WriteMode::kReplace, "abc", "abc"},
      {"replace a longer file", "0123456789", WriteMode::kReplace, "abc", "abc"},
      {"replace with nothing", "0123456789", WriteMode::kReplace, "", ""},
      {"append to a missing file", "-", WriteMode::kAppend, "abc", "abc"},
      {"append", "old\n", WriteMode::kAppend, "new\n", "old\nnew\n"},
      {"large", "-", WriteMode::kReplace, large, large},
      {"atomically, new file", "-", WriteMode::kReplaceAtomically, "abc", "abc"},
      {"atomically, a longer file", "0123456789", WriteMode::kReplaceAtomically, "abc", "abc"},
      {"atomically, large", "old", WriteMode::kReplaceAtomically, large, large},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.File(c.name);
    // The earlier content is written with kReplace so that each case starts from a known file.
    if (c.before != "-") {
      ASSERT_TRUE(WriteWholeFile(path, c.before, WriteMode::kReplace));
    }
    auto written = WriteWholeFile(path, c.text, c.mode);
    ASSERT_TRUE(written) << c.name << ": " << written.error().message;
    auto read = ReadWholeFile(path);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.after) << c.name;
  }
}

TEST_F(FileIoTest, NewFilesGetThePermissionsLessTheMask) {
  struct Case {
    mode_t permissions;
    mode_t mask;
    mode_t expected;
  };
  // The expected mode is permissions & ~mask; for example 0666 & ~022 = 0644, and 0640 & ~077 =
  // 0600.
  const std::vector<Case> cases = {
      {0600, 022, 0600}, {0666, 022, 0644}, {0666, 0, 0666}, {0640, 077, 0600}};
  // umask returns the previous mask, which is put back after the loop because the mask belongs to
  // the whole process.
  const mode_t saved = ::umask(0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = dir_.File("mode" + std::to_string(i));
    ::umask(c.mask);
    ASSERT_TRUE(WriteWholeFile(path, "x", WriteMode::kReplace, c.permissions));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, c.expected) << std::oct << c.permissions << " " << c.mask;
  }
  ::umask(saved);
}

TEST_F(FileIoTest, FailuresNameTheOperationThePathAndTheCause) {
  // The path lies under directories that do not exist, so opening it fails with ENOENT both for
  // reading and for writing.
  const std::string missing = dir_.File("no/such/file");
  const std::string directory = dir_.path().string();
  struct Case {
    const char* name;
    std::optional<Error> error;
    std::string message;
    int code;
  };
  // The operation in each message shows where the failure came: a directory opens for reading but
  // fails at read with EISDIR, while opening one for writing already fails at open. /dev/full
  // accepts the open and fails only on write, with ENOSPC.
  const std::vector<Case> cases = {
      {"read missing", errorOf(ReadWholeFile(missing)),
       "open " + missing + ": No such file or directory", ENOENT},
      {"read a directory", errorOf(ReadWholeFile(directory)),
       "read " + directory + ": Is a directory", EISDIR},
      {"write into a missing directory", errorOf(WriteWholeFile(missing, "x", WriteMode::kReplace)),
       "open " + missing + ": No such file or directory", ENOENT},
      {"write a directory", errorOf(WriteWholeFile(directory, "x", WriteMode::kAppend)),
       "open " + directory + ": Is a directory", EISDIR},
      {"full disk", errorOf(WriteWholeFile("/dev/full", "x", WriteMode::kAppend)),
       "write /dev/full: No space left on device", ENOSPC},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.error.has_value()) << c.name;
    EXPECT_EQ(c.error->message, c.message) << c.name;
    EXPECT_EQ(c.error->code, c.code) << c.name;
  }
  // FileError builds the same "<operation> <path>: <cause>" text from an errno and keeps the code
  // beside it; a path containing a space is not quoted.
  EXPECT_EQ(FileError("rename", "a b", ENOENT),
            (Error{"rename a b: No such file or directory", ENOENT}));
}

// The names in the directory, to see that no temporary file is left behind.
std::vector<std::string> namesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // Sorting makes the comparison independent of the order the directory lists its entries in.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileIoTest, AtomicReplacementKeepsTheOldFileWhenTheWriteFails) {
  const std::string path = dir_.File("log.json");
  // Mode 0640 is set here so that the later successful replacement can be seen to keep it.
  ASSERT_TRUE(WriteWholeFile(path, "streamed entries", WriteMode::kReplace, 0640));
  // A file-size limit makes the write fail half-way, as a full disk would.
  auto failed = testsupport::WithFileSizeLimit(100, [&] {
    return WriteWholeFile(path, std::string(4096, 'x'), WriteMode::kReplaceAtomically);
  });

  ASSERT_FALSE(failed);
  // The failure names the temporary file "<path>.tmp-..." rather than the target, which shows the
  // data went to a separate file first.
  EXPECT_TRUE(failed.error().message.starts_with("write " + path + ".tmp-"))
      << failed.error().message;
  EXPECT_TRUE(failed.error().message.ends_with(": File too large")) << failed.error().message;
  // value_or("?") turns a failed read into a plain mismatch instead of an exception.
  EXPECT_EQ(ReadWholeFile(path).value_or("?"), "streamed entries");
  // Only log.json is left, so the temporary file of the failed write was removed.
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"log.json"});

  // A replacement that succeeds keeps the file's permissions and leaves no
  // temporary file either.
  ASSERT_TRUE(WriteWholeFile(path, "final", WriteMode::kReplaceAtomically));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"log.json"});
}

TEST_F(FileIoTest, AtomicReplacementWritesThroughASymbolicLink) {
  const std::string target = dir_.File("target");
  const std::string link = dir_.File("link");
  ASSERT_TRUE(WriteWholeFile(target, "old", WriteMode::kReplace));
  std::filesystem::create_symlink(target, link);
  ASSERT_TRUE(WriteWholeFile(link, "new", WriteMode::kReplaceAtomically));
  // The link is still a link and the new content landed in its target, so the replacement did not
  // swap a regular file in over the link.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(target).value_or("?"), "new");
}

// The temporary file is made exclusively under a name nobody can foresee:
// a link planted where it could be expected (the old "<path>.tmp-<pid>") is
// neither followed nor written through, and a new file is the owner's only.
TEST_F(FileIoTest, AtomicReplacementNeverWritesThroughAPlantedLink) {
  const std::string path = dir_.File("log.json");
  const std::string elsewhere = dir_.File("elsewhere");
  ASSERT_TRUE(WriteWholeFile(elsewhere, "untouched", WriteMode::kReplace));
  // This name has the same "<path>.tmp-" prefix that temporary files use, followed by this
  // process's id.
  const std::string planted = path + ".tmp-" + std::to_string(::getpid());
  std::filesystem::create_symlink(elsewhere, planted);

  ASSERT_TRUE(WriteWholeFile(path, "secret entries", WriteMode::kReplaceAtomically));
  EXPECT_EQ(ReadWholeFile(elsewhere).value_or("?"), "untouched");
  EXPECT_EQ(ReadWholeFile(path).value_or("?"), "secret entries");
  // The planted link is still in place, so the writer picked a different temporary name and never
  // opened the link.
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // log.json did not exist before this write, so this checks the mode of a file created without
  // explicit permissions: 0600, owner only.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Many threads appending whole entries at once, as the event log does: every
// entry must come out whole, none cut by another.
TEST_F(FileIoTest, ConcurrentAppendsKeepEntriesWhole) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 40;
  // 16 KiB per entry, so a single append is larger than one stdio buffer.
  constexpr std::size_t kEntryBytes = 16 * 1024;  // several stdio buffers
  const std::string path = dir_.File("log");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // An entry is one letter repeated, then a newline.
      const std::string entry = std::string(kEntryBytes - 1, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kEntries; ++i)
        ASSERT_TRUE(WriteWholeFile(path, entry, WriteMode::kAppend));
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  auto log = ReadWholeFile(path);
  ASSERT_TRUE(log);
  // 8 × 40 × 16384 = 5,242,880 bytes; a lost or doubled append changes this size.
  ASSERT_EQ(log->size(), kThreads * kEntries * kEntryBytes);
  std::vector<int> per_thread(kThreads);
  // All entries have the same length, so they must start at multiples of kEntryBytes; an entry cut
  // by another writer shifts everything after it.
  for (std::size_t at = 0; at < log->size(); at += kEntryBytes) {
    const std::string_view entry = std::string_view(*log).substr(at, kEntryBytes);
    const char letter = entry.front();
    // find_first_not_of returning kEntryBytes - 1 means the first 16383 bytes are all the same
    // letter and the newline is the first other byte.
    ASSERT_EQ(entry.find_first_not_of(letter), kEntryBytes - 1) << "entry at " << at;
    ASSERT_EQ(entry.back(), '\n');
    ++per_thread[letter - 'a'];
  }
  // Each thread's 40 entries all arrived.
  EXPECT_EQ(per_thread, std::vector<int>(kThreads, kEntries));
}

}  // namespace
}  // namespace common
