// How long one auto-sync tick holds the schema lock on a database shaped like
// the simulator's (ten collections, one or two indexes each), and what it does
// to a reader meanwhile: the reader's reads while ticks run, as ratios against
// its reads under the same writes without ticks (the baseline, measured in the
// same run; the machines are shared and noisy, so only ratios are worth
// comparing).
// Usage: sync_pause_bench [rounds]   (default: 40; each round writes 50
// devices, then runs one tick in the measured phase)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/bench_support.h"
#include "common/json/reader.h"
#include "docstore/db/db.h"
#include "server/store/database.h"

namespace {

using docstore::db::Document;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

template <class T>
T Must(common::Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().message.c_str());
    std::exit(1);
  }
  return std::move(*result);
}

void Must(const common::Status& status, const char* what) {
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", what, status.error().message.c_str());
    std::exit(1);
  }
}

Document Doc(const std::string& json) {
  return Must(common::json::Parse(json), "parsing a document").get_object();
}

// Sorted read times of one phase.
struct Reads {
  std::vector<Clock::duration> times;
  Clock::duration at(double fraction) const {
    if (times.empty()) return {};
    return times[static_cast<std::size_t>(fraction * static_cast<double>(times.size() - 1))];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: sync_pause_bench [rounds >= 1]\n");
    return 2;
  }
  bench::BenchDir dir("sync_pause_bench");
  // The processor count of partitions, as the server opens its store.
  auto db = Must(docstore::db::OpenDB(dir.store()), "opening the store");
  const auto use = [&](const char* name) {
    auto col = db->Use(name);
    if (col == nullptr) {
      std::fprintf(stderr, "collection %s is missing\n", name);
      std::exit(1);
    }
    return col;
  };
  // The simulator's collections and their indexes, straight on the store.
  for (const quorvel::CollectionSchema& schema : quorvel::DB_COLLECTIONS()) {
    const std::string name(schema.name);
    Must(db->Create(name), "creating a collection");
    for (const std::string_view field : schema.indexed_fields)
      Must(use(name.c_str())->Index({std::string(field)}), "indexing");
  }
  auto devices = use("devices");
  auto changes = use("changes");
  auto events = use("event_log");
  int written = 0;
  const auto write = [&] {
    const int i = written++;
    const Document device =
        Doc(R"({"serial_number":"QV)" + std::to_string(100000 + i) +
            R"(","model":"Corla Q3 Max","color":"SILVER","mod_timestamp":")" +
            std::to_string(1700000000 + i) +
            R"(","op_type":"added","op_date":"2024-01-01T10:00:00Z","profile_status":"empty"})");
    (void)devices->Insert(device);
    (void)changes->Insert(device);
    (void)events->Insert(Doc(R"({"date":"2024-01-01T10:00:00Z","type":"Fetch Devices"})"));
  };
  for (int i = 0; i < 3000; ++i)
    write();
  Must(db->Sync(), "syncing");
  const std::int64_t anyId = Must(devices->Insert(Doc(R"({"serial_number":"reader"})")), "insert");

  // One phase: `rounds` rounds of 50 writes (dirty pages for a tick to
  // flush), each followed by a tick when `tick` is set, while a reader times
  // every read it makes.
  std::vector<Clock::duration> ticks;
  const auto phase = [&](bool tick) {
    std::atomic<bool> stop{false};
    Reads reads;
    std::thread reader([&] {
      while (!stop) {
        const auto start = Clock::now();
        (void)devices->Read(anyId);
        reads.times.push_back(Clock::now() - start);
      }
    });
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < 50; ++i)
        write();
      if (!tick) continue;
      const auto start = Clock::now();
      Must(db->Sync(), "syncing");  // exactly what one tick runs
      ticks.push_back(Clock::now() - start);
    }
    stop = true;
    reader.join();
    std::sort(reads.times.begin(), reads.times.end());
    return reads;
  };
  const Reads baseline = phase(/*tick=*/false);
  const Reads ticking = phase(/*tick=*/true);
  std::sort(ticks.begin(), ticks.end());

  std::printf(
      "auto-sync tick, %lld partitions x %zu collections, %d rounds: "
      "median %.0f us, max %.0f us\n",
      static_cast<long long>(db->numParts()), quorvel::DB_COLLECTIONS().size(), rounds,
      Micros(ticks[ticks.size() / 2]), Micros(ticks.back()));
  std::printf("a reader's reads; baseline: the same writes without ticks\n");
  std::printf("  %-18s %14s %14s %18s\n", "read", "baseline us", "ticking us",
              "ticking / baseline");
  const struct {
    const char* name;
    double fraction;
  } kQuantiles[] = {{"median", 0.5}, {"99th percentile", 0.99}, {"longest", 1.0}};
  for (const auto& quantile : kQuantiles) {
    const double before = Micros(baseline.at(quantile.fraction));
    const double during = Micros(ticking.at(quantile.fraction));
    std::printf("  %-18s %14.1f %14.1f %17.2fx\n", quantile.name, before, during,
                before > 0 ? during / before : 0.0);
  }
  Must(db->Close(), "closing");
  return 0;
}
