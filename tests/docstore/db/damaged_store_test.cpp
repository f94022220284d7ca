// Damaged store directories: a store written once is copied for each case,
// one of its files is damaged in a fixed way (truncated, zero-filled,
// bit-flipped, junk appended, removed, a wrong partition count), and then:
//   - opening succeeds, or fails with a message that names the problem;
//   - every document the damage did not touch reads back unchanged, before
//     and after a scrub, and nothing that could be read before the scrub is
//     lost by it;
//   - after the scrub the index holds exactly the entries of the documents.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "docstore/data/collection.h"
#include "docstore/data/hash_table.h"
#include "docstore/data/varint.h"
#include "tests/docstore/db/db_test_util.h"

namespace docstore::db {
namespace {

using testing::Doc;
using ::testing::HasSubstr;
using testing::OpenWithParts;
namespace fs = std::filesystem;

const Path kIndexed = {"k"};

// One file of the pristine store: its length and its data extents.
struct KeptFile {
  std::string relative;
  std::int64_t size = 0;
  std::vector<std::pair<std::int64_t, std::string>> extents;
};

KeptFile Keep(const std::string& root, const std::string& relative) {
  KeptFile kept{relative, 0, {}};
  const int fd = ::open((root + "/" + relative).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << relative;
  kept.size = ::lseek(fd, 0, SEEK_END);
  for (off_t at = 0; at < kept.size;) {
    const off_t start = ::lseek(fd, at, SEEK_DATA);
    if (start < 0) break;
    off_t end = ::lseek(fd, start, SEEK_HOLE);
    if (end <= start) end = kept.size;
    std::string bytes(static_cast<std::size_t>(end - start), '\0');
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), start), static_cast<ssize_t>(bytes.size()));
    kept.extents.emplace_back(start, std::move(bytes));
    at = end;
  }
  ::close(fd);
  return kept;
}

// A directory in memory where there is one: every close writes the files
// out, which on a disk would cost more than the whole test.
class MemoryTempDir {
 public:
  MemoryTempDir() {
    std::string pattern = (fs::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                        : fs::temp_directory_path().string()) +
                          "/quorvel_damaged_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  MemoryTempDir(const MemoryTempDir&) = delete;
  MemoryTempDir& operator=(const MemoryTempDir&) = delete;
  ~MemoryTempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Where a document lives: its record in dat_0 and its entry in id_0.
struct Placed {
  std::int64_t id = 0;
  Document doc;
  std::int64_t record = 0;     // position of the record
  std::int64_t recordEnd = 0;  // position after its room
  std::int64_t entry = 0;      // offset of its ID-table entry
};

// The pristine store: one partition, collection "gadgets" indexed on [k],
// twelve documents "n": 0..11 of which n=2 is deleted, n=7 has moved to the
// end of the file, and n=5 is a large one (a room over 1024 bytes).
class Pristine {
 public:
  Pristine() {
    const std::string root = dir_.File("store");
    auto db = OpenWithParts(root, 1);
    DocumentIdSource().Seed(77);
    EXPECT_TRUE(db->Create("gadgets"));
    auto col = db->Use("gadgets");
    EXPECT_TRUE(col->Index(kIndexed));
    std::map<int, std::int64_t> ids;
    for (int n = 0; n < 12; ++n) {
      const std::string text = R"({"n":)" + std::to_string(n) + R"(,"k":")" +
                               std::to_string(n % 4) + R"(","s":")" +
                               std::string(n == 5 ? 1500 : 10, 's') + "\"}";
      auto id = col->Insert(Doc(text));
      EXPECT_TRUE(id);
      ids[n] = *id;
    }
    EXPECT_TRUE(col->Delete(ids[2]));
    EXPECT_TRUE(
        col->Update(ids[7], Doc(R"({"n":7,"k":"moved","s":")" + std::string(60, 'm') + "\"}")));
    EXPECT_TRUE(db->Close());
    db.reset();

    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string relative = fs::relative(entry.path(), root).string();
      if (entry.is_directory()) {
        dirs_.push_back(relative);
      } else {
        files_.push_back(Keep(root, relative));
      }
    }
    std::sort(dirs_.begin(), dirs_.end());
    Locate(root, ids);
  }

  // Writes the pristine store to `dir` (sparse, as it was).
  void RestoreTo(const std::string& dir) const {
    fs::create_directories(dir);
    for (const std::string& sub : dirs_)
      fs::create_directories(dir + "/" + sub);
    for (const KeptFile& file : files_) {
      const int fd =
          ::open((dir + "/" + file.relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0) << file.relative;
      for (const auto& [offset, bytes] : file.extents) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
      }
      ASSERT_EQ(::ftruncate(fd, file.size), 0);
      ::close(fd);
    }
  }

  // The live documents by their "n".
  const std::map<int, Placed>& docs() const { return docs_; }

 private:
  void Locate(const std::string& root, const std::map<int, std::int64_t>& ids) {
    const std::string dat = docstore::testing::ReadWholeFile(root + "/gadgets/dat_0");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(dat.data());
    std::int64_t position = 0;
    while (position + data::DocHeaderLen < static_cast<std::int64_t>(dat.size()) &&
           bytes[position] <= 1) {
      const auto room = data::ReadVarint(bytes + position + 1, data::kMaxVarintLen);
      if (!room.ok || room.value <= 0) break;
      const std::int64_t end = position + data::DocHeaderLen + room.value;
      if (bytes[position] == data::kDocLive) {
        const Document doc = Doc(data::WithoutPadding(
            std::string_view(dat).substr(static_cast<std::size_t>(position + data::DocHeaderLen),
                                         static_cast<std::size_t>(room.value))));
        const int n = static_cast<int>(doc.at("n").as_double());
        docs_[n] = Placed{ids.at(n), doc, position, end, 0};
      }
      position = end;
    }
    const std::string table = docstore::testing::ReadWholeFile(root + "/gadgets/id_0");
    for (auto& [n, placed] : docs_) {
      const std::int64_t bucket = data::KeyBucket(placed.id) * data::BucketLen;
      for (std::int64_t e = 0; e < data::EntriesPerBucket; ++e) {
        const std::int64_t entry = bucket + data::BucketHeaderLen + e * data::EntryLen;
        const auto* raw = reinterpret_cast<const std::uint8_t*>(table.data()) + entry;
        if (raw[0] == 1 && data::ReadVarint(raw + 1, data::kMaxVarintLen).value == placed.id) {
          placed.entry = entry;
        }
      }
      EXPECT_NE(placed.entry, 0) << "no ID-table entry for n=" << n;
    }
    EXPECT_EQ(docs_.size(), 11u);
  }

  MemoryTempDir dir_;
  std::vector<std::string> dirs_;
  std::vector<KeptFile> files_;
  std::map<int, Placed> docs_;
};

