// Index values read from a document's text (ReadTextValues) and the inserts
// of encoded documents that rely on them: the quick reading must agree with
// the parsed document wherever it answers, and decline everywhere else.
#include "docstore/db/text_values.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "docstore/db/query.h"
#include "tests/docstore/db/db_test_util.h"

namespace docstore::db {
namespace {

using testing::Doc;
using testing::ErrorOf;
using testing::OpenWithParts;
using testing::TempDir;

// What ForEachValueIn finds at `path` in the parsed `text`, in the quick
// reading's terms; kNothing with "several" when it finds more than one.
TextValue FromParsedDocument(std::string_view text, const Path& path, bool& several) {
  auto parsed = common::json::Parse(text);
  EXPECT_TRUE(parsed && parsed->is_object()) << text;
  const auto values = GetIn(parsed->get_object(), path);
  several = values.size() > 1;
  if (values.size() != 1) return {};
  if (values[0].is_null()) return {TextValue::kNull, ""};
  return {TextValue::kScalar, TextForm(values[0])};
}

TEST(ReadTextValuesTest, AgreesWithTheParsedDocumentOrDeclines) {
  struct Case {
    const char* text;
    bool answers;  // false: the quick reading must decline
  };
  // Every case is read along the same paths.
  const Path a{"a"}, pq{"p", "q"}, c{"c"};
  const std::vector<const Path*> paths = {&a, &pq, &c};
  const Case cases[] = {
      {R"({"a":"plain","c":1})", true},
      {R"({"a":"tab\tquote\" \u00e9 \ud83d\ude00","c":true})", true},  // escapes decoded
      {R"({"c":1.0})", true},
      {R"({"c":2.02e3})", true},
      {R"({"c":-0})", true},
      {R"({"c":-0.0})", true},
      {R"({"c":12345678901234567890})", true},  // beyond int64: a uint64 literal
      {R"({"c":-9223372036854775808})", true},
      {R"({"c":1e-400})", false},  // underflow: the full reader decides
      {R"({"c":1e400})", false},   // overflow: the full reader refuses it
      {R"({"c":false,"a":null})", true},
      {R"({"x":1})", true},        // missing members: null, nothing
      {R"({"p":{"x":1}})", true},  // a.b missing under an object: null
      {R"({"p":5})", true},        // a scalar before the last segment
      {R"({"p":{"q":{"deep":1}}})", false},
      {R"({"a":{"x":1}})", false},                    // an object at a path
      {R"({"p":{"q":[1,2]}})", false},                // a list at a path
      {R"({"p":[{"q":1},{"q":2}]})", false},          // a list on the way
      {R"({"x":[1,{"a":2}],"c":"k"})", true},         // lists off the paths are fine
      {R"({"x":{"p":{"q":9}},"c":3})", true},         // the same names elsewhere are not paths
      {R"({"c":1,"c":2})", false},                    // a repeated key on a path
      {R"({"p":{"q":1},"p":{"x":1}})", false},        // a repeated key on the way
      {R"({"x":1,"x":2,"c":"ok"})", true},            // repeated elsewhere: no matter
      {R"(  {"c":"spaced"}   )", true},               // whitespace around the object
      {R"({"c":"pad"}                    )", true},   // a stored room's padding
      {R"({"\u0061":"escaped key","c":"k"})", true},  // an escaped key is still "ab"
      {R"({"\u0070":{"q":"escaped key"}})", true},
  };
  for (const Case& c : cases) {
    std::vector<TextValue> values;
    const bool answered = ReadTextValues(c.text, paths, values);
    EXPECT_EQ(answered, c.answers) << c.text;
    if (!answered) continue;
    ASSERT_EQ(values.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      bool several = false;
      const TextValue want = FromParsedDocument(c.text, *paths[i], several);
      EXPECT_FALSE(several) << c.text;
      EXPECT_EQ(values[i].kind, want.kind) << c.text << " at " << PathText(*paths[i]);
      EXPECT_EQ(values[i].text, want.text) << c.text << " at " << PathText(*paths[i]);
    }
  }
}

TEST(ReadTextValuesTest, DeclinesWhatIsNotOneJsonObject) {
  const Path a{"a"};
  const std::vector<const Path*> paths = {&a};
  for (const char* text :
       {"", "   ", "5", R"("a")", "[1]", "null", R"({"a":1} {"a":2})", R"({"a":1)", R"({"a":tru})",
        "{\"a\":\"\xff\"}", R"({"a":1,})", R"(// note
{"a":1})"}) {
    std::vector<TextValue> values;
    EXPECT_FALSE(ReadTextValues(text, paths, values)) << text;
  }
  // No paths at all still checks the text.
  std::vector<TextValue> none;
  EXPECT_TRUE(ReadTextValues(R"({"a":1})", {}, none));
  EXPECT_FALSE(ReadTextValues(R"({"a":)", {}, none));
}

class InsertEncodedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenWithParts(dir_.File("db"), 3);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Create("log"));
    col_ = db_->Use("log");
    for (const Path& path : kPaths)
      ASSERT_TRUE(col_->Index(path));
  }

  const std::vector<Path> kPaths = {{"date"}, {"info", "code"}, {"tags"}};
  TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<Col> col_;
};

