// How long one auto-sync tick holds the schema lock on a database shaped
// like the simulator's (ten collections, one or two indexes each). Prints
// what it measures; asserts nothing about time, which depends on the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "docstore/db/db.h"
#include "tests/docstore/db/db_test_util.h"

namespace docstore::db {
namespace {

using testing::Doc;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

struct Schema {
  const char* collection;
  std::vector<const char*> fields;
};

// The simulator's collections and their indexed fields.
const Schema kServerCollections[] = {
    {"devices", {"serial_number", "mod_timestamp"}},
    {"changes", {"mod_timestamp"}},
    {"profiles", {"profile_uuid"}},
    {"last_timestamp", {"timestamp"}},
    {"initial_timestamp", {"timestamp"}},
    {"nonces", {"timestamp"}},
    {"accounts", {"server_uuid"}},
    {"consumers", {"consumer_key"}},
    {"auth", {"auth_session_token"}},
    {"event_log", {"date"}},
};

double Micros(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

TEST(AutoSyncPause, TenServerCollections) {
  TempDir dir;
  auto opened = OpenDB(dir.File("db"));  // the processor count, as the server opens it
  ASSERT_TRUE(opened);
  DB& db = **opened;
  for (const Schema& schema : kServerCollections) {
    ASSERT_TRUE(db.Create(schema.collection));
    for (const char* field : schema.fields)
      ASSERT_TRUE(db.Use(schema.collection)->Index({field}));
  }
  auto devices = db.Use("devices");
  auto changes = db.Use("changes");
  auto events = db.Use("event_log");
  const auto write = [&](int i) {
    const std::string serial = "QV" + std::to_string(100000 + i);
    const Document device = Doc(R"({"serial_number":")" + serial +
                                R"(","model":"Corla Q3 Max","color":"SILVER",)"
                                R"("mod_timestamp":")" +
                                std::to_string(1700000000 + i) +
                                R"(","op_type":"added",)"
                                R"("op_date":"2024-01-01T10:00:00Z","profile_status":"empty"})");
    (void)devices->Insert(device);
    (void)changes->Insert(device);
    (void)events->Insert(Doc(R"({"date":"2024-01-01T10:00:00Z","type":"Fetch Devices"})"));
  };
  for (int i = 0; i < 3000; ++i)
    write(i);

  // A reader measures how long its reads wait while ticks run.
  std::atomic<bool> stop{false};
  Clock::duration longestRead{};
  std::thread reader([&] {
    const auto anyId = devices->Insert(Doc(R"({"serial_number":"reader"})"));
    while (!stop) {
      const auto start = Clock::now();
      (void)devices->Read(anyId.value_or(0));
      longestRead = std::max(longestRead, Clock::now() - start);
    }
  });

  std::vector<Clock::duration> ticks;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i)
      write(10000 + round * 50 + i);  // dirty pages for the tick to flush
    const auto start = Clock::now();
    ASSERT_TRUE(db.Sync());  // exactly what one tick runs
    ticks.push_back(Clock::now() - start);
  }
  stop = true;
  reader.join();

  std::sort(ticks.begin(), ticks.end());
  std::printf(
      "auto-sync tick, %lld partitions x 10 collections (12 indexes): "
      "median %.0f us, max %.0f us; longest read meanwhile %.0f us\n",
      static_cast<long long>(db.numParts()), Micros(ticks[ticks.size() / 2]), Micros(ticks.back()),
      Micros(longestRead));
  RecordProperty("tick_median_us", std::to_string(Micros(ticks[ticks.size() / 2])));
  RecordProperty("tick_max_us", std::to_string(Micros(ticks.back())));
  EXPECT_TRUE(db.Close());
}

}  // namespace
}  // namespace docstore::db
