// EvalQuery: every operation of the query language, limits, and every
// message.
#include "docstore/db/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "docstore/log/log.h"
#include "tests/docstore/db/db_test_util.h"

namespace docstore::db {
namespace {

using testing::Doc;
using testing::ErrorOf;
using testing::Json;
using testing::OpenWithParts;
using testing::TempDir;

// Each test gets a fresh four-partition database in its own temporary directory. IDs come from
// Insert, so tests name documents only by label through ids_.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenWithParts(dir_.File("db"), 4);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Create("q"));
    col_ = db_->Use("q");
    // Only these paths are indexed; queries on "zz", "z"/"y" or "a!b" rely on those paths having
    // no index to get the "Please index" messages.
    for (const Path& path : {Path{"a"}, Path{"a", "b"}, Path{"tags"}, Path{"n"}})
      ASSERT_TRUE(col_->Index(path));
    // The values collide across types: A's number 1 and B's text "1" both match eq 1 on a, D's n
    // is the text "3" that a range over n still finds, E's 1000000 is held in its 1e+06 form, and
    // F has no a at all.
    const std::pair<char, const char*> docs[] = {
        {'A', R"({"a":1,"tags":["x","y"],"n":1})"}, {'B', R"({"a":"1","n":2})"},
        {'C', R"({"a":{"b":"deep"},"n":3})"},       {'D', R"({"a":"x","tags":["x"],"n":"3"})"},
        {'E', R"({"a":null,"n":1000000})"},         {'F', R"({"n":5000})"},
    };
    for (const auto& [label, json] : docs) {
      auto id = col_->Insert(Doc(json));
      ASSERT_TRUE(id);
      ids_[label] = *id;
    }
  }

  // The IDs of the labelled documents.
  ResultSet Labels(std::string_view labels) {
    // Each character goes through ids_.at, which throws for a label SetUp never inserted; an empty
    // string gives the empty set used for queries that match nothing.
    ResultSet ids;
    for (const char label : labels)
      ids.insert(ids_.at(label));
    return ids;
  }

