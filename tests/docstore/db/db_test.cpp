// DB: the directory layout, opening, and the schema operations (Create,
// Rename, Truncate, Drop, Scrub, Dump, Sync, Close).
#include "docstore/db/db.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "docstore/data/varint.h"
#include "docstore/db/query.h"
#include "tests/docstore/db/db_test_util.h"

namespace docstore::db {
namespace {

using docstore::testing::FileLength;
using docstore::testing::ReadWholeFile;
using docstore::testing::WriteWholeFile;
using testing::Doc;
using testing::ErrorOf;
using ::testing::HasSubstr;
using testing::Json;
using testing::OpenWithParts;
using testing::TempDir;
namespace fs = std::filesystem;

// Keeps only the permission bits, so the file-type bits of st_mode do not count: a directory with
// st_mode 040700 yields 0700, which compares equal to 0700u.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 0777;
}

// Takes the vector by value and sorts that copy, so a list of collection names can be compared
// with a fixed, ordered list.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A digest of a file's length and its non-zero 4 KiB blocks with their
// offsets. Only the file's data extents are read, so the mostly empty 32 MiB
// files of the store cost little, however their holes lie.
std::string FileDigest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  // An unopenable file gives a marker instead of a digest, so a Tree comparison still shows the
  // difference.
  if (fd < 0) return "<unreadable>";
  // The length is hashed first and printed before the colon, so two files with the same non-zero
  // blocks but different sizes (a longer trailing hole) still differ.
  const off_t length = ::lseek(fd, 0, SEEK_END);
  std::size_t digest = std::hash<off_t>()(length);
  std::string block(4096, '\0');
  off_t offset = 0;
  // SEEK_DATA moves to the next data extent and returns -1 when no data follows, which ends the
  // loop; the offset < length check stops it at end of file.
  while ((offset = ::lseek(fd, offset, SEEK_DATA)) >= 0 && offset < length) {
    // Rounds down to a 4 KiB boundary so blocks line up the same way whatever extents the file
    // system reports: data found at 5000 is read from 4096.
    offset -= offset % 4096;
    // End of file counts as a hole, so the last extent ends at the file's length.
    const off_t hole = ::lseek(fd, offset, SEEK_HOLE);
    for (; offset < hole; offset += 4096) {
      // Near the end of the file pread can return fewer than 4096 bytes; that short block is
      // hashed at its real length.
      const ssize_t got = ::pread(fd, block.data(), block.size(), offset);
      if (got <= 0) break;
      const std::string_view bytes(block.data(), static_cast<std::size_t>(got));
      // All-zero blocks are skipped, so a block written with zeros and a hole give the same
      // digest; only non-zero content and where it lies count.
      if (bytes.find_first_not_of('\0') == std::string_view::npos) continue;
      // Adding the offset makes the same bytes at another position change the digest, and
      // multiplying by 31 makes the order of blocks matter.
      digest =
          digest * 31 + std::hash<std::string_view>()(bytes) + static_cast<std::size_t>(offset);
    }
  }
  ::close(fd);
  return std::to_string(length) + ":" + std::to_string(digest);
}

// Every entry under `root`: relative path -> "<dir>" or the file's digest.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Keys are paths relative to the root, so trees under different roots (a database and its dump)
  // can be compared; std::map keeps them sorted for readable failure diffs.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    // Directories map to "<dir>", so an extra or missing empty directory shows up too.
    tree[relative] = entry.is_directory() ? "<dir>" : FileDigest(entry.path().string());
  }
  return tree;
}

