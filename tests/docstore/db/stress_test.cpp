// Many threads insert, update, delete, read and query one collection while
// the auto-sync runs, while explicit syncs and index changes take the schema
// lock exclusively. Afterwards every surviving document must read back as
// last written and every index must hold exactly the entries of the
// surviving documents. Bounded by a deadline of a few seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "docstore/db/db.h"
#include "docstore/db/query.h"
#include "tests/docstore/db/db_test_util.h"

namespace docstore::db {
namespace {

using testing::Doc;
using testing::ErrorOf;
using testing::Json;
using testing::OpenWithParts;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Long enough for at least one auto-sync tick.
constexpr auto kRunFor = std::chrono::milliseconds(2500);
constexpr int kWriters = 4;
constexpr int kHotDocs = 8;
constexpr std::size_t kMaxOwned = 150;

// The first unexpected failure any thread met; later ones are dropped.
class FirstFailure {
 public:
  void Note(const std::string& what) {
    std::lock_guard lock(mu_);
    if (text_.empty()) text_ = what;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;  // protected by mu_
};

std::string Text(const Document& doc) {
  return TextForm(common::json::Value(doc));
}

Document MakeDoc(const std::string& owner, int counter, std::mt19937& random) {
  // The pad varies so that some updates outgrow their room and move.
  std::string json = R"({"owner":")";
  json += owner;
  json += R"(","v":")";
  json += owner;
  json += "-";
  json += std::to_string(counter);
  json += R"(","n":)";
  json += std::to_string(counter % 50);
  json += R"(,"tags":["t)";
  json += std::to_string(counter % 3);
  json += R"(","t)";
  json += std::to_string(counter % 5);
  json += R"("],"pad":")";
  json.append(random() % 200, 'p');
  json += R"("})";
  return Doc(json);
}

