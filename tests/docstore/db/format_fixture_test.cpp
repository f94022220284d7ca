// The byte formats stay put: a small store written once (tests/docstore/fixtures/
// gadgets_store.dump) must open and answer the same, and the same steps run
// today must write exactly those bytes again, so a store written now is one
// an older build reads.
//
// The dump lists every file of the store directory (LOCK aside) with its
// length and its non-zero 64-byte blocks in hex; the files themselves are
// 32 MiB each and almost all zero. To write the dump again after a deliberate
// format change, run this test with QUORVEL_WRITE_STORE_FIXTURE=1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "docstore/db/query.h"
#include "tests/docstore/db/db_test_util.h"

namespace docstore::db {
namespace {

using testing::Doc;
using testing::Json;
using testing::OpenWithParts;
using testing::TempDir;

// Seeding the ID source makes every run give the same IDs, and so the same bytes.
constexpr std::uint64_t kIdSeed = 20260421;
// A dump block is 64 bytes; the last block of a file may be shorter.
constexpr std::size_t kBlock = 64;

// The fixture path is found from this source file's place: two directories up, then fixtures.
std::string FixturePath() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" /
          "gadgets_store.dump")
      .string();
}

// One step of the fixture's history.
struct Step {
  // kInsertEncoded hands raw JSON text, spaces and escapes included, to InsertEncoded. kInsert
  // parses the text first with Doc.
  enum Kind { kInsert, kInsertEncoded, kUpdate, kDelete } kind;
  const char* serial;  // the document the step touches
  const char* json;    // the document (inserts, updates)
};

// Every kind of value the indexes meet: nested paths, lists, nulls, escapes,
// numbers written in several ways, a number held as text, a repeated list
// member; an in-place update, an update that outgrows its room and moves, a
// delete, and an insert after it.
const Step kHistory[] = {
    {Step::kInsert, "QV-01",
     R"({"serial":"QV-01","model":"Zephyr Tab","specs":{"year":2019,"grams":410},"tags":["dock","pen"]})"},
    {Step::kInsert, "QV-02",
     R"({"serial":"QV-02","model":"Nimbra 3","specs":{"year":2020,"grams":180},"tags":["pen"]})"},
    {Step::kInsertEncoded, "QV-03",
     R"({"serial":"QV-03","model":"Kestrel Mini","specs":{"year":2021,"grams":95},"tags":[]})"},
    {Step::kInsert, "QV-04",
     R"({"serial":"QV-04","model":"Olvane Pro","specs":{"year":2019,"grams":1250},"tags":["dock"]})"},
    {Step::kInsertEncoded, "QV-05",
     R"({"serial":"QV-05","model":"Zephyr Tab","specs":{"year":2022,"grams":415},"tags":null})"},
    {Step::kInsert, "QV-06",
     R"({"serial":"QV-06","model":"Nimbra 3","specs":{"year":2018,"grams":182}})"},
    {Step::kInsert, "QV-07",
     R"({"serial":"QV-07","model":"Kestrel Mini","specs":{"year":2023,"grams":97},"tags":["case","pen"]})"},
    {Step::kInsert, "QV-08",
     R"({"serial":"QV-08","model":"Olvane Pro","specs":{"year":2020,"grams":1240},"tags":["dock","case"]})"},
    {Step::kInsert, "QV-09",
     R"({"serial":"QV-09","model":"Zephyr Tab","specs":[{"year":2017},{"year":2024}],"tags":["pen"]})"},
    {Step::kInsertEncoded, "QV-10",
     R"({"serial":"QV-10","model":"Nimbra 3","specs":{"year":2021.0,"grams":181}})"},
    {Step::kInsertEncoded, "QV-11",
     R"({"serial":"QV-11","model":"Kestr\u0065l Mini","specs":{"year":2019},"note":"a \"quoted\" word"})"},
    {Step::kInsertEncoded, "QV-12",
     R"( { "serial" : "QV-12" , "model" : "Olvane Pro" , "specs" : { "year" : 2.02e3 } } )"},
    {Step::kInsert, "QV-13",
     R"({"serial":"QV-13","model":"Zephyr Tab","specs":{"year":"2020"},"tags":["dock"]})"},
    {Step::kInsert, "QV-14",
     R"({"serial":"QV-14","model":"Nimbra 3","specs":{"year":-5},"tags":["pen","pen"]})"},
    {Step::kInsert, "QV-15", R"({"serial":"QV-15","model":"Quillo","specs":{"year":2019}})"},
    {Step::kInsert, "QV-16",
     R"({"serial":"QV-16","model":"Olvane Pro","specs":{"year":2022,"grams":1235},"tags":["case"]})"},
    {Step::kInsertEncoded, "QV-17",
     R"({"serial":"QV-17","model":"Kestrel Mini","specs":{"year":2018}})"},
    {Step::kInsert, "QV-18",
     R"({"serial":"QV-18","model":"Zephyr Tab","specs":{"year":2021},"tags":["dock"]})"},
    {Step::kUpdate, "QV-02", R"({"serial":"QV-02","model":"Nimbra 4","specs":{"year":2020}})"},
    {Step::kUpdate, "QV-04",
     R"({"serial":"QV-04","model":"Olvane Max","specs":{"year":2024,"grams":1190},"tags":["dock"],)"
     R"("notes":"refitted with the wider hinge and the second battery bay, which needs the longer )"
     R"(chassis rails and the matching rear cover; the old cover no longer fits and is kept apart"})"},
    {Step::kDelete, "QV-15", nullptr},
    {Step::kInsert, "QV-19",
     R"({"serial":"QV-19","model":"Quillo","specs":{"year":2019},"tags":["pen"]})"},
};