enum class Op { kTruncate, kZero, kFlip, kAppend, kRemove, kWrite };

// Where a damage hits, worked out from the pristine layout.
struct Target {
  std::int64_t offset = 0;
  std::int64_t length = 0;  // bytes zeroed (kZero); the mask (kFlip)
};
using Locate = std::function<Target(const Pristine&, std::int64_t fileSize)>;

// Which documents a damage takes away (they may or may not survive).
using Touches = std::function<bool(const Placed&)>;

struct DamageCase {
  const char* name;
  const char* file;  // relative to the store directory
  Op op;
  Locate where;
  Touches touches;
  const char* openError = nullptr;  // the failure opening must give, if any
  std::string bytes = {};           // kAppend, kWrite
};

const Placed& N(const Pristine& store, int n) {
  return store.docs().at(n);
}
Locate At(std::int64_t offset, std::int64_t length = 0) {
  return [=](const Pristine&, std::int64_t) { return Target{offset, length}; };
}
Locate Whole() {
  return [](const Pristine&, std::int64_t size) { return Target{0, size}; };
}
Locate Record(int n, std::int64_t delta, std::int64_t length = 0) {
  return [=](const Pristine& s, std::int64_t) { return Target{N(s, n).record + delta, length}; };
}
Locate WholeRecord(int n) {
  return [=](const Pristine& s, std::int64_t) {
    return Target{N(s, n).record, N(s, n).recordEnd - N(s, n).record};
  };
}
Locate Entry(int n, std::int64_t delta, std::int64_t length = 0) {
  return [=](const Pristine& s, std::int64_t) { return Target{N(s, n).entry + delta, length}; };
}
Locate BucketOf(int n, std::int64_t delta, std::int64_t length = 0) {
  return [=](const Pristine& s, std::int64_t) {
    return Target{data::KeyBucket(N(s, n).id) * data::BucketLen + delta, length};
  };
}

Touches Nothing() {
  return [](const Placed&) { return false; };
}
Touches All() {
  return [](const Placed&) { return true; };
}
Touches Only(int n) {
  return [=](const Placed& placed) { return placed.doc.at("n").as_double() == n; };
}
const char kDat[] = "gadgets/dat_0";
const char kId[] = "gadgets/id_0";
const char kIndex[] = "gadgets/k/0";
const char kCount[] = "number_of_partitions";

