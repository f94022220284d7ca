// Col: indexes (Index, Unindex, AllIndexes and the entries documents get)
// and walking and counting documents.
#include "docstore/db/col.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "docstore/db/query.h"
#include "tests/docstore/db/db_test_util.h"

namespace docstore::db {
namespace {

using testing::Doc;
using testing::ErrorOf;
using testing::Json;
using testing::OpenWithParts;
using testing::TempDir;
namespace fs = std::filesystem;

class ColTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is opened with 4 parts, which gives each index 4 table files, named 0 to 3.
    db_ = OpenWithParts(DbPath(), 4);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Create("x"));
    col_ = db_->Use("x");
  }

  std::string DbPath() const { return dir_.File("db"); }

  std::int64_t Insert(std::string_view json) {
    auto id = col_->Insert(Doc(json));
    EXPECT_TRUE(id) << ErrorOf(id);
    // docs_ mirrors what the collection must hold; a failed insert is stored under -1.
    docs_[id.value_or(-1)] = Doc(json);
    return id.value_or(-1);
  }

  ResultSet Query(std::string_view json) {
    ResultSet ids;
    auto status = EvalQuery(Json(json), *col_, ids);
    EXPECT_TRUE(status) << ErrorOf(status);
    return ids;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<Col> col_;
  std::map<std::int64_t, Document> docs_;  // what the collection must hold
};

// ReadText hands out the stored text without its padding, also after an
// update made the record's room larger than its text; a missing document is
// "Document does not exist" and the callback is not called.
TEST_F(ColTest, ReadTextGivesTheStoredTextWithoutPadding) {
  const std::int64_t id = Insert(R"({"b":"long value that leaves room","a":1})");
  // The shorter update fits in place, so the room stays larger than the text and ReadText must cut
  // the padding.
  ASSERT_TRUE(col_->Update(id, Doc(R"({"a":2})")));
  std::string seen;
  ASSERT_TRUE(col_->ReadText(id, [&](std::string_view text) { seen = text; }));
  EXPECT_EQ(seen, R"({"a":2})");

  bool called = false;
  // id + 1 lies inside the first record, so no document starts there.
  auto missing = col_->ReadText(id + 1, [&](std::string_view) { called = true; });
  EXPECT_FALSE(missing);
  EXPECT_FALSE(called);
  auto negative = col_->ReadText(-1, [&](std::string_view) { called = true; });
  EXPECT_FALSE(negative);
  EXPECT_FALSE(called);
}

TEST_F(ColTest, IndexCreatesItsTablesAndIndexesExistingDocuments) {
  const std::int64_t one = Insert(R"({"a":{"b":1}})");
  const std::int64_t two = Insert(R"({"a":{"b":"two"}})");
  Insert(R"({"a":{"c":3}})");
  ASSERT_TRUE(col_->Index({"a", "b"}));
  for (int j = 0; j < 4; ++j)
    EXPECT_TRUE(fs::is_regular_file(DbPath() + "/x/a!b/" + std::to_string(j))) << j;
  EXPECT_EQ(ColTestPeer::IndexEntries(*col_, {"a", "b"}), ExpectedEntries(docs_, {"a", "b"}));
  // Only the document with a value at a.b gets an entry; the one with a.c has none.
  EXPECT_EQ(Query(R"({"eq":1,"in":["a","b"]})"), ResultSet{one});
  EXPECT_EQ(Query(R"({"has":["a","b"]})"), (ResultSet{one, two}));

  EXPECT_EQ(ErrorOf(col_->Index({"a", "b"})), "Path [a b] is already indexed");
  EXPECT_EQ(ErrorOf(col_->Unindex({"c"})), "Path [c] is not indexed");
}