TEST(StressTest, ConcurrentWritersReadersAndSyncsKeepDocumentsAndIndexesExact) {
  TempDir dir;
  auto db = OpenWithParts(dir.File("db"), 4);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Create("s"));
  auto col = db->Use("s");
  for (const Path& path : {Path{"owner"}, Path{"v"}, Path{"n"}, Path{"tags"}})
    ASSERT_TRUE(col->Index(path));

  // Documents every writer updates: their final text must be one of those
  // written, and their index entries must match it.
  std::vector<std::int64_t> hot;
  std::set<std::string> hotVersions;  // protected by hotMu
  std::mutex hotMu;
  std::mt19937 seed(1);
  for (int i = 0; i < kHotDocs; ++i) {
    const Document doc = MakeDoc("hot", i, seed);
    auto id = col->Insert(doc);
    ASSERT_TRUE(id);
    hot.push_back(*id);
    hotVersions.insert(Text(doc));
  }

  FirstFailure failure;
  std::atomic<bool> stop{false};
  std::atomic<long> operations{0};
  std::atomic<long> lockConflicts{0};
  // What each writer's own documents must hold at the end.
  std::vector<std::map<std::int64_t, Document>> owned(kWriters);
  std::vector<std::set<std::int64_t>> deleted(kWriters);

  const auto writer = [&](int w) {
    std::mt19937 random(100 + w);
    std::string owner = "w";
    owner += std::to_string(w);
    auto& mine = owned[w];
    int counter = 0;
    while (!stop) {
      ++operations;
      const int choice = static_cast<int>(random() % 10);
      if (choice < 3 || mine.empty()) {
        if (mine.size() >= kMaxOwned) continue;
        const Document doc = MakeDoc(owner, ++counter, random);
        auto id = col->Insert(doc);
        if (!id)
          failure.Note("insert: " + id.error().message);
        else
          mine[*id] = doc;
      } else if (choice < 5) {
        auto it = std::next(mine.begin(), static_cast<long>(random() % mine.size()));
        const Document doc = MakeDoc(owner, ++counter, random);
        if (auto status = col->Update(it->first, doc); !status) {
          failure.Note("update: " + status.error().message);
        } else {
          it->second = doc;
        }
      } else if (choice < 6) {
        auto it = std::next(mine.begin(), static_cast<long>(random() % mine.size()));
        if (auto status = col->Delete(it->first); !status) {
          failure.Note("delete: " + status.error().message);
        } else {
          deleted[w].insert(it->first);
          mine.erase(it);
        }
      } else if (choice < 8) {
        // Only this thread writes its documents: reads and lookups must see
        // exactly what it last wrote.
        auto it = std::next(mine.begin(), static_cast<long>(random() % mine.size()));
        auto read = col->Read(it->first);
        if (!read || Text(*read) != Text(it->second)) {
          failure.Note("read back of " + std::to_string(it->first) + ": " + ErrorOf(read));
        }
        ResultSet ids;
        const std::string value(it->second.at("v").get_string());
        auto status = EvalQuery(Json(R"({"eq":")" + value + R"(","in":["v"]})"), *col, ids);
        if (!status || ids != ResultSet{it->first}) {
          failure.Note("lookup of " + value + ": " + ErrorOf(status));
        }
      } else {
        const std::int64_t id = hot[random() % hot.size()];
        const Document doc = MakeDoc("hot", 1000 * (w + 1) + (++counter), random);
        {
          std::lock_guard lock(hotMu);
          hotVersions.insert(Text(doc));
        }
        auto status = col->Update(id, doc);
        if (!status) {
          if (status.error().message.find("is locked for update") != std::string::npos) {
            ++lockConflicts;
          } else {
            failure.Note("hot update: " + status.error().message);
          }
        }
      }
    }
  };

  const auto reader = [&] {
    std::mt19937 random(7);
    while (!stop) {
      ++operations;
      ResultSet ids;
      const char* queries[] = {R"("all")", R"({"has":["owner"],"limit":50})",
                               R"({"int-from":0,"int-to":20,"in":["n"]})",
                               R"({"c":[{"eq":"t1","in":["tags"]},{"eq":"t2","in":["tags"]}]})"};
      const char* query = queries[random() % 4];
      if (auto status = EvalQuery(Json(query), *col, ids); !status) {
        failure.Note(std::string(query) + ": " + status.error().message);
      }
      (void)col->ApproxDocCount();
      int visited = 0;
      col->ForEachDoc([&](std::int64_t, std::string) { return ++visited < 100; });
    }
  };

  // Explicit syncs and index changes take the schema lock exclusively while
  // the other threads hold it shared; the auto-sync ticks on besides.
  const auto schemaChanger = [&] {
    bool indexed = false;
    while (!stop) {
      ++operations;
      if (auto status = db->Sync(); !status) failure.Note("sync: " + status.error().message);
      auto status = indexed ? col->Unindex({"pad"}) : col->Index({"pad"});
      if (!status) failure.Note("index change: " + status.error().message);
      indexed = !indexed;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (indexed) (void)col->Unindex({"pad"});
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back(writer, w);
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  threads.emplace_back(schemaChanger);
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& thread : threads)
    thread.join();

  EXPECT_EQ(failure.text(), "");
  std::printf("stress: %ld operations, %ld update-lock conflicts\n", operations.load(),
              lockConflicts.load());

  std::map<std::int64_t, Document> surviving;
  for (int w = 0; w < kWriters; ++w) {
    for (const auto& [id, doc] : owned[w]) {
      auto read = col->Read(id);
      ASSERT_TRUE(read) << id << ": " << ErrorOf(read);
      EXPECT_EQ(Text(*read), Text(doc)) << id;
      surviving[id] = doc;
    }
    for (const std::int64_t id : deleted[w])
      EXPECT_EQ(ErrorOf(col->Read(id)), "Document does not exist") << id;
  }
  for (const std::int64_t id : hot) {
    auto read = col->Read(id);
    ASSERT_TRUE(read) << id;
    EXPECT_TRUE(hotVersions.contains(Text(*read))) << Text(*read);
    surviving[id] = *read;
  }
  for (const Path& path : {Path{"owner"}, Path{"v"}, Path{"n"}, Path{"tags"}}) {
    EXPECT_EQ(ColTestPeer::IndexEntries(*col, path), ExpectedEntries(surviving, path))
        << IndexName(path);
  }
  ResultSet all;
  ASSERT_TRUE(EvalQuery(Json(R"("all")"), *col, all));
  ResultSet expected;
  for (const auto& [id, doc] : surviving)
    expected.insert(id);
  EXPECT_EQ(all, expected);
  ResultSet withOwner;
  ASSERT_TRUE(EvalQuery(Json(R"({"has":["owner"]})"), *col, withOwner));
  EXPECT_EQ(withOwner, expected);
  EXPECT_TRUE(db->Close());
}

}  // namespace
}  // namespace docstore::db
