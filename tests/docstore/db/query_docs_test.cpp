// Reading documents with their query (EvalQueryDocs) and in file order
// (ForEachDocText): the same documents as the ID-only forms and ForEachDoc,
// each with its stored text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "docstore/db/query.h"
#include "tests/docstore/db/db_test_util.h"

namespace docstore::db {
namespace {

using testing::Doc;
using testing::ErrorOf;
using testing::Json;
using testing::OpenWithParts;
using testing::TempDir;

class QueryDocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenWithParts(dir_.File("db"), 3);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Create("q"));
    col_ = db_->Use("q");
    for (const Path& path : {Path{"s"}, Path{"n"}, Path{"tags"}, Path{"o", "k"}})
      ASSERT_TRUE(col_->Index(path));
    const std::string docs[] = {
        R"({"s":"alpha","n":1,"tags":["x","y"]})",
        R"({"s":"beta","n":"1","o":{"k":"alpha"}})",
        R"({"s":"alpha","n":2,"pad":")" + std::string(300, 'p') + R"("})",
        R"({"s":["alpha","gamma"],"n":3})",  // a list: matched through the parsed document
        R"({"s":{"alpha":1},"n":1e6})",
        R"({"n":null,"tags":"x"})",
    };
    for (const std::string& json : docs) {
      auto id = col_->Insert(Doc(json));
      ASSERT_TRUE(id) << ErrorOf(id);
      ids_.push_back(*id);
    }
    // A document that is gone must not come back.
    auto gone = col_->Insert(Doc(R"({"s":"alpha","n":1})"));
    ASSERT_TRUE(gone);
    gone_ = *gone;
    ASSERT_TRUE(col_->Delete(gone_));
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<Col> col_;
  std::vector<std::int64_t> ids_;
  std::int64_t gone_ = 0;
};

TEST_F(QueryDocsTest, AnswersTheDocumentsOfEvalQueryWithTheirTexts) {
  const std::string queries[] = {
      R"({"eq":"alpha","in":["s"]})",
      R"({"eq":1,"in":["n"]})",
      R"({"eq":"x","in":["tags"]})",
      R"({"eq":"alpha","in":["o","k"]})",
      R"({"eq":"nobody","in":["s"]})",
      R"({"int-from":0,"int-to":5,"in":["n"]})",
      R"({"has":["tags"]})",
      R"("all")",
      R"({"n":[{"eq":"alpha","in":["s"]},{"eq":1,"in":["n"]}]})",
      R"({"c":[{"eq":"alpha","in":["s"]},{"eq":1,"in":["n"]}]})",
      // An ID query names a document whether or not it exists; only those
      // that exist come back.
      "[\"" + std::to_string(ids_[1]) + "\",\"" + std::to_string(gone_) + "\"]",
  };
  for (const std::string& query : queries) {
    ResultSet want;
    ASSERT_TRUE(EvalQuery(Json(query), *col_, want)) << query;
    want.erase(gone_);
    std::vector<FoundDoc> found;
    ASSERT_TRUE(EvalQueryDocs(Json(query), *col_, found)) << query;
    ResultSet got;
    for (const FoundDoc& doc : found) {
      EXPECT_TRUE(got.insert(doc.id).second) << query << ": " << doc.id << " twice";
      auto read = col_->Read(doc.id);
      ASSERT_TRUE(read) << query;
      EXPECT_EQ(Json(doc.text), common::json::Value(*read)) << query;
      EXPECT_FALSE(doc.text.ends_with(' ')) << query << ": the room's padding is not text";
    }
    EXPECT_EQ(got, want) << query;
  }
}

// Many documents are read together, several at once per partition: every
// one comes back with its own text, and IDs without a document are left out
// wherever they fall among the others.
TEST_F(QueryDocsTest, ManyDocumentsComeBackWithTheirOwnTexts) {
  std::map<std::int64_t, common::json::Value> want;
  std::string ids = "[";
  for (int i = 0; i < 60; ++i) {
    const std::string json = R"({"n":)" + std::to_string(100 + i) + R"(,"i":")" +
                             std::string(static_cast<std::size_t>(i), 'v') + "\"}";
    auto id = col_->Insert(Doc(json));
    ASSERT_TRUE(id);
    if (i % 7 == 3) {
      ASSERT_TRUE(col_->Delete(*id));
    } else {
      want[*id] = Json(json);
    }
    ids += (i == 0 ? "\"" : ",\"") + std::to_string(*id) + "\"";
  }
  ids += "]";
  for (const std::string& query :
       {std::string(R"({"int-from":100,"int-to":159,"in":["n"]})"), ids}) {
    std::vector<FoundDoc> found;
    ASSERT_TRUE(EvalQueryDocs(Json(query), *col_, found)) << query;
    std::map<std::int64_t, common::json::Value> got;
    for (const FoundDoc& doc : found)
      got[doc.id] = Json(doc.text);
    EXPECT_EQ(got, want) << query;
  }
}

TEST_F(QueryDocsTest, FailsAsEvalQueryDoes) {
  std::vector<FoundDoc> found;
  EXPECT_EQ(ErrorOf(EvalQueryDocs(Json(R"({"eq":1,"in":["unindexed"]})"), *col_, found)),
            R"(Please index unindexed and retry query map[eq:1 in:[unindexed]])");
  EXPECT_TRUE(found.empty());
}

TEST_F(QueryDocsTest, ForEachDocTextWalksEachPartitionInFileOrder) {
  std::map<std::int64_t, std::string> viaCopies;
  col_->ForEachDoc([&](std::int64_t id, std::string bytes) {
    viaCopies[id] = std::move(bytes);
    return true;
  });
  std::map<std::int64_t, std::string> viaViews;
  // Positions per partition, in visiting order: each partition's file is
  // read front to back.
  std::map<std::int64_t, std::vector<std::int64_t>> order;
  col_->ForEachDocText([&](std::int64_t id, std::string_view bytes) {
    EXPECT_TRUE(viaViews.emplace(id, std::string(bytes)).second) << id << " twice";
    const auto& file = ColTestPeer::DocumentFile(*col_, static_cast<std::size_t>(id % 3));
    const auto start = reinterpret_cast<const std::uint8_t*>(bytes.data()) - file.Buf.data();
    order[id % 3].push_back(start);
    return true;
  });
  EXPECT_EQ(viaViews, viaCopies);
  for (const auto& [partition, positions] : order)
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << partition;

  int calls = 0;
  col_->ForEachDocText([&](std::int64_t, std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace docstore::db