TEST_F(ColTest, UnindexRemovesTheIndexAndItsFiles) {
  ASSERT_TRUE(col_->Index({"a"}));
  ASSERT_TRUE(col_->Index({"b", "c"}));
  std::set<Path> paths;
  for (const Path& path : col_->AllIndexes())
    paths.insert(path);
  EXPECT_EQ(paths, (std::set<Path>{{"a"}, {"b", "c"}}));

  ASSERT_TRUE(col_->Unindex({"a"}));
  EXPECT_FALSE(fs::exists(DbPath() + "/x/a"));
  EXPECT_EQ(col_->AllIndexes(), (std::vector<Path>{{"b", "c"}}));
  ResultSet ids;
  EXPECT_EQ(ErrorOf(EvalQuery(Json(R"({"has":["a"]})"), *col_, ids)),
            "Please index [a] and retry query map[has:[a]]");
  // Indexing it again starts from the documents, not from old files.
  const std::int64_t id = Insert(R"({"a":"v"})");
  ASSERT_TRUE(col_->Index({"a"}));
  EXPECT_EQ(Query(R"({"eq":"v","in":["a"]})"), ResultSet{id});
}

TEST_F(ColTest, PathsThatCannotNameADirectoryAreRefused) {
  // Refused: an empty path, an empty segment, "." and "..", and segments with "/" or "!", which
  // are the characters used in the index's directory name.
  const Path refused[] = {{}, {""}, {".."}, {"."}, {"a/b"}, {"a!b"}, {"a", "b!c"}};
  for (const Path& path : refused) {
    EXPECT_EQ(ErrorOf(col_->Index(path)), "Path " + PathText(path) + " cannot be indexed");
  }
  EXPECT_TRUE(col_->AllIndexes().empty());
  // Nothing was created beside the partition files.
  for (const auto& entry : fs::directory_iterator(DbPath() + "/x"))
    EXPECT_FALSE(entry.is_directory()) << entry.path();
}

TEST_F(ColTest, AnIndexThatCannotBeCreatedLeavesNothing) {
  Insert(R"({"a":1})");
  {
    // New table files cannot reach their size.
    docstore::testing::FileSizeLimit limit(1024 * 1024);
    EXPECT_THAT(ErrorOf(col_->Index({"a"})), ::testing::Not(::testing::IsEmpty()));
  }
  EXPECT_TRUE(col_->AllIndexes().empty());
  EXPECT_FALSE(fs::exists(DbPath() + "/x/a"));
  ASSERT_TRUE(col_->Index({"a"}));
  EXPECT_EQ(ColTestPeer::IndexEntries(*col_, {"a"}), ExpectedEntries(docs_, {"a"}));
}

TEST_F(ColTest, EntriesFollowTheValuesAtThePath) {
  ASSERT_TRUE(col_->Index({"tags"}));
  ASSERT_TRUE(col_->Index({"n"}));
  const std::int64_t tagged = Insert(R"({"tags":["x","y","x"]})");
  Insert(R"({"other":1})");             // no value at either path: no entry
  Insert(R"({"tags":null,"n":null})");  // nulls are never indexed
  const std::int64_t number = Insert(R"({"n":1})");
  const std::int64_t text = Insert(R"({"n":"1"})");
  const std::int64_t million = Insert(R"({"n":1000000})");
  const std::int64_t millionText = Insert(R"({"n":"1e+06"})");

  const Entries tags = ColTestPeer::IndexEntries(*col_, {"tags"});
  EXPECT_EQ(tags,
            (Entries{{StrHash("x"), tagged}, {StrHash("x"), tagged}, {StrHash("y"), tagged}}));
  EXPECT_EQ(ColTestPeer::IndexEntries(*col_, {"n"}), ExpectedEntries(docs_, {"n"}));
  // A number and its text share a key.
  EXPECT_EQ(Query(R"({"eq":1,"in":["n"]})"), (ResultSet{number, text}));
  EXPECT_EQ(Query(R"({"eq":1000000,"in":["n"]})"), (ResultSet{million, millionText}));

  ASSERT_TRUE(col_->Delete(tagged));
  // Deleting the document removes all its entries, repeats included.
  EXPECT_TRUE(ColTestPeer::IndexEntries(*col_, {"tags"}).empty());
}