// The documents the history leaves, by serial number.
std::map<std::string, std::string> FinalDocuments() {
  // Replays the history: a later step for a serial replaces its text and a delete removes it,
  // giving what the store must hold.
  std::map<std::string, std::string> docs;
  for (const Step& step : kHistory) {
    if (step.kind == Step::kDelete) {
      docs.erase(step.serial);
    } else {
      docs[step.serial] = step.json;
    }
  }
  return docs;
}

// Writes the fixture's store into `dir` with the code under test.
void WriteStore(const std::string& dir) {
  // Three partitions; the partition-count file is dumped too, so this number is part of the
  // fixture.
  auto db = OpenWithParts(dir, 3);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Create("gadgets"));
  auto col = db->Use("gadgets");
  // The indexes exist before the first insert, so every document is indexed as it goes in.
  for (const Path& path : {Path{"model"}, Path{"specs", "year"}, Path{"tags"}})
    ASSERT_TRUE(col->Index(path));
  // Seeded just before the inserts, so each insert draws the IDs recorded in the fixture.
  DocumentIdSource().Seed(kIdSeed);
  std::map<std::string, std::int64_t> ids;
  for (const Step& step : kHistory) {
    switch (step.kind) {
      case Step::kInsert: {
        auto id = col->Insert(Doc(step.json));
        ASSERT_TRUE(id) << id.error().message;
        ids[step.serial] = *id;
        break;
      }
      case Step::kInsertEncoded: {
        auto id = col->InsertEncoded(step.json);
        ASSERT_TRUE(id) << id.error().message;
        ids[step.serial] = *id;
        break;
      }
      case Step::kUpdate:
        // ids.at throws for an unknown serial; every update and delete in kHistory names an
        // earlier insert.
        ASSERT_TRUE(col->Update(ids.at(step.serial), Doc(step.json)));
        break;
      case Step::kDelete:
        ASSERT_TRUE(col->Delete(ids.at(step.serial)));
        break;
    }
  }
  // Closing before DumpStore reads the files means the dump sees everything the store wrote.
  ASSERT_TRUE(db->Close());
}

// The dump of every file under `dir` (LOCK aside), in name order.
std::string DumpStore(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  // LOCK is skipped.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename() != "LOCK") paths.push_back(entry.path());
  }
  // Sorting makes the dump order independent of the directory's iteration order.
  std::sort(paths.begin(), paths.end());
  std::ostringstream out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& path : paths) {
    const std::string bytes = docstore::testing::ReadWholeFile(path.string());
    // Each file starts with "file <relative path> <length>".
    out << "file " << std::filesystem::relative(path, dir).string() << ' ' << bytes.size() << '\n';
    for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
      const std::string_view block = std::string_view(bytes).substr(at, kBlock);
      // All-zero blocks are left out; Materialise rebuilds them from the file length.
      if (block.find_first_not_of('\0') == std::string_view::npos) continue;
      out << at << ' ';
      for (const char c : block) {
        const auto byte = static_cast<unsigned char>(c);
        out << kHex[byte >> 4] << kHex[byte & 15];
      }
      out << '\n';
    }
  }
  return out.str();
}