std::vector<DamageCase> Cases() {
  return {
      // The document file.
      {"dat truncated to 0", kDat, Op::kTruncate, At(0), All()},
      {"dat truncated mid-header", kDat, Op::kTruncate, Record(6, 5), nullptr},
      {"dat truncated mid-record", kDat, Op::kTruncate, Record(6, 14), nullptr},
      {"dat zero-filled whole", kDat, Op::kZero, Whole(), All()},
      {"dat header zeroed", kDat, Op::kZero, Record(3, 0, data::DocHeaderLen), Only(3)},
      {"dat record zeroed", kDat, Op::kZero, WholeRecord(4), Only(4)},
      {"dat large record zeroed", kDat, Op::kZero, WholeRecord(5), Only(5)},
      {"dat validity flipped", kDat, Op::kFlip, Record(3, 0, 0x02), Only(3)},
      {"dat room flipped", kDat, Op::kFlip, Record(3, 1, 0x40), Only(3)},
      {"dat text flipped", kDat, Op::kFlip, Record(4, data::DocHeaderLen, 0x80), Only(4)},
      {"dat junk appended", kDat, Op::kAppend, At(0), Nothing(), nullptr, "\x01\x90\x03{junk"},
      {"dat removed", kDat, Op::kRemove, At(0), All()},
      // The ID table.
      {"id truncated to 0", kId, Op::kTruncate, At(0), All()},
      {"id truncated mid-bucket", kId, Op::kTruncate, BucketOf(6, 100), nullptr},
      {"id truncated mid-entry", kId, Op::kTruncate, Entry(6, 7), nullptr},
      {"id zero-filled whole", kId, Op::kZero, Whole(), All()},
      {"id bucket header zeroed", kId, Op::kZero, BucketOf(6, 0, data::BucketHeaderLen), Nothing()},
      {"id entry zeroed", kId, Op::kZero, Entry(6, 0, data::EntryLen), Only(6)},
      {"id bucket link flipped", kId, Op::kFlip, BucketOf(6, 0, 0x7f), Nothing()},
      {"id in-use flipped", kId, Op::kFlip, Entry(6, 0, 0x01), Only(6)},
      {"id key flipped", kId, Op::kFlip, Entry(6, 1, 0x04), Only(6)},
      // The key's zig-zag sign bit: the entry names a negative ID.
      {"id key made negative", kId, Op::kFlip, Entry(6, 1, 0x01), Only(6)},
      {"id position flipped", kId, Op::kFlip, Entry(6, 11, 0x10), Only(6)},
      {"id junk appended", kId, Op::kAppend, At(0), Nothing(), nullptr, "\x01\x02\x03junk"},
      {"id removed", kId, Op::kRemove, At(0), All()},
      // The index table: the documents stay, the scrub rebuilds it.
      {"index truncated to 0", kIndex, Op::kTruncate, At(0), Nothing()},
      {"index truncated mid-bucket", kIndex, Op::kTruncate, At(27000 * data::BucketLen + 7),
       Nothing()},
      {"index zero-filled whole", kIndex, Op::kZero, Whole(), Nothing()},
      {"index bucket link flipped", kIndex, Op::kFlip, At(27000 * data::BucketLen, 0xff),
       Nothing()},
      {"index junk appended", kIndex, Op::kAppend, At(0), Nothing(), nullptr, "junk"},
      {"index removed", kIndex, Op::kRemove, At(0), Nothing()},
      // The partition count.
      {"count says 2", kCount, Op::kWrite, At(0), All(), "number_of_partitions", "2"},
      {"count says 0", kCount, Op::kWrite, At(0), All(), "must be from 1 to 128", "0"},
      {"count is junk", kCount, Op::kWrite, At(0), All(), "is not a decimal integer", "1x"},
      {"count truncated to 0", kCount, Op::kTruncate, At(0), All(), "is not a decimal integer"},
      {"count removed", kCount, Op::kRemove, At(0), All(),
       "Please manually repair database partition number config file"},
  };
}

// A truncation takes the documents whose bytes (record or ID-table entry)
// reach past the cut.
Touches CutTouches(const std::string& file, std::int64_t offset) {
  if (file == kDat) return [=](const Placed& p) { return p.recordEnd > offset; };
  if (file == kId) return [=](const Placed& p) { return p.entry + data::EntryLen > offset; };
  return Nothing();
}