TEST_F(ColTest, IndexesStayExactThroughUpdatesDeletesAndReopening) {
  ASSERT_TRUE(col_->Index({"k"}));
  ASSERT_TRUE(col_->Index({"list", "v"}));
  std::mt19937 random(7);
  const auto someDoc = [&]() {
    const int k = static_cast<int>(random() % 20);
    std::string value = std::to_string(k);
    if (k % 2 == 0) {  // even keys as text, odd ones as numbers
      value.insert(value.begin(), '"');
      value.push_back('"');
    }
    std::string json = R"({"k":)" + value;
    // Only the first list element has a v to index; "w" is a string value, and 7 is not an object
    // so has no v.
    json += R"(,"list":[{"v":)" + std::to_string(random() % 5) + R"(},{"v":"w"},7])";
    // Padding added to some documents makes updates sometimes fit their room and sometimes move
    // the record.
    if (random() % 3 == 0) json += R"(,"pad":")" + std::string(random() % 300, 'p') + "\"";
    return json + "}";
  };
  for (int i = 0; i < 200; ++i)
    Insert(someDoc());
  std::vector<std::int64_t> ids;
  for (const auto& [id, doc] : docs_)
    ids.push_back(id);
  // Every third document is updated and every third deleted; the rest stay as inserted.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i % 3 == 0) {
      const std::string json = someDoc();
      ASSERT_TRUE(col_->Update(ids[i], Doc(json)));
      docs_[ids[i]] = Doc(json);
    } else if (i % 3 == 1) {
      ASSERT_TRUE(col_->Delete(ids[i]));
      docs_.erase(ids[i]);
    }
  }
  const auto check = [&](Col& col) {
    EXPECT_EQ(ColTestPeer::IndexEntries(col, {"k"}), ExpectedEntries(docs_, {"k"}));
    EXPECT_EQ(ColTestPeer::IndexEntries(col, {"list", "v"}), ExpectedEntries(docs_, {"list", "v"}));
    for (const auto& [id, doc] : docs_) {
      auto read = col.Read(id);
      ASSERT_TRUE(read) << id;
      EXPECT_EQ(TextForm(common::json::Value(*read)), TextForm(common::json::Value(doc)));
    }
  };
  check(*col_);

  ASSERT_TRUE(db_->Close());
  // Reopening rebuilds the collection from its files, so the index entries must survive the close.
  auto reopened = OpenDB(DbPath());
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto col = (*reopened)->Use("x");
  ASSERT_NE(col, nullptr);
  check(*col);
}

TEST_F(ColTest, ForEachDocVisitsEveryDocumentOnceAndStopsWhenAsked) {
  int calls = 0;
  // The empty collection gives no calls.
  col_->ForEachDoc([&](std::int64_t, std::string) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 0);

  for (int i = 0; i < 50; ++i)
    Insert(R"({"i":)" + std::to_string(i) + "}");
  std::multiset<std::int64_t> seen;
  col_->ForEachDoc([&](std::int64_t id, std::string bytes) {
    seen.insert(id);
    EXPECT_EQ(TextForm(*common::json::Parse(bytes)), TextForm(common::json::Value(docs_[id])));
    return true;
  });
  std::multiset<std::int64_t> expected;
  for (const auto& [id, doc] : docs_)
    expected.insert(id);
  // Comparing multisets catches a document seen twice, not just one missed.
  EXPECT_EQ(seen, expected);

  calls = 0;
  col_->ForEachDoc([&](std::int64_t, std::string) {
    ++calls;
    return false;
  });
  // Returning false on the first call stops the walk.
  EXPECT_EQ(calls, 1);

  for (const std::int64_t total : {1, 3, 7}) {
    std::multiset<std::int64_t> paged;
    for (std::int64_t page = 0; page < total; ++page) {
      col_->ForEachDocInPage(page, total, [&](std::int64_t id, std::string) {
        paged.insert(id);
        return true;
      });
    }
    // For each page count, the pages together cover every document exactly once.
    EXPECT_EQ(paged, expected) << total << " pages";
  }
}

TEST_F(ColTest, ApproxDocCountEstimatesFromTheIdTables) {
  EXPECT_EQ(col_->ApproxDocCount(), 0);
  for (int i = 0; i < 2000; ++i)
    Insert(R"({"i":1})");
  // A sample of the ID tables scaled up: near the truth for this many.
  EXPECT_GT(col_->ApproxDocCount(), 1000);
  EXPECT_LT(col_->ApproxDocCount(), 4000);
}

}  // namespace
}  // namespace docstore::db
