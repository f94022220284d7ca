// The live view's reads of a large event log, as ratios against reading the
// whole log (what GET /internal/log does), measured in the same run on the
// same store (the machines are shared and noisy, so only ratios are worth
// comparing). The log holds API exchanges of eight routes with mixed
// statuses; one route in a thousand entries is rare.
//   - page 1 (the newest 100), a page in the middle (before = half way), a
//     live poll's read (after = the newest but 5), one entry's details;
//   - filtered page 1 for a common status class and for the rare route, and
//     a filter nothing matches (a walk over every summary: the worst case);
//   - the memory the summaries take per entry.
// Usage: live_view_bench [entry counts...]   (default: 100000)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/server/bench_support.h"
#include "server/core/event_feed.h"
#include "server/store/database.h"

namespace {

using quorvel::Database;
using quorvel::EventFeed;
using quorvel::FeedFilter;

using bench::BenchDir;
using bench::best;

const char* const kRoutes[] = {"/session",      "/account",        "/server/devices",
                               "/devices/sync", "/devices",        "/devices/disown",
                               "/profile",      "/profile/devices"};

// An entry of the size a fetch answer of a few devices gives (about 1 KiB).
std::string entryText(int i, const std::string& route, int status) {
  std::string devices;
  for (int d = 0; d < 4; ++d) {
    devices += std::string(d ? "," : "") + "{\"serial_number\":\"QV7B" + std::to_string(i) + "D" +
               std::to_string(d) + "\",\"model\":\"Vexa Slate\",\"color\":\"fjord\"}";
  }
  return "{\"type\":\"Fetch\",\"date\":\"2026-12-17T06:00:00Z\",\"info\":{\"request\":{\"url\":\"" +
         route + "\",\"method\":\"POST\",\"body\":{\"limit\":4}},\"response\":{\"status\":" +
         std::to_string(status) + ",\"body\":{\"devices\":[" + devices + "]}}}}";
}

void run(int count) {
  BenchDir dir("quorvel_live_view_bench");
  auto opened = Database::OpenDatabase(dir.store());
  if (!opened) std::abort();
  Database& db = **opened;
  EventFeed feed;
  for (int i = 0; i < count; ++i) {
    const std::string route = i % 1000 == 999 ? "/rare" : kRoutes[i % 8];
    const int status = i % 10 == 0 ? 403 : (i % 97 == 0 ? 500 : 200);
    auto id = db.InsertLogEntryText(entryText(i, route, status));
    if (!id) std::abort();
    feed.Append("Fetch", *id, 1'800'000'000,
                {.route = route,
                 .method = "POST",
                 .status = status,
                 .duration = std::chrono::microseconds(300)});
  }

  const double whole_log = best(3, [&] {
    auto entries = db.GetAllLogEntries();
    if (!entries || entries->size() != static_cast<std::size_t>(count)) std::abort();
  });
  const int64_t newest = count;
  struct Read {
    const char* name;
    std::function<void()> work;
  };
  const std::vector<Read> reads = {
      {"page 1 (newest 100)", [&] { (void)feed.Newest({}, 100); }},
      {"page in the middle", [&] { (void)feed.Before(newest / 2, {}, 100); }},
      {"live poll (after newest-5)", [&] { (void)feed.After(newest - 5, {}, 100); }},
      {"page 1 of 4xx", [&] { (void)feed.Newest({.status_class = 4}, 100); }},
      {"page 1 of the rare route", [&] { (void)feed.Newest({.route = "/rare"}, 100); }},
      {"a filter nothing matches",
       [&] { (void)feed.Newest({.route = "/rare", .status_class = 5}, 100); }},
      {"one entry's details",
       [&] {
         auto item = feed.Find(newest / 3);
         if (!item || !db.GetLogEntry(item->document_id)) std::abort();
       }},
  };
  std::printf("\n%d entries; baseline: reading the whole log (GET /internal/log's read) %.1f ms\n",
              count, whole_log * 1e3);
  std::printf("  %-28s %12s %16s\n", "read", "time", "whole log / read");
  for (const Read& read : reads) {
    const double seconds = best(20, read.work);
    std::printf("  %-28s %9.3f ms %15.0fx\n", read.name, seconds * 1e3, whole_log / seconds);
  }
  std::printf("  summaries: %zu bytes per entry (the stored entry is about %zu bytes)\n",
              sizeof(quorvel::FeedEntry), entryText(0, "/session", 200).size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i)
    counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100000};
  for (int count : counts)
    run(count);
  return 0;
}