TEST(OpenDBTest, NewPathGetsTheProcessorCountAndNoCollections) {
  TempDir dir;
  // The nested path shows that opening creates missing parents; the check on "a" shows those get
  // mode 0700 as well.
  const std::string path = dir.File("a/b/db");
  auto db = OpenDB(path);
  ASSERT_TRUE(db) << db.error().message;
  const std::string count = ReadWholeFile(path + "/number_of_partitions");
  // hardware_concurrency may return 0; the clamp turns that into 1 and caps large values at
  // kMaxPartitions.
  EXPECT_EQ(count, std::to_string(std::clamp<std::int64_t>(std::thread::hardware_concurrency(), 1,
                                                           kMaxPartitions)));
  EXPECT_EQ((*db)->numParts(), std::stoll(count));
  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_EQ(ModeOf(dir.File("a")), 0700u);
  EXPECT_EQ(ModeOf(path + "/number_of_partitions"), 0600u);
  EXPECT_TRUE((*db)->AllCols().empty());
  // An unknown name gives nullptr rather than an error.
  EXPECT_EQ((*db)->Use("nothing"), nullptr);
}

TEST(OpenDBTest, ReadsThePartitionCountFile) {
  struct Case {
    const char* text;
    std::int64_t parts;   // 0: opening must fail
    const char* message;  // part of the failure, after the file's path
  };
  // From the table: spaces, \r\n, blank lines and a leading + are accepted, a trailing tab is not;
  // a 20-digit number fails as not decimal; 128 is the largest count accepted, and an out-of-range
  // count is echoed in the message.
  const Case cases[] = {
      {" 4\r\n", 4, ""},
      {"\n\n2 ", 2, ""},
      {"+3", 3, ""},
      {"four", 0, ": \"four\" is not a decimal integer"},
      {"", 0, ": \"\" is not a decimal integer"},
      {"4\t", 0, ": \"4\\t\" is not a decimal integer"},
      {"99999999999999999999", 0, "is not a decimal integer"},
      {"128", 128, ""},
      {"0", 0, " holds partition count 0, but it must be from 1 to 128"},
      {"-2", 0, " holds partition count -2, but it must be from 1 to 128"},
      {"1000", 0, " holds partition count 1000, but it must be from 1 to 128"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, so no file from an earlier case is seen.
    TempDir dir;
    WriteWholeFile(dir.File("number_of_partitions"), c.text);
    auto db = OpenDB(dir.path().string());
    if (c.parts > 0) {
      ASSERT_TRUE(db) << c.text << ": " << db.error().message;
      EXPECT_EQ((*db)->numParts(), c.parts);
    } else {
      ASSERT_FALSE(db) << c.text;
      // Every failure names the config file by its full path, followed by the case's message.
      EXPECT_THAT(db.error().message,
                  HasSubstr("Database config file " + dir.File("number_of_partitions")));
      EXPECT_THAT(db.error().message, HasSubstr(c.message));
    }
  }
}

TEST(OpenDBTest, RefusesACountFileThatIsADirectory) {
  TempDir dir;
  fs::create_directory(dir.File("number_of_partitions"));
  // Here the message names the file by its bare name, not its full path.
  EXPECT_EQ(ErrorOf(OpenDB(dir.path().string())),
            "Database config file number_of_partitions is actually a directory, is database "
            "path correct?");
}

TEST(OpenDBTest, MissingCountFileWithCollectionsMustBeRepaired) {
  TempDir dir;
  const std::string path = dir.File("db");
  {
    auto db = OpenWithParts(path, 3);
    ASSERT_TRUE(db->Create("x"));
  }
  // The count file goes only after a collection exists, which is what turns a fresh default into a
  // refusal.
  fs::remove(path + "/number_of_partitions");
  EXPECT_EQ(ErrorOf(OpenDB(path)), "Please manually repair database partition number config file " +
                                       path + "/number_of_partitions");
  // The guessed count was written; the next open takes it.
  ASSERT_TRUE(fs::exists(path + "/number_of_partitions"));
  // Writing the true count back is what lets the reopen find collection x.
  WriteWholeFile(path + "/number_of_partitions", "3");
  auto db = OpenDB(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ((*db)->AllCols(), std::vector<std::string>{"x"});
}

TEST(OpenDBTest, SecondOpenAfterARepairMessageSucceeds) {
  TempDir dir;
  const std::string path = dir.File("db");
  ASSERT_TRUE(OpenWithParts(path, 2)->Create("x"));
  fs::remove(path + "/number_of_partitions");
  // The first open fails with the repair message but leaves a count file behind, which is what the
  // second open below reads.
  EXPECT_FALSE(OpenDB(path));
  auto db = OpenDB(path);  // opens with the processor count now on file
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_NE((*db)->Use("x"), nullptr);
}

// A count edited after the collections were made would hide the documents of
// the partitions it no longer names, or make files for partitions that never
// held any; the open is refused and nothing on disk changes.
TEST(OpenDBTest, RefusesACountThatDisagreesWithThePartitionFiles) {
  TempDir dir;
  const std::string path = dir.File("db");
  {
    auto db = OpenWithParts(path, 4);
    ASSERT_TRUE(db->Create("x"));
    ASSERT_TRUE(db->Use("x")->Index({"k"}));
    ASSERT_TRUE(db->Use("x")->Insert(Doc(R"({"k":1})")));
    ASSERT_TRUE(db->Close());
  }
  const auto before = Tree(path);
  // Both a smaller (2) and a larger (8) count are refused with the same message, which names the 4
  // data files found.
  for (const char* count : {"2", "8"}) {
    WriteWholeFile(path + "/number_of_partitions", count);
    EXPECT_EQ(ErrorOf(OpenDB(path)),
              std::string("Collection x holds 4 partition files (dat_0 to dat_3), but the "
                          "database's number_of_partitions says ") +
                  count + " partitions; repair that file or restore the missing partitions")
        << count;
  }
  // An index whose tables do not match is refused the same way.
  WriteWholeFile(path + "/number_of_partitions", "4");
  // With the count right again, a missing index table is refused in the same way.
  fs::remove(path + "/x/k/3");
  EXPECT_THAT(ErrorOf(OpenDB(path)), HasSubstr("Index k of collection x holds 3 partition files"));
  fs::remove(path + "/x/k/2");
  WriteWholeFile(path + "/number_of_partitions", "4");
  // The two removed tables are put back in the snapshot only; if anything else differs, a refused
  // open wrote something, such as files for the partitions the count of 8 named.
  auto after = Tree(path);
  after["x/k/2"] = before.at("x/k/2");
  after["x/k/3"] = before.at("x/k/3");
  EXPECT_EQ(after, before);
}

// One writer at a time: a second open of the same directory is refused while
// the first holds it, whether from this process or another, and touches
// nothing; readers without the lock may look at the live files.
TEST(OpenDBTest, OneWriterAtATimeAndReadersWithoutTheLock) {
  TempDir dir;
  const std::string path = dir.File("db");
  auto writer = OpenWithParts(path, 2);
  ASSERT_TRUE(writer->Create("x"));
  ASSERT_TRUE(writer->Use("x")->Index({"k"}));
  auto id = writer->Use("x")->Insert(Doc(R"({"k":7})"));
  ASSERT_TRUE(id);
  // Syncing before the snapshot and before the reader opens means the reader sees the inserted
  // document on disk.
  ASSERT_TRUE(writer->Sync());
  const auto before = Tree(path);

  // The refusal names the process holding the lock (this one) and the lock file's path.
  const std::string refused = "Database directory " + path + " is in use by process " +
                              std::to_string(::getpid()) + " (lock file " + path + "/LOCK)";
  EXPECT_EQ(ErrorOf(OpenDB(path)), refused);
  // Another process finds the file locked too (the child only makes
  // async-signal-safe calls: this process has threads).
  const std::string lockPath = path + "/LOCK";
  const pid_t child = ::fork();
  if (child == 0) {
    // flock locks belong to the open file description, so the child's own open of LOCK conflicts
    // with the parent's lock; a refused LOCK_NB attempt exits 0, a granted one exits 1.
    const int fd = ::open(lockPath.c_str(), O_RDWR);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only a normal exit with status 0 means the child was refused.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Neither the refused open nor the child's attempt changed any file.
  EXPECT_EQ(Tree(path), before);

  // The read-only open succeeds while the writer holds the lock, and finds the document both by ID
  // and through the index on "k".
  auto reader = OpenDBReadOnly(path);
  ASSERT_TRUE(reader) << reader.error().message;
  auto read = (*reader)->Use("x")->Read(*id);
  ASSERT_TRUE(read) << read.error().message;
  ResultSet found;
  ASSERT_TRUE(EvalQuery(Json(R"({"eq":7,"in":["k"]})"), *(*reader)->Use("x"), found));
  EXPECT_EQ(found, ResultSet{*id});
  ASSERT_TRUE((*reader)->Close());

  // Closing the writer releases the lock, so the next writer open succeeds.
  ASSERT_TRUE(writer->Close());
  auto next = OpenDB(path);
  ASSERT_TRUE(next) << next.error().message;
}

TEST(OpenDBTest, ReadOnlyOpenCreatesNothing) {
  TempDir dir;
  const std::string path = dir.File("db");
  // A missing directory is refused and not created; an existing empty one is refused for its
  // missing count file and stays empty.
  EXPECT_EQ(ErrorOf(OpenDBReadOnly(path)), "Database directory " + path + " does not exist");
  EXPECT_FALSE(fs::exists(path));
  fs::create_directory(path);
  EXPECT_EQ(ErrorOf(OpenDBReadOnly(path)),
            "Database config file " + path + "/number_of_partitions is missing");
  EXPECT_TRUE(fs::is_empty(path));
}

// Each test gets a fresh database with 4 partitions in its own temporary directory.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenWithParts(path_, 4);
    ASSERT_NE(db_, nullptr);
  }

  std::string Dir(const std::string& name) const { return path_ + "/" + name; }

  // Creates `name` with an index on "k" and the documents {"k": value}.
  std::map<std::int64_t, Document> Fill(const std::string& name, int count) {
    EXPECT_TRUE(db_->Create(name));
    auto col = db_->Use(name);
    EXPECT_TRUE(col->Index({"k"}));
    std::map<std::int64_t, Document> docs;
    for (int i = 0; i < count; ++i) {
      const Document doc = Doc(R"({"k":)" + std::to_string(i) + R"(,"s":"some text"})");
      auto id = col->Insert(doc);
      EXPECT_TRUE(id);
      // Keyed by the ID Insert returned, so ExpectHolds can read each document back.
      docs[*id] = doc;
    }
    return docs;
  }

  void ExpectHolds(const std::string& name, const std::map<std::int64_t, Document>& docs) {
    auto col = db_->Use(name);
    ASSERT_NE(col, nullptr) << name;
    for (const auto& [id, doc] : docs) {
      auto read = col->Read(id);
      ASSERT_TRUE(read) << name << " " << id << ": " << ErrorOf(read);
      // Compares the text forms of the JSON values, not the Documents themselves.
      EXPECT_EQ(TextForm(common::json::Value(*read)), TextForm(common::json::Value(doc)));
    }
    // The "k" index must hold exactly the entries derived from the expected documents, and the
    // "all" query below must count no more and no fewer.
    EXPECT_EQ(ColTestPeer::IndexEntries(*col, {"k"}), ExpectedEntries(docs, {"k"}));
    ResultSet all;
    ASSERT_TRUE(EvalQuery(Json(R"("all")"), *col, all));
    EXPECT_EQ(all.size(), docs.size());
  }

  TempDir dir_;
  const std::string path_ = dir_.File("db");
  std::unique_ptr<DB> db_;
};

TEST_F(DBTest, CreateMakesThePartitionFiles) {
  ASSERT_TRUE(db_->Create("x"));
  for (int i = 0; i < 4; ++i) {
    // 33554432 is 32 MiB: every partition gets its document and ID files at full length as soon as
    // the collection exists.
    EXPECT_EQ(FileLength(Dir("x/dat_") + std::to_string(i)), 33554432) << i;
    EXPECT_EQ(FileLength(Dir("x/id_") + std::to_string(i)), 33554432) << i;
  }
  EXPECT_EQ(ModeOf(Dir("x")), 0700u);
  EXPECT_EQ(ErrorOf(db_->Create("x")), "Collection x already exists");
  EXPECT_EQ(db_->AllCols(), std::vector<std::string>{"x"});
}

TEST_F(DBTest, NamesThatLeaveTheDirectoryAreRefused) {
  ASSERT_TRUE(db_->Create("x"));
  // Empty, ".", "..", names with a slash and "../outside" are refused both as new collections and
  // as rename targets; nothing is created outside the database.
  for (const std::string name : {"", ".", "..", "a/b", "../outside"}) {
    EXPECT_THAT(ErrorOf(db_->Create(name)), HasSubstr("is not valid")) << name;
    EXPECT_THAT(ErrorOf(db_->Rename("x", name)), HasSubstr("is not valid")) << name;
  }
  EXPECT_EQ(db_->AllCols(), std::vector<std::string>{"x"});
  EXPECT_FALSE(fs::exists(dir_.File("outside")));
}

TEST_F(DBTest, RenameChecksNamesInOrder) {
  ASSERT_TRUE(db_->Create("x"));
  ASSERT_TRUE(db_->Create("y"));
  // The expected messages fix the order: a missing source is reported first (z to z), then equal
  // names (x to x), then a taken target (x to y).
  EXPECT_EQ(ErrorOf(db_->Rename("x", "x")), "Old and new names are the same");
  EXPECT_EQ(ErrorOf(db_->Rename("x", "y")), "Collection y already exists");
  EXPECT_EQ(ErrorOf(db_->Rename("z", "y")), "Collection z does not exist");
  EXPECT_EQ(ErrorOf(db_->Rename("z", "z")), "Collection z does not exist");
}

TEST_F(DBTest, RenameMovesDocumentsAndIndexes) {
  const auto docs = Fill("x", 30);
  // A handle taken before the rename reports closed afterwards, under its old name.
  auto old = db_->Use("x");
  ASSERT_TRUE(db_->Rename("x", "y"));
  EXPECT_EQ(db_->AllCols(), std::vector<std::string>{"y"});
  EXPECT_FALSE(fs::exists(Dir("x")));
  ExpectHolds("y", docs);
  EXPECT_EQ(ErrorOf(old->Read(docs.begin()->first)), "Collection x is closed");
}

TEST_F(DBTest, RenameThatCannotMoveTheDirectoryKeepsTheOldName) {
  const auto docs = Fill("x", 10);
  // A plain file named blocker is not a collection, so the name checks pass and only the directory
  // move fails.
  WriteWholeFile(Dir("blocker"), "a plain file is in the way");
  EXPECT_THAT(ErrorOf(db_->Rename("x", "blocker")), HasSubstr("rename"));
  EXPECT_EQ(db_->AllCols(), std::vector<std::string>{"x"});
  ExpectHolds("x", docs);
}

TEST_F(DBTest, RenameThatCannotReopenRegistersNeitherNameAndKeepsTheData) {
  const auto docs = Fill("x", 10);
  {
    // dat_3 is emptied behind the store's back; reopening must grow it,
    // which the size limit forbids.
    docstore::testing::FileSizeLimit limit(1024 * 1024);
    // Emptying dat_3 forces the reopen under the new name to grow it back to 32 MiB, past the 1
    // MiB limit; the limit ends with the block.
    ASSERT_EQ(::truncate(Dir("x/dat_3").c_str(), 0), 0);
    EXPECT_THAT(ErrorOf(db_->Rename("x", "y")), HasSubstr("dat_3"));
  }
  EXPECT_TRUE(db_->AllCols().empty());
  EXPECT_EQ(db_->Use("x"), nullptr);
  EXPECT_EQ(db_->Use("y"), nullptr);
  // The directory has already moved to y with its files, yet neither name is registered.
  EXPECT_TRUE(fs::exists(Dir("y/dat_0")));
  EXPECT_TRUE(fs::exists(Dir("y/k/0")));
  EXPECT_FALSE(fs::exists(Dir("x")));
}

TEST_F(DBTest, TruncateKeepsIndexesButNoDocuments) {
  Fill("x", 20);
  EXPECT_EQ(ErrorOf(db_->Truncate("nothing")), "Collection nothing does not exist");
  ASSERT_TRUE(db_->Truncate("x"));
  auto col = db_->Use("x");
  EXPECT_EQ(col->AllIndexes(), std::vector<Path>{{"k"}});
  int calls = 0;
  col->ForEachDoc([&](std::int64_t, std::string) {
    ++calls;
    return true;
  });
  // Truncate keeps the index definition but the walk visits no document, and the queries below
  // over "all", has, eq and a range all come back empty.
  EXPECT_EQ(calls, 0);
  for (const char* query : {R"("all")", R"({"has":["k"]})", R"({"eq":1,"in":["k"]})",
                            R"({"int-from":0,"int-to":30,"in":["k"]})"}) {
    ResultSet ids;
    ASSERT_TRUE(EvalQuery(Json(query), *col, ids));
    EXPECT_TRUE(ids.empty()) << query;
  }
  // The collection works on as before.
  auto id = col->Insert(Doc(R"({"k":5})"));
  ASSERT_TRUE(id);
  ResultSet ids;
  ASSERT_TRUE(EvalQuery(Json(R"({"eq":5,"in":["k"]})"), *col, ids));
  EXPECT_EQ(ids, ResultSet{*id});
}

TEST_F(DBTest, DropRemovesTheCollectionAndItsDirectory) {
  Fill("x", 5);
  EXPECT_EQ(ErrorOf(db_->Drop("nothing")), "Collection nothing does not exist");
  ASSERT_TRUE(db_->Drop("x"));
  EXPECT_FALSE(fs::exists(Dir("x")));
  EXPECT_TRUE(db_->AllCols().empty());
  // After Drop the name can be created again, and the new collection starts with no documents.
  ASSERT_TRUE(db_->Create("x"));  // the name is free again
  EXPECT_EQ(db_->Use("x")->ApproxDocCount(), 0);
}

TEST_F(DBTest, CollectionsAndDocumentsSurviveReopening) {
  const auto docs = Fill("x", 25);
  // An empty collection must survive the reopen as well.
  Fill("y", 0);
  ASSERT_TRUE(db_->Close());
  auto reopened = OpenDB(path_);
  ASSERT_TRUE(reopened) << reopened.error().message;
  db_ = std::move(*reopened);
  EXPECT_EQ(Sorted(db_->AllCols()), (std::vector<std::string>{"x", "y"}));
  ExpectHolds("x", docs);
}

TEST_F(DBTest, CloseTwiceSucceedsAndAClosedDatabaseRefusesWork) {
  Fill("x", 3);
  ASSERT_TRUE(db_->Close());
  // Closing twice and syncing after close succeed; every other call after close is refused with
  // the database's closed message.
  EXPECT_TRUE(db_->Close());
  EXPECT_TRUE(db_->Sync());
  const std::string closed = "Database " + path_ + " is closed";
  EXPECT_EQ(ErrorOf(db_->Create("y")), closed);
  EXPECT_EQ(ErrorOf(db_->Drop("x")), closed);
  EXPECT_EQ(ErrorOf(db_->Dump(dir_.File("dump"))), closed);
  // Use still returns a handle after close, but its work is refused with the collection's closed
  // message.
  EXPECT_EQ(ErrorOf(db_->Use("x")->Insert(Doc("{}"))), "Collection x is closed");
}

TEST_F(DBTest, DumpCopiesTheTreeOnce) {
  Fill("x", 40);
  Fill("y", 3);
  const std::string dest = dir_.File("dump");
  ASSERT_TRUE(db_->Dump(dest));
  auto original = Tree(path_);
  // The copy must match the original tree file by file, LOCK aside, and keep each data file's full
  // 32 MiB length.
  original.erase("LOCK");  // the lock belongs to this process, not to the copy
  EXPECT_EQ(Tree(dest), original);
  EXPECT_EQ(FileLength(dest + "/x/dat_0"), 33554432);

  // A second dump to the same place is refused at the first file that exists,
  // number_of_partitions.
  EXPECT_EQ(ErrorOf(db_->Dump(dest)),
            "Destination file " + dest + "/number_of_partitions already exists");
  EXPECT_THAT(ErrorOf(db_->Dump(path_ + "/inside")), HasSubstr("inside the database"));
  EXPECT_THAT(ErrorOf(db_->Dump(path_)), HasSubstr("inside the database"));
  // A destination inside the database, or the database itself, is refused before anything is made
  // there.
  EXPECT_FALSE(fs::exists(path_ + "/inside"));

  // The copy is a database of its own.
  auto copy = OpenDB(dest);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(Sorted((*copy)->AllCols()), (std::vector<std::string>{"x", "y"}));
}

TEST_F(DBTest, ScrubCompactsAndKeepsEveryDocument) {
  auto docs = Fill("x", 60);
  auto col = db_->Use("x");
  int i = 0;
  // i counts every original document while the iterator moves only when nothing was erased. Of 60
  // documents, 20 are deleted, 20 grow past their room and move, 20 stay; 40 remain.
  for (auto it = docs.begin(); it != docs.end(); ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE(col->Delete(it->first));
      it = docs.erase(it);
      continue;
    }
    if (i % 3 == 1) {  // outgrows its room: the record moves
      it->second =
          Doc(R"({"k":)" + std::to_string(i) + R"(,"s":")" + std::string(100, 'g') + "\"}");
      ASSERT_TRUE(col->Update(it->first, it->second));
    }
    ++it;
  }
  EXPECT_EQ(ErrorOf(db_->Scrub("nothing")), "Collection nothing does not exist");
  ASSERT_TRUE(db_->Scrub("x"));
  ExpectHolds("x", docs);
  // Scrub replaces the collection, so a handle taken before it reports closed.
  EXPECT_EQ(ErrorOf(col->Read(docs.begin()->first)), "Collection x is closed");

  // Only live records remain: the records laid end to end fill the used
  // part exactly.
  auto scrubbed = db_->Use("x");
  // In each of the 4 partitions the live records, header plus room, must add up to Used exactly:
  // no deleted or moved records and no gaps remain.
  for (std::size_t p = 0; p < 4; ++p) {
    const data::Collection& file = ColTestPeer::DocumentFile(*scrubbed, p);
    std::int64_t live = 0;
    file.ForEachDoc([&](std::int64_t, std::string_view room) {
      live += data::DocHeaderLen + static_cast<std::int64_t>(room.size());
      return true;
    });
    EXPECT_EQ(live, file.Used) << "partition " << p;
  }
  // No working directory named "scrub-…" may be left behind.
  for (const auto& entry : fs::directory_iterator(path_))
    EXPECT_FALSE(entry.path().filename().string().starts_with("scrub-")) << entry.path();
}

TEST_F(DBTest, ScrubThatCannotCopyLeavesTheCollectionAsItWas) {
  const auto docs = Fill("x", 10);
  {
    // With a 1 MiB file size limit the copy's 32 MiB files cannot be made, so the scrub fails with
    // a non-empty message, and the collection and its index stay as they were.
    docstore::testing::FileSizeLimit limit(1024 * 1024);  // the copy's files cannot be made
    EXPECT_THAT(ErrorOf(db_->Scrub("x")), ::testing::Not(::testing::IsEmpty()));
  }
  ExpectHolds("x", docs);
  for (const auto& entry : fs::directory_iterator(path_))
    EXPECT_FALSE(entry.path().filename().string().starts_with("scrub-")) << entry.path();
}

TEST_F(DBTest, SyncSucceedsWithOpenCollections) {
  // Sync with open collections returns success.
  Fill("x", 3);
  EXPECT_TRUE(db_->Sync());
}

}  // namespace
}  // namespace docstore::db