void Damage(const DamageCase& c, const std::string& path, const Target& target) {
  switch (c.op) {
    case Op::kTruncate:
      ASSERT_EQ(::truncate(path.c_str(), target.offset), 0);
      break;
    case Op::kZero: {
      const int fd = ::open(path.c_str(), O_WRONLY);
      const std::string zeros(
          static_cast<std::size_t>(std::min<std::int64_t>(target.length, 1 << 20)), '\0');
      for (std::int64_t done = 0; done < target.length;) {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(target.length - done, static_cast<std::int64_t>(zeros.size())));
        ASSERT_EQ(::pwrite(fd, zeros.data(), n, target.offset + done), static_cast<ssize_t>(n));
        done += static_cast<std::int64_t>(n);
      }
      ::close(fd);
      break;
    }
    case Op::kFlip: {
      const int fd = ::open(path.c_str(), O_RDWR);
      std::uint8_t byte = 0;
      ASSERT_EQ(::pread(fd, &byte, 1, target.offset), 1);
      byte ^= static_cast<std::uint8_t>(target.length);
      ASSERT_EQ(::pwrite(fd, &byte, 1, target.offset), 1);
      ::close(fd);
      break;
    }
    case Op::kAppend: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
      ::close(fd);
      break;
    }
    case Op::kRemove:
      ASSERT_EQ(::unlink(path.c_str()), 0);
      break;
    case Op::kWrite:
      docstore::testing::WriteWholeFile(path, c.bytes);
      break;
  }
}

// Every document a full walk lists that reads back, by ID.
std::map<std::int64_t, Document> Readable(Col& col) {
  std::vector<std::int64_t> ids;
  col.ForEachDoc([&](std::int64_t id, const std::string&) {
    ids.push_back(id);
    return true;
  });
  std::map<std::int64_t, Document> docs;
  for (const std::int64_t id : ids) {
    auto doc = col.Read(id);
    if (doc) {
      docs[id] = std::move(*doc);
    } else {
      EXPECT_FALSE(doc.error().message.empty());
    }
  }
  return docs;
}

class DamagedStoreTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  static void SetUpTestSuite() { pristine_ = new Pristine(); }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }
  static Pristine* pristine_;
  MemoryTempDir dir_;
};
Pristine* DamagedStoreTest::pristine_ = nullptr;

TEST_P(DamagedStoreTest, OpensOrExplainsAndScrubKeepsWhatCanBeRead) {
  const DamageCase& c = GetParam();
  const std::string root = dir_.File("store");
  pristine_->RestoreTo(root);
  const std::string path = root + "/" + c.file;
  const Target target = c.where(*pristine_, docstore::testing::FileLength(path));
  Damage(c, path, target);
  const Touches touches = c.touches ? c.touches : CutTouches(c.file, target.offset);

  auto db = OpenDB(root);
  if (c.openError != nullptr) {
    ASSERT_FALSE(db) << "opening should fail";
    EXPECT_THAT(db.error().message, HasSubstr(c.openError));
    return;
  }
  ASSERT_TRUE(db) << db.error().message;
  auto col = (*db)->Use("gadgets");
  ASSERT_NE(col, nullptr);

  // Untouched documents read back as they were, damage or not.
  for (const auto& [n, placed] : pristine_->docs()) {
    if (touches(placed)) continue;
    auto doc = col->Read(placed.id);
    ASSERT_TRUE(doc) << "n=" << n << ": " << doc.error().message;
    EXPECT_EQ(*doc, placed.doc) << "n=" << n;
  }
  const auto before = Readable(*col);

  ASSERT_TRUE((*db)->Scrub("gadgets"));
  col = (*db)->Use("gadgets");
  ASSERT_NE(col, nullptr);
  const auto after = Readable(*col);
  for (const auto& [id, doc] : before) {
    const auto found = after.find(id);
    ASSERT_NE(found, after.end()) << "scrub lost " << id;
    EXPECT_EQ(found->second, doc) << id;
  }
  for (const auto& [n, placed] : pristine_->docs()) {
    if (!touches(placed)) {
      EXPECT_TRUE(after.contains(placed.id)) << "n=" << n;
    }
  }
  // The index agrees with the documents.
  EXPECT_EQ(ColTestPeer::IndexEntries(*col, kIndexed), ExpectedEntries(after, kIndexed));
  EXPECT_TRUE((*db)->Close());
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedStoreTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char ch) {
                                 return !std::isalnum(static_cast<unsigned char>(ch));
                               },
                               '_');
                           return name;
                         });

}  // namespace
}  // namespace docstore::db