// Recreates the files of a dump under `dir` (sparse where the dump has no
// block).
void Materialise(const std::string& dump, const std::filesystem::path& dir) {
  std::istringstream in(dump);
  std::string word;
  int fd = -1;
  // Only digits and lowercase letters are handled, matching the kHex table DumpStore writes.
  const auto unhex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  while (in >> word) {
    if (word == "file") {
      // A new "file" line ends the previous file.
      if (fd >= 0) ::close(fd);
      std::string name;
      std::int64_t size = 0;
      in >> name >> size;
      const auto path = dir / name;
      std::filesystem::create_directories(path.parent_path());
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0) << path;
      // Setting the full length first means every block the dump left out reads back as zeros.
      ASSERT_EQ(::ftruncate(fd, size), 0);
      continue;
    }
    // Any other word is a block offset, followed by that block's hex.
    const auto offset = static_cast<off_t>(std::stoll(word));
    std::string hex;
    in >> hex;
    // Two hex characters make one byte.
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(unhex(hex[2 * i]) * 16 + unhex(hex[2 * i + 1]));
    // Each block is written at its own offset, so the order of lines within a file does not
    // matter.
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  }
  if (fd >= 0) ::close(fd);
}

TEST(FormatFixtureTest, SameStepsWriteTheFixtureBytes) {
  TempDir dir;
  WriteStore(dir.File("db"));
  const std::string dump = DumpStore(dir.File("db"));
  // With the variable set, the dump becomes the new fixture and the comparison is skipped.
  if (std::getenv("QUORVEL_WRITE_STORE_FIXTURE") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(FixturePath()).parent_path());
    docstore::testing::WriteWholeFile(FixturePath(), dump);
    GTEST_SKIP() << "wrote " << FixturePath();
  }
  const std::string fixture = docstore::testing::ReadWholeFile(FixturePath());
  ASSERT_FALSE(fixture.empty()) << "missing " << FixturePath();
  // Compared line by line so that a failure names the file and block.
  std::istringstream want(fixture), got(dump);
  std::string wantLine, gotLine, file;
  // A shorter new dump fails at the first line it lacks, and the last "file" line seen names where
  // the difference is.
  for (int line = 1; std::getline(want, wantLine); ++line) {
    if (wantLine.starts_with("file ")) file = wantLine;
    ASSERT_TRUE(std::getline(got, gotLine)) << "the new store ends before line " << line;
    ASSERT_EQ(gotLine, wantLine) << "line " << line << " (" << file << ")";
  }
  // The new dump must not have lines past the fixture's end.
  EXPECT_FALSE(std::getline(got, gotLine)) << "the new store has more: " << gotLine;
}

class FixtureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string fixture = docstore::testing::ReadWholeFile(FixturePath());
    ASSERT_FALSE(fixture.empty()) << "missing " << FixturePath();
    // OpenDB reads everything, partition count included, from the materialised files.
    Materialise(fixture, dir_.path() / "db");
    auto db = OpenDB(dir_.File("db"));
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    col_ = db_->Use("gadgets");
    ASSERT_NE(col_, nullptr);
    // Serial numbers name the documents in the cases below.
    ResultSet all;
    // IDs come from the seeded source, so the cases name documents by serial, mapped here from
    // each stored document.
    ASSERT_TRUE(EvalQuery(Json(R"("all")"), *col_, all));
    for (const std::int64_t id : all) {
      auto doc = col_->Read(id);
      ASSERT_TRUE(doc) << doc.error().message;
      serials_[id] = std::string(doc->at("serial").as_string());
    }
  }

  // An ID with no serial shows as "id N", so a stray result appears in the failure instead of
  // being dropped.
  std::set<std::string> Serials(const ResultSet& ids) {
    std::set<std::string> serials;
    for (const std::int64_t id : ids) {
      const auto found = serials_.find(id);
      serials.insert(found == serials_.end() ? "id " + std::to_string(id) : found->second);
    }
    return serials;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<Col> col_;
  std::map<std::int64_t, std::string> serials_;
};

