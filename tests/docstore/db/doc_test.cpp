// Values (GetIn, TextForm, StrHash) and the document operations of Col.
#include "docstore/db/doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/json/writer.h"
#include "docstore/db/query.h"
#include "tests/docstore/db/db_test_util.h"

namespace docstore::db {
namespace {

using common::json::Value;
using testing::Doc;
using testing::ErrorOf;
using testing::Json;
using testing::OpenWithParts;
using testing::TempDir;

// Puts a ';' after each value's text form. An empty list therefore gives "" while a single null
// gives "<nil>;", so the cases can tell "no value" apart from "a null value".
std::string ValuesText(const std::vector<Value>& values) {
  std::string text;
  for (const Value& value : values)
    text += TextForm(value) + ";";
  return text;
}

TEST(GetInTest, FindsValuesAsDocumented) {
  struct Case {
    const char* doc;
    Path path;
    const char* expected;  // text forms, each followed by ';'
  };
  // The cases give GetIn's rules. A list met along the path is flattened one level, so each member
  // is visited. A missing key yields one null. A step into a number, a string or a list inside a
  // list yields nothing at all.
  const Case cases[] = {
      {R"({"a":{"b":1}})", {"a", "b"}, "1;"},
      {R"({"a":[{"b":1},{"b":2},3]})", {"a", "b"}, "1;2;"},
      {R"({"a":[1,2]})", {"a"}, "1;2;"},
      {R"({"a":5})", {"a", "b"}, ""},
      {R"({"x":1})", {"a"}, "<nil>;"},
      {R"({"a":[[1,2]]})", {"a"}, "[1 2];"},
      {R"({"a":{"b":null}})", {"a", "b"}, "<nil>;"},
      {R"({"a":[{"b":[1,2]},{"c":3},{"b":4}]})", {"a", "b"}, "1;2;<nil>;4;"},
      {R"({"a":[[{"b":1}]]})", {"a", "b"}, ""},  // a list inside a list is no object
      {R"({"a":"text"})", {"a", "b", "c"}, ""},
  };
  // Each case runs through both the Value and the Document form of GetIn, so the two must agree.
  for (const Case& c : cases) {
    EXPECT_EQ(ValuesText(GetIn(Json(c.doc), c.path)), c.expected) << c.doc;
    EXPECT_EQ(ValuesText(GetIn(Doc(c.doc), c.path)), c.expected) << c.doc;
  }
  // A root that is not an object gives no values, even for the empty path.
  EXPECT_TRUE(GetIn(Json("[1,2]"), Path{"a"}).empty());
  EXPECT_TRUE(GetIn(Json("5"), Path{}).empty());
}

TEST(TextFormTest, WritesEachKindOfValue) {
  struct Case {
    Value value;
    const char* text;
  };
  // Whole numbers print plainly up to 999999 and in exponent form from 1000000; small numbers
  // switch to exponent form below 0.0001. Lists print space-separated in brackets, and objects
  // print as map[...] with their keys sorted.
  const Case cases[] = {
      {Value(1.0), "1"},
      {Value(2.5), "2.5"},
      {Value(-3.0), "-3"},
      {Value(123456.0), "123456"},
      {Value(999999.0), "999999"},
      {Value(1000000.0), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1700000000.0), "1.7e+09"},
      {Value(std::int64_t{1000000}), "1e+06"},  // hand-built integers by their double
      {Value(std::uint64_t{42}), "42"},
      {Value("text with spaces"), "text with spaces"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(nullptr), "<nil>"},
      {Json(R"(["a","b"])"), "[a b]"},
      {Json(R"([1,[2,null]])"), "[1 [2 <nil>]]"},
      {Json(R"({"b":[1,"x"],"a":{"z":true,"c":1}})"), "map[a:map[c:1 z:true] b:[1 x]]"},
      {Json("{}"), "map[]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TextForm(c.value), c.text);
}

// The two objects differ only in the order their keys went in, so equal text forms and hashes mean
// index entries never depend on key order.
TEST(TextFormTest, ObjectOrderDoesNotDependOnInsertionOrder) {
  common::json::Object first;
  first["b"] = 1.0;
  first["a"] = 2.0;
  common::json::Object second;
  second["a"] = 2.0;
  second["b"] = 1.0;
  EXPECT_EQ(TextForm(Value(first)), TextForm(Value(second)));
  EXPECT_EQ(StrHash(Value(first)), StrHash(Value(second)));
}

// The hash starts at 0 and, for each character c, computes h = h*65599 + c. For example, "ab"
// gives 97*65599+98 = 6363201, and "abc" gives 6363201*65599+99 = 417419622498.
TEST(StrHashTest, MatchesTheWorkedExamples) {
  EXPECT_EQ(StrHash(""), 0);
  EXPECT_EQ(StrHash("a"), 97);
  EXPECT_EQ(StrHash("ab"), 6363201);
  EXPECT_EQ(StrHash("abc"), 417419622498);
  EXPECT_EQ(StrHash("1"), 49);
  EXPECT_EQ(StrHash("true"), 32745841285307182);
  // Values hash by their text form.
  EXPECT_EQ(StrHash(Value(1.0)), 49);
  EXPECT_EQ(StrHash(Value(true)), 32745841285307182);
  EXPECT_EQ(StrHash(Value(1000000.0)), StrHash("1e+06"));
}

// The running sum is a signed 64-bit value that goes negative; StrHash answers its absolute value.
TEST(StrHashTest, AnswersTheAbsoluteValueOfAWrappedHash) {
  // "baaaaa" wraps to -4003290539124897281.
  EXPECT_EQ(StrHash("baaaaa"), 4003290539124897281);
}

TEST(StrHashTest, HashesCodePointsNotBytes) {
  EXPECT_EQ(StrHash("\xC3\xA9"), 0xE9);             // é is one code point
  EXPECT_EQ(StrHash("\xF0\x9F\x98\x80"), 0x1F600);  // so is an emoji
  EXPECT_EQ(StrHash("\xFF"), 0xFFFD);               // a stray byte
  EXPECT_EQ(StrHash("\xC3"), 0xFFFD);               // a cut sequence
  // The bad lead byte counts as one replacement code point (65533), and the byte after it still
  // counts on its own.
  EXPECT_EQ(StrHash("\xC3\x28"), 65533LL * 65599 + 0x28);
  const std::string threeReplacements = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  // Each byte of a rejected sequence counts as one replacement code point, so a three-byte
  // sequence hashes like three replacement characters.
  EXPECT_EQ(StrHash("\xED\xA0\x80"), StrHash(threeReplacements));       // a surrogate
  EXPECT_EQ(StrHash("\xC0\xAF"), StrHash("\xEF\xBF\xBD\xEF\xBF\xBD"));  // overlong
  EXPECT_EQ(StrHash("\xF4\x90\x80\x80"),
            StrHash("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
}

// IndexName joins path parts with '!' and SplitIndexName reverses it. A trailing '!' gives an
// empty last part, and a name with no '!' is a one-part path.
TEST(IndexNameTest, JoinsAndSplitsAtBang) {
  EXPECT_EQ(IndexName(Path{"a", "b"}), "a!b");
  EXPECT_EQ(PathText(Path{"a", "b"}), "[a b]");
  EXPECT_EQ(SplitIndexName("a!b"), (Path{"a", "b"}));
  EXPECT_EQ(SplitIndexName("a!"), (Path{"a", ""}));
  EXPECT_EQ(SplitIndexName("serial_number"), (Path{"serial_number"}));
}

// --- Document operations ---

class DocumentTest : public ::testing::Test {
 protected:
  // Four partitions spread documents over several tables. The index on "a" gives the index checks
  // something to read.
  void SetUp() override {
    db_ = OpenWithParts(dir_.File("db"), 4);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Create("x"));
    col_ = db_->Use("x");
    ASSERT_TRUE(col_->Index({"a"}));
  }

  // The stored bytes of every document, by ID.
  std::map<std::int64_t, std::string> StoredBytes() {
    std::map<std::int64_t, std::string> stored;
    // Returning true keeps the walk going over every document.
    col_->ForEachDoc([&](std::int64_t id, std::string bytes) {
      stored[id] = std::move(bytes);
      return true;
    });
    return stored;
  }

  // A query that fails to evaluate is reported without ending the test, and the IDs gathered so
  // far are returned.
  ResultSet Query(std::string_view json) {
    ResultSet ids;
    EXPECT_TRUE(EvalQuery(Json(json), *col_, ids));
    return ids;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<Col> col_;
};

TEST_F(DocumentTest, InsertStoresCompactTextWithDoubleRoom) {
  auto id = col_->Insert(Doc(R"({"a": 1})"));
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_GE(*id, 0);
  // {"a":1} is 7 bytes, so the record holds those 7 bytes and then 7 spaces: room equal to the
  // text's own length.
  EXPECT_EQ(StoredBytes()[*id], std::string(R"({"a":1})") + std::string(7, ' '));
  auto read = col_->Read(*id);
  ASSERT_TRUE(read);
  // The integer comes back as a double, as the parser yields numbers.
  ASSERT_TRUE(read->at("a").is_double());  // read back as the reader gives numbers
  EXPECT_EQ(read->at("a").get_double(), 1.0);
}

TEST_F(DocumentTest, StoredTextIsSortedAndUsesNumberTextForm) {
  auto id = col_->Insert(Doc(R"({"z":1000000,"b":[0.00001,true,null],"a":"x"})"));
  ASSERT_TRUE(id);
  // Keys come out sorted (a, b, z), and numbers use their text forms. The room again equals the
  // text length.
  const std::string text = R"({"a":"x","b":[1e-05,true,null],"z":1e+06})";
  EXPECT_EQ(StoredBytes()[*id], text + std::string(text.size(), ' '));
}

TEST_F(DocumentTest, MissingDocumentsAnswerTheirMessages) {
  EXPECT_EQ(ErrorOf(col_->Read(12345)), "Document does not exist");
  EXPECT_EQ(ErrorOf(col_->Read(-1)), "Document does not exist");
  EXPECT_EQ(ErrorOf(col_->Update(12345, Doc("{}"))),
            "Cannot update 12345: cannot read back original document - Document does not exist");
  EXPECT_EQ(ErrorOf(col_->Update(-1, Doc("{}"))),
            "Cannot update -1: cannot read back original document - Document does not exist");
  EXPECT_EQ(ErrorOf(col_->Delete(12345)), "Cannot delete 12345: Document does not exist");
  EXPECT_EQ(ErrorOf(col_->Delete(-1)), "Cannot delete -1: Document does not exist");
  // A null document is refused before any lookup, and the message still names the ID.
  EXPECT_EQ(ErrorOf(col_->Update(7, nullptr)), "Updating 7: input doc may not be nil");
}

// Only an ID under which no document is stored reads as not found. A
// document that is there but cannot be read fails with another code, even
// where the message is the same, so that callers never take damage for a
// document that is gone.
TEST_F(DocumentTest, OnlyAMissingDocumentIsCodedNotFound) {
  // The one live record of document `id`'s partition, found by a walk.
  auto recordOf = [&](std::int64_t id) -> std::uint8_t* {
    // The partition is id % 4, matching the four partitions from SetUp. Each case stores just one
    // document, so the first live record the walk meets is that document; returning false stops
    // the walk there.
    const data::Collection& file =
        ColTestPeer::DocumentFile(*col_, static_cast<std::size_t>(id % 4));
    std::int64_t position = -1;
    file.ForEachDoc([&](std::int64_t at, std::string_view) {
      position = at;
      return false;
    });
    EXPECT_GE(position, 0);
    // The pointer points at the record's first header byte, the one that marks it live or deleted.
    return file.Buf.data() + position;
  };
  struct Outcome {
    const char* message;  // "%d" stands for the document ID; "" for success
    bool notFound;
  };
  struct Case {
    const char* name;
    // Answers the ID to use after doing the case's harm.
    std::function<std::int64_t(std::int64_t stored)> harm;
    Outcome read, update, remove;
  };
  // Flipping the lowest bit gives a different ID. With a single document in the collection, no
  // document is stored under it.
  const Case cases[] = {
      {"never stored",
       [](std::int64_t stored) { return stored ^ 1; },
       {"Document does not exist", true},
       {"Cannot update %d: cannot read back original document - Document does not exist", true},
       {"Cannot delete %d: Document does not exist", true}},
      {"negative ID",
       [](std::int64_t) { return -1; },
       {"Document does not exist", true},
       {"Cannot update %d: cannot read back original document - Document does not exist", true},
       {"Cannot delete %d: Document does not exist", true}},
      {"deleted",
       [&](std::int64_t stored) {
         EXPECT_TRUE(col_->Delete(stored));
         return stored;
       },
       {"Document does not exist", true},
       {"Cannot update %d: cannot read back original document - Document does not exist", true},
       {"Cannot delete %d: Document does not exist", true}},
      // The ID table still holds the ID: the record is damaged, not gone.
      {"record header damaged",
       [&](std::int64_t stored) {
         recordOf(stored)[0] = 7;  // neither live nor deleted
         return stored;
       },
       {"Document does not exist", false},
       {"Cannot update %d: cannot read back original document - Document does not exist", false},
       {"Cannot delete %d: Document does not exist", false}},
      // Update and Delete need not parse the old text: they succeed.
      {"text damaged",
       [&](std::int64_t stored) {
         // The first byte after the header is the start of the text, so overwriting it makes
         // parsing fail with a "json:" message.
         recordOf(stored)[data::DocHeaderLen] = '#';
         return stored;
       },
       {"json:", false},
       {"", false},
       {"", false}},
      {"collection closed",
       [&](std::int64_t stored) {
         // Dropping unregisters the collection while col_ still holds it.
         EXPECT_TRUE(db_->Drop("x"));
         return stored;
       },
       {"Collection x is closed", false},
       {"Collection x is closed", false},
       {"Collection x is closed", false}},
  };
  // A case that dropped "x" leaves it gone, so it is created again. Every case then starts from a
  // fresh collection with one document.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!db_->Use("x")) {
      ASSERT_TRUE(db_->Create("x"));
    }
    col_ = db_->Use("x");
    auto stored = col_->Insert(Doc(R"({"a":"v"})"));
    ASSERT_TRUE(stored);
    // The harm runs after the insert, so it can damage or delete the record it was given.
    const std::int64_t id = c.harm(*stored);
    auto expect = [&](const auto& outcome, const Outcome& expected, const char* op) {
      SCOPED_TRACE(op);
      // An empty expected message means the operation must succeed.
      if (*expected.message == '\0') {
        EXPECT_TRUE(outcome) << outcome.error().message;
        return;
      }
      ASSERT_FALSE(outcome);
      std::string message = expected.message;
      // The ID is only known after the harm, so "%d" is filled in here.
      if (auto at = message.find("%d"); at != std::string::npos)
        message.replace(at, 2, std::to_string(id));
      // StartsWith allows for messages that carry parser detail after the expected prefix.
      EXPECT_THAT(outcome.error().message, ::testing::StartsWith(message));
      // kNotFound must be present exactly when the document is truly gone, and absent for damage
      // or a closed collection.
      EXPECT_EQ(outcome.error().code == common::kNotFound, expected.notFound)
          << outcome.error().message << " has code " << outcome.error().code;
    };
    expect(col_->Read(id), c.read, "read");
    expect(col_->Update(id, Doc(R"({"a":"w"})")), c.update, "update");
    // A successful update leaves a readable document for the delete.
    expect(col_->Delete(id), c.remove, "delete");
    (void)db_->Drop("x");
  }
}

TEST_F(DocumentTest, DeleteTwiceFailsTheSecondTime) {
  auto id = col_->Insert(Doc(R"({"a":"v"})"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(col_->Delete(*id));
  EXPECT_EQ(ErrorOf(col_->Delete(*id)),
            "Cannot delete " + std::to_string(*id) + ": Document does not exist");
  EXPECT_EQ(ErrorOf(col_->Read(*id)), "Document does not exist");
  // The delete also removed the index entry, so a query for any value under "a" finds nothing.
  EXPECT_TRUE(Query(R"({"has":["a"]})").empty());
}

TEST_F(DocumentTest, UpdateAndDeleteRefuseADocumentUnderAnUpdateLock) {
  auto id = col_->Insert(Doc(R"({"a":"old"})"));
  ASSERT_TRUE(id);
  // The lock is taken from outside, as an update in progress would hold it.
  ASSERT_TRUE(ColTestPeer::LockUpdate(*col_, *id));
  const std::string locked =
      "Document " + std::to_string(*id) + " is locked for update, please try again later";
  EXPECT_EQ(ErrorOf(col_->Update(*id, Doc(R"({"a":"new"})"))), locked);
  EXPECT_EQ(ErrorOf(col_->Delete(*id)), locked);
  // The refused update leaves both the text and its index entry as they were.
  EXPECT_EQ(col_->Read(*id)->at("a"), "old");
  EXPECT_EQ(Query(R"({"eq":"old","in":["a"]})"), ResultSet{*id});
  ColTestPeer::UnlockUpdate(*col_, *id);

  // The failed attempts left no lock of their own behind.
  EXPECT_TRUE(col_->Update(*id, Doc(R"({"a":"new"})")));
  EXPECT_TRUE(col_->Delete(*id));
}

TEST_F(DocumentTest, UpdateMovesIndexEntries) {
  auto id = col_->Insert(Doc(R"({"a":"a"})"));
  ASSERT_TRUE(id);
  // {"a":"a"} is 9 bytes with 9 bytes of room. The padded text is longer than 18 bytes, so the
  // record has to move.
  ASSERT_TRUE(col_->Update(*id, Doc(R"({"a":"b","pad":"makes the text outgrow its room"})")));
  EXPECT_TRUE(Query(R"({"eq":"a","in":["a"]})").empty());
  EXPECT_EQ(Query(R"({"eq":"b","in":["a"]})"), ResultSet{*id});
  // Exactly one entry remains, so the entry for the old value was removed.
  EXPECT_EQ(ColTestPeer::IndexEntries(*col_, {"a"}), (Entries{{StrHash("b"), *id}}));
  EXPECT_EQ(col_->Read(*id)->at("pad"), "makes the text outgrow its room");
}

TEST_F(DocumentTest, SizeLimitsRefuseTooLargeTextsAndKeepTheOldDocument) {
  // The limit applies to the compact text and is inclusive. {"s":""} is 8 bytes, so a string of
  // kLimit-8 characters makes text of exactly kLimit bytes and is accepted, while one more
  // character is refused.
  constexpr std::size_t kLimit = 5 * 1024 * 1024;
  // {"s":"..."} is 8 bytes plus the string.
  Document largest;
  largest["s"] = std::string(kLimit - 8, 'x');
  auto id = col_->Insert(largest);
  ASSERT_TRUE(id) << id.error().message;

  Document tooLarge;
  tooLarge["s"] = std::string(kLimit - 7, 'x');
  EXPECT_EQ(ErrorOf(col_->Insert(tooLarge)), "Document is too large");
  // Only the first document is stored; the refused insert left no record behind.
  EXPECT_EQ(StoredBytes().size(), 1u);  // nothing half stored

  auto small = col_->Insert(Doc(R"({"a":"keep"})"));
  ASSERT_TRUE(small);
  Document huge = Doc(R"({"a":"changed"})");
  huge["s"] = std::string(6 * 1024 * 1024, 'y');
  // The update is refused, and the text, the index entry and the update lock all stay as they
  // were, which the following lines check.
  EXPECT_EQ(ErrorOf(col_->Update(*small, huge)), "Document is too large");
  EXPECT_EQ(col_->Read(*small)->at("a"), "keep");
  EXPECT_EQ(Query(R"({"eq":"keep","in":["a"]})"), ResultSet{*small});
  EXPECT_TRUE(Query(R"({"eq":"changed","in":["a"]})").empty());
  // No update lock is left behind either.
  EXPECT_TRUE(col_->Update(*small, Doc(R"({"a":"after"})")));
}

TEST_F(DocumentTest, NumbersWithoutJsonFormAreRefused) {
  Document bad;
  // NaN has no JSON form, so the insert must fail before anything is written.
  bad["a"] = std::nan("");
  EXPECT_THAT(ErrorOf(col_->Insert(bad)), ::testing::HasSubstr("NaN"));
  EXPECT_TRUE(StoredBytes().empty());
  auto id = col_->Insert(Doc(R"({"a":1})"));
  ASSERT_TRUE(id);
  bad["a"] = std::numeric_limits<double>::infinity();
  // Infinity is refused in an update too, and the stored value stays 1.
  EXPECT_THAT(ErrorOf(col_->Update(*id, bad)), ::testing::HasSubstr("Inf"));
  EXPECT_EQ(col_->Read(*id)->at("a"), 1.0);
}

TEST_F(DocumentTest, IntegersBeyondDoublePrecisionComeBackRounded) {
  Document doc;
  // 2^53+1 has no exact double, so the value is stored as the nearest double, 2^53.
  doc["a"] = std::int64_t{9007199254740993};  // 2^53 + 1
  auto id = col_->Insert(doc);
  ASSERT_TRUE(id);
  EXPECT_EQ(col_->Read(*id)->at("a").get_double(), 9007199254740992.0);
  // Indexing and lookup agree on the value's text form all the same.
  EXPECT_EQ(Query(R"({"eq":9007199254740993,"in":["a"]})"), ResultSet{*id});
  ASSERT_TRUE(col_->Delete(*id));
  // The delete removes the entry even though the value was rounded.
  EXPECT_TRUE(ColTestPeer::IndexEntries(*col_, {"a"}).empty());
}

TEST_F(DocumentTest, ACollectionNoLongerRegisteredAnswersClosed) {
  auto id = col_->Insert(Doc(R"({"a":1})"));
  ASSERT_TRUE(id);
  // col_ still holds the collection after Drop; every operation on it must now answer closed.
  ASSERT_TRUE(db_->Drop("x"));
  const std::string closed = "Collection x is closed";
  EXPECT_EQ(ErrorOf(col_->Read(*id)), closed);
  EXPECT_EQ(ErrorOf(col_->Insert(Doc("{}"))), closed);
  EXPECT_EQ(ErrorOf(col_->Update(*id, Doc("{}"))), closed);
  EXPECT_EQ(ErrorOf(col_->Delete(*id)), closed);
  EXPECT_EQ(ErrorOf(col_->Index({"b"})), closed);
  ResultSet ids;
  EXPECT_EQ(ErrorOf(EvalQuery(Json(R"("all")"), *col_, ids)), closed);
  // These two answer empty values rather than errors.
  EXPECT_EQ(col_->ApproxDocCount(), 0);
  EXPECT_TRUE(col_->AllIndexes().empty());
}

}  // namespace
}  // namespace docstore::db