// Whether the quick reading answers or the text is parsed whole, an encoded
// insert stores the text as given and indexes exactly what Insert of the
// parsed document would.
TEST_F(InsertEncodedTest, IndexesWhatTheParsedDocumentHolds) {
  const char* texts[] = {
      R"({"date":"2026-05-01 10:00:00","info":{"code":200}})",
      R"({"date":"2026-05-01 10:00:00","info":{"code":"200"},"tags":"one"})",
      R"({"seq":3,"date":"2026-05-01 10:00:01","info":{"code":4.04e2,"body":{"x":[1,2]}}})",
      R"({"date":null,"info":{"code":null}})",
      R"({"date":"d\u00e9j\u00e0","info":7})",
      R"({"tags":["a","b","a"],"date":"list"})",         // parsed whole
      R"({"info":[{"code":1},{"code":2}],"date":"x"})",  // parsed whole
      R"({"date":{"y":2026},"info":{"code":1}})",        // parsed whole
      R"({"date":"first","date":"last"})",               // parsed whole: the last counts
      R"(  {"date":"spaced"} )",
  };
  std::map<std::int64_t, Document> docs;
  for (const char* text : texts) {
    auto id = col_->InsertEncoded(text);
    ASSERT_TRUE(id) << text << ": " << ErrorOf(id);
    docs[*id] = Doc(text);
    auto read = col_->Read(*id);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, Doc(text)) << text;
  }
  for (const Path& path : kPaths) {
    EXPECT_EQ(ColTestPeer::IndexEntries(*col_, path), ExpectedEntries(docs, path))
        << PathText(path);
  }
  // Deleting reads the entries back from the stored texts and removes all.
  for (const auto& [id, doc] : docs)
    ASSERT_TRUE(col_->Delete(id));
  for (const Path& path : kPaths)
    EXPECT_TRUE(ColTestPeer::IndexEntries(*col_, path).empty()) << PathText(path);
}

// Insert with the text handed back stores exactly what Insert stores, and
// that text inserted elsewhere gives the same stored bytes and entries: one
// encoding serves two collections.
TEST_F(InsertEncodedTest, InsertHandsBackTheTextItStored) {
  ASSERT_TRUE(db_->Create("copy"));
  auto copy = db_->Use("copy");
  for (const Path& path : kPaths)
    ASSERT_TRUE(copy->Index(path));
  const char* texts[] = {
      R"({"info":{"code":200},"date":"2026-05-01 10:00:00","n":1000000})",
      R"({"tags":["a","b"],"date":"d\u00e9j\u00e0 \"q\"","x":0.5})",
      R"({})",
  };
  std::string text = "left over from before";
  std::map<std::int64_t, Document> docs, copies;
  for (const char* json : texts) {
    const Document doc = Doc(json);
    auto id = col_->Insert(doc, text);
    ASSERT_TRUE(id) << ErrorOf(id);
    auto plain = col_->Insert(doc);
    ASSERT_TRUE(plain) << ErrorOf(plain);
    auto copied = copy->InsertEncoded(text);
    ASSERT_TRUE(copied) << ErrorOf(copied);
    docs[*id] = doc;
    copies[*copied] = doc;
    std::string stored, stored_plain, stored_copy;
    ASSERT_TRUE(ColTestPeer::StoredText(*col_, *id, stored));
    ASSERT_TRUE(ColTestPeer::StoredText(*col_, *plain, stored_plain));
    ASSERT_TRUE(ColTestPeer::StoredText(*copy, *copied, stored_copy));
    EXPECT_EQ(stored, text) << json;
    EXPECT_EQ(stored_plain, text) << json;
    EXPECT_EQ(stored_copy, text) << json;
    ASSERT_TRUE(col_->Delete(*plain));
  }
  for (const Path& path : kPaths) {
    EXPECT_EQ(ColTestPeer::IndexEntries(*col_, path), ExpectedEntries(docs, path));
    EXPECT_EQ(ColTestPeer::IndexEntries(*copy, path), ExpectedEntries(copies, path));
  }
}

TEST_F(InsertEncodedTest, RefusesWhatIsNotAnObjectWithTheParsersMessage) {
  DocumentIdSource().Seed(99);
  const std::int64_t firstDraw = [] {
    common::random::Generator copy;
    copy.Seed(99);
    return copy.Int63();
  }();
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "json: unexpected end of input"},
      {R"({"date":"x")", "json: unexpected end of input"},
      {R"({"date":x})", "json: invalid character 'x' at offset 8"},
      {R"({"date":1e400})", "json: number 1e400 is out of range"},
      {R"(["date"])", "json: stored document is not an object"},
      {R"({"a":1} 2)", "json: unexpected data after top-level value"},
  };
  for (const Case& c : cases) {
    auto id = col_->InsertEncoded(c.text);
    EXPECT_EQ(ErrorOf(id), c.message) << c.text;
  }
  EXPECT_EQ(col_->ApproxDocCount(), 0);
  // No refused text used up an ID.
  auto id = col_->InsertEncoded(R"({"date":"ok"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, firstDraw);
}

}  // namespace
}  // namespace docstore::db