TEST_F(FixtureStoreTest, ReadsEveryDocumentBack) {
  const auto want = FinalDocuments();
  // QV-15 was deleted, so the count must match the replayed history, not the number of inserts.
  ASSERT_EQ(serials_.size(), want.size());
  for (const auto& [id, serial] : serials_) {
    ASSERT_TRUE(want.contains(serial)) << serial;
    auto doc = col_->Read(id);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, Doc(want.at(serial))) << serial;
  }
  std::set<std::string> walked;
  // The walk hands over the stored text, room included, and it must parse to the same document
  // that Read gives.
  col_->ForEachDoc([&](std::int64_t id, const std::string& bytes) {
    walked.insert(serials_.at(id));
    EXPECT_EQ(Json(bytes), common::json::Value(Doc(want.at(serials_.at(id))))) << id;
    return true;
  });
  EXPECT_EQ(walked.size(), want.size());
}

TEST_F(FixtureStoreTest, QueriesAnswerAsBefore) {
  struct Case {
    const char* query;
    std::set<std::string> serials;
  };
  // Number and string "2020" hash alike by text form, as do 2021.0 and 2.02e3 by their text forms.
  // QV-04's update moved it to 2024, and QV-15's delete drops it everywhere. Reversed bounds still
  // match, and with limit 2 only the 2024 documents come back. A null or empty "tags" does not
  // count under "has". In the "c" case QV-07, which has both tags, is absent.
  const Case cases[] = {
      {R"({"eq":"Zephyr Tab","in":["model"]})", {"QV-01", "QV-05", "QV-09", "QV-13", "QV-18"}},
      {R"({"eq":"Kestrel Mini","in":["model"]})", {"QV-03", "QV-07", "QV-11", "QV-17"}},
      {R"({"eq":"Nimbra 3","in":["model"]})", {"QV-06", "QV-10", "QV-14"}},
      {R"({"eq":"Nimbra 4","in":["model"]})", {"QV-02"}},
      {R"({"eq":"Olvane Pro","in":["model"]})", {"QV-08", "QV-12", "QV-16"}},
      {R"({"eq":"Olvane Max","in":["model"]})", {"QV-04"}},
      {R"({"eq":"Quillo","in":["model"]})", {"QV-19"}},
      {R"({"eq":"Vesper","in":["model"]})", {}},
      {R"({"eq":2020,"in":["specs","year"]})", {"QV-02", "QV-08", "QV-12", "QV-13"}},
      {R"({"eq":"2020","in":["specs","year"]})", {"QV-02", "QV-08", "QV-12", "QV-13"}},
      {R"({"eq":2024,"in":["specs","year"]})", {"QV-04", "QV-09"}},
      {R"({"int-from":2019,"int-to":2021,"in":["specs","year"]})",
       {"QV-01", "QV-02", "QV-03", "QV-08", "QV-10", "QV-11", "QV-12", "QV-13", "QV-18", "QV-19"}},
      {R"({"int-from":-10,"int-to":0,"in":["specs","year"]})", {"QV-14"}},
      {R"({"int-from":2024,"int-to":2017,"in":["specs","year"]})",
       {"QV-01", "QV-02", "QV-03", "QV-04", "QV-05", "QV-06", "QV-07", "QV-08", "QV-09", "QV-10",
        "QV-11", "QV-12", "QV-13", "QV-16", "QV-17", "QV-18", "QV-19"}},
      {R"({"int-from":2024,"int-to":2017,"in":["specs","year"],"limit":2})", {"QV-04", "QV-09"}},
      {R"({"int-from":2030,"int-to":2040,"in":["specs","year"]})", {}},
      {R"({"has":["tags"]})",
       {"QV-01", "QV-04", "QV-07", "QV-08", "QV-09", "QV-13", "QV-14", "QV-16", "QV-18", "QV-19"}},
      {R"({"eq":"pen","in":["tags"]})", {"QV-01", "QV-07", "QV-09", "QV-14", "QV-19"}},
      {R"({"n":[{"eq":"dock","in":["tags"]},{"eq":"Zephyr Tab","in":["model"]}]})",
       {"QV-01", "QV-13", "QV-18"}},
      {R"({"c":[{"eq":"pen","in":["tags"]},{"eq":"case","in":["tags"]}]})",
       {"QV-01", "QV-08", "QV-09", "QV-14", "QV-16", "QV-19"}},
  };
  // Each query must evaluate; a failure stops the test and names the query.
  for (const Case& c : cases) {
    ResultSet ids;
    ASSERT_TRUE(EvalQuery(Json(c.query), *col_, ids)) << c.query;
    EXPECT_EQ(Serials(ids), c.serials) << c.query;
  }
}

}  // namespace
}  // namespace docstore::db