  // Evaluates into a fresh empty set so no case sees IDs left by another; tests that need a
  // pre-filled set call EvalQuery directly.
  common::Result<ResultSet> Eval(std::string_view json) {
    ResultSet ids;
    if (auto status = EvalQuery(Json(json), *col_, ids); !status) {
      return std::unexpected(status.error());
    }
    return ids;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<Col> col_;
  std::map<char, std::int64_t> ids_;
};

TEST_F(QueryTest, OperationsFindTheirDocuments) {
  struct Case {
    const char* query;
    const char* labels;
  };
  // An empty label string means the query succeeds but finds nothing, as for bare numbers,
  // booleans, null and an empty list. In the "c" cases each sub-query's IDs toggle membership: AD
  // toggled by AB leaves BD, and BD toggled by all six leaves ACEF.
  const Case cases[] = {
      {R"("all")", "ABCDEF"},
      {"5", ""},
      {"true", ""},
      {"null", ""},
      {"[]", ""},
      {R"({"eq":1,"in":["a"]})", "AB"},  // the number and the text "1"
      {R"({"eq":"1","in":["a"]})", "AB"},
      {R"({"eq":"x","in":["tags"]})", "AD"},
      {R"({"eq":"x","in":["a"]})", "D"},
      {R"({"eq":null,"in":["a"]})", ""},
      {R"({"eq":"deep","in":["a","b"]})", "C"},
      {R"({"eq":{"b":"deep"},"in":["a"]})", "C"},  // an object by its text form
      {R"({"eq":1000000,"in":["n"]})", "E"},
      {R"({"eq":"1e+06","in":["n"]})", "E"},
      {R"({"eq":"nothing","in":["a"]})", ""},
      {R"({"has":["a"]})", "ABCD"},
      {R"({"has":["tags"]})", "AD"},
      {R"({"has":["a"],"limit":0})", "ABCD"},
      {R"({"has":["a"],"limit":-3})", "ABCD"},
      {R"({"has":["tags"],"eq":1,"in":["a"]})", "AB"},  // "eq" comes first
      {R"({"n":[{"has":["tags"]},{"eq":1,"in":["a"]}]})", "A"},
      {R"({"n":[{"has":["tags"]}]})", "AD"},
      {R"([{"eq":"x","in":["a"]},{"n":[{"has":["tags"]},{"eq":1,"in":["a"]}]}])", "A"},
      {R"([{"eq":"x","in":["a"]},{"has":["tags"]}])", "AD"},
      {R"({"c":[{"has":["tags"]}]})", "AD"},
      {R"({"c":[{"has":["tags"]},{"eq":1,"in":["a"]}]})", "BD"},
      {R"({"c":[{"has":["tags"]},{"eq":1,"in":["a"]},"all"]})", "ACEF"},
      {R"({"int-from":1,"int-to":3,"in":["n"]})", "ABCD"},
      {R"({"int-from":3,"int-to":1,"in":["n"]})", "ABCD"},
      {R"({"int from":1,"int to":3,"in":["n"]})", "ABCD"},
      {R"({"int-from":1,"int to":3,"in":["n"]})", "ABCD"},
      {R"({"int from":1,"int-to":3,"in":["n"]})", "ABCD"},
      {R"({"int-from":1.9,"int-to":2.9,"in":["n"]})", "AB"},  // truncated toward zero
      {R"({"int-from":4999,"int-to":5001,"in":["n"]})", "F"},
      // A JSON number stored as 1e+06 has no plain decimal text.
      {R"({"int-from":999999,"int-to":1000001,"in":["n"]})", ""},
      {R"({"int-from":0,"int-to":10,"in":["a","b"]})", ""},
      {R"({"int-from":-9.3e18,"int-to":-9.3e18,"in":["n"]})", ""},
      {R"({"int-from":9.3e18,"int-to":9.3e18,"in":["n"]})", ""},
  };
  for (const Case& c : cases) {
    auto found = Eval(c.query);
    // ASSERT stops at the first failing query, since dereferencing a failed result below would be
    // invalid.
    ASSERT_TRUE(found) << c.query << ": " << found.error().message;
    EXPECT_EQ(*found, Labels(c.labels)) << c.query;
  }
}

// A quoted integer is taken as an ID without checking the collection, so 123, -5 and +7 come back
// as given, and the repeated "1" collapses in the set.
TEST_F(QueryTest, TextIdsAreAddedWhetherOrNotTheyExist) {
  EXPECT_EQ(*Eval(R"("123")"), ResultSet{123});
  EXPECT_EQ(*Eval(R"("-5")"), ResultSet{-5});
  EXPECT_EQ(*Eval(R"("+7")"), ResultSet{7});
  EXPECT_EQ(*Eval(R"("-9223372036854775808")"), ResultSet{INT64_MIN});
  const std::string id = std::to_string(ids_['A']);
  EXPECT_EQ(*Eval(R"([")" + id + R"(", "1", "1"])"), (ResultSet{ids_['A'], 1}));
}

// The limit counts index entries read: tags "x" is held by A and D, so limit 1 yields one of them,
// 1.9 is cut to 1, and 1e300 lets both through.
TEST_F(QueryTest, LimitsCountIndexEntries) {
  auto one = Eval(R"({"eq":"x","in":["tags"],"limit":1})");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE(Labels("AD").contains(*one->begin()));
  EXPECT_EQ(Eval(R"({"eq":"x","in":["tags"],"limit":1.9})")->size(), 1u);
  EXPECT_EQ(Eval(R"({"eq":"x","in":["tags"],"limit":1e300})")->size(), 2u);

  auto two = Eval(R"({"has":["a"],"limit":2})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  // A range visits its integers in order, so a limit keeps the first ones.
  EXPECT_EQ(*Eval(R"({"int-from":1,"int-to":3,"in":["n"],"limit":2})"), Labels("AB"));
  // A range walks from int-from toward int-to: starting at 3, value 3 alone holds C's 3 and D's
  // "3", filling a limit of 2, whereas 1 to 3 fills it with A at 1 and B at 2.
  EXPECT_EQ(*Eval(R"({"int-from":3,"int-to":1,"in":["n"],"limit":2})"), Labels("CD"));
  // With limit 3 the walk reaches one more entry below 3, so only the count is checked.
  EXPECT_EQ(Eval(R"({"int-from":3,"int-to":1,"in":["n"],"limit":3})")->size(), 3u);
}

TEST_F(QueryTest, IntersectionAndComplementReplaceTheResult) {
  ResultSet ids = {1, 2, 3};
  // An empty list has no sub-query, so the set keeps 1, 2 and 3.
  ASSERT_TRUE(EvalQuery(Json(R"({"n":[]})"), *col_, ids));
  EXPECT_EQ(ids, (ResultSet{1, 2, 3}));  // an empty intersection changes nothing
  ASSERT_TRUE(EvalQuery(Json(R"({"n":[{"has":["tags"]}]})"), *col_, ids));
  EXPECT_EQ(ids, Labels("AD"));  // what the set held before is dropped

  // Complement toggles rather than replaces here: starting from {1, A}, the sub-query's A and D
  // remove A and add D, and 1 stays.
  ids = {1, ids_['A']};
  ASSERT_TRUE(EvalQuery(Json(R"({"c":[{"has":["tags"]}]})"), *col_, ids));
  EXPECT_EQ(ids, (ResultSet{1, ids_['D']}));
}

// Messages are compared whole: the query is printed as map[...] with keys sorted, null as <nil>,
// and a two-segment path joined with "!" for eq but bracketed for has and ranges.
TEST_F(QueryTest, MalformedQueriesGetTheirMessages) {
  struct Case {
    const char* query;
    const char* message;
  };
  const Case cases[] = {
      {R"("abc")", "abc is not a document PK ID"},
      {R"("")", " is not a document PK ID"},
      {R"("12a")", "12a is not a document PK ID"},
      {R"(" 12")", " 12 is not a document PK ID"},
      {R"("+-1")", "+-1 is not a document PK ID"},
      {R"("99999999999999999999")", "99999999999999999999 is not a document PK ID"},
      {"{}", "Query map[] does not contain any operation (lookup/union/etc)"},
      {R"({"in":["a"],"limit":1})",
       "Query map[in:[a] limit:1] does not contain any operation (lookup/union/etc)"},
      {R"({"eq":"x"})", "Missing lookup path `in`"},
      {R"({"eq":"x","in":"a"})", "Expecting vector lookup path `in`, but a given"},
      {R"({"eq":"x","in":["zz"]})", "Please index zz and retry query map[eq:x in:[zz]]"},
      {R"({"eq":"x","in":["z","y"]})", "Please index z!y and retry query map[eq:x in:[z y]]"},
      {R"({"eq":"x","in":["a"],"limit":"1"})", "Expecting `limit` as a number, but 1 given"},
      {R"({"eq":"x","in":["zz"],"limit":"1"})", "Expecting `limit` as a number, but 1 given"},
      {R"({"has":"a"})", "Expecting vector path, but a given"},
      {R"({"has":["zz"]})", "Please index [zz] and retry query map[has:[zz]]"},
      {R"({"has":["a"],"limit":true})", "Expecting `limit` as a number, but true given"},
      {R"({"n":"x"})", "Expecting a vector of sub-queries, but x given"},
      {R"({"c":{"a":1}})", "Expecting a vector of sub-queries, but map[a:1] given"},
      {R"({"n":[{"has":["a"]},"abc"]})", "abc is not a document PK ID"},
      {R"({"int-from":1,"int-to":3})", "Missing path `in`"},
      {R"({"int-from":1,"int-to":3,"in":"n"})", "Expecting vector path `in`, but n given"},
      {R"({"int-from":1,"in":["n"]})", "Missing `int-to`"},
      {R"({"int-from":"1","int-to":3,"in":["n"]})",
       "Expecting `int-from` as an integer, but 1 given"},
      {R"({"int from":[1],"int-to":3,"in":["n"]})",
       "Expecting `int-from` as an integer, but [1] given"},
      {R"({"int-from":1,"int-to":"3","in":["n"]})",
       "Expecting `int-to` as an integer, but 3 given"},
      {R"({"int-from":1,"int to":null,"in":["n"]})",
       "Expecting `int-to` as an integer, but <nil> given"},
      {R"({"int-from":1,"int-to":3,"in":["zz"]})",
       "Please index [zz] and retry query map[in:[zz] int-from:1 int-to:3]"},
      {R"({"int-from":1,"int-to":3,"in":["n"],"limit":[1]})",
       "Expecting `limit` as a number, but [1] given"},
      // A segment holding "!" has no index, though the path's joined name is
      // that of the index on [a b]: that index must not answer for it.
      {R"({"has":["a!b"]})", "Please index [a!b] and retry query map[has:[a!b]]"},
      {R"({"eq":"deep","in":["a!b"]})", "Please index a!b and retry query map[eq:deep in:[a!b]]"},
      {R"({"int-from":0,"int-to":9,"in":["a!b"]})",
       "Please index [a!b] and retry query map[in:[a!b] int-from:0 int-to:9]"},
  };
  // EXPECT rather than ASSERT so every mismatched message is reported in one run.
  for (const Case& c : cases)
    EXPECT_EQ(ErrorOf(Eval(c.query)), c.message) << c.query;
}

// List elements are evaluated in order into one set: the first adds A and D, "abc" fails, and the
// last element never runs, so B and C from has a are absent.
TEST_F(QueryTest, AnErrorKeepsWhatWasAddedBefore) {
  ResultSet ids;
  EXPECT_EQ(ErrorOf(EvalQuery(Json(R"([{"has":["tags"]},"abc",{"has":["a"]}])"), *col_, ids)),
            "abc is not a document PK ID");
  EXPECT_EQ(ids, Labels("AD"));
}

// Each value of a range is one index probe: a span of 2^64 values would
// never end, so spans of more than 2^20 values are refused before any work.
TEST_F(QueryTest, RangesSpanAtMostAMillionValues) {
  // 0 to 1048575 is exactly 1048576 values, the widest span accepted; one value more in either
  // order is refused before any probe.
  EXPECT_TRUE(Eval(R"({"in":["n"],"int-from":0,"int-to":1048575})"));
  struct Case {
    const char* query;
    const char* shown;  // the query as the message shows it
  };
  // Large numbers appear in exponent form in the message, as 1048576 shows as 1.048576e+06.
  const Case refused[] = {
      {R"({"in":["n"],"int-from":0,"int-to":1048576})",
       "map[in:[n] int-from:0 int-to:1.048576e+06]"},
      {R"({"in":["n"],"int-from":1048576,"int-to":0})",
       "map[in:[n] int-from:1.048576e+06 int-to:0]"},
      {R"({"in":["n"],"int-from":-9.3e18,"int-to":9.3e18})",
       "map[in:[n] int-from:-9.3e+18 int-to:9.3e+18]"},
  };
  // The refusal names the query and the 1048576 limit in fixed wording.
  for (const Case& c : refused) {
    EXPECT_EQ(ErrorOf(Eval(c.query)), std::string("Query ") + c.shown +
                                          " spans more than 1048576 values, the most a " +
                                          "range may span");
  }
}

// VerboseLog is process-wide, so its old value is swapped out and restored before any assertion
// can end the test early.
TEST_F(QueryTest, WideRangesAreReportedOnceWhenVerbose) {
  const bool saved = log::VerboseLog.exchange(true);
  const std::string query = R"({"in":["n"],"int-from":0,"int-to":5000})";
  ::testing::internal::CaptureStderr();
  // Two runs of one wide query must log the warning once, and a span of exactly 1001 values, 0 to
  // 1000, must log nothing.
  auto first = Eval(query);
  auto second = Eval(query);
  auto narrow = Eval(R"({"in":["n"],"int-from":0,"int-to":1000})");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  log::VerboseLog = saved;
  ASSERT_TRUE(first);
  // The wide query still runs: n values 1, 2, 3, "3" and 5000 lie in 0 to 5000, while E's 1000000
  // does not.
  EXPECT_EQ(*first, Labels("ABCDF"));  // the query still runs
  const std::string message =
      "Query map[in:[n] int-from:0 int-to:5000] involves index lookup on more than 1000 values, "
      "which can be very inefficient";
  std::size_t count = 0;
  // Each search resumes one past the last hit, counting every occurrence of the message in the
  // captured output.
  for (std::size_t at = logged.find(message); at != std::string::npos;
       at = logged.find(message, at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << logged;
  // The narrow query's text would end in int-to:1000], so its absence shows it logged nothing.
  EXPECT_EQ(logged.find("int-to:1000]"), std::string::npos) << logged;
}

}  // namespace
}  // namespace docstore::db
