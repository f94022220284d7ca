// Fetch and sync pages of the simulator store, as ratios against baselines
// measured in the same run on the same store (the machines are shared and
// noisy, so only ratios are worth comparing):
//   - a complete fetch (every page until nothing follows) at limits 100 and
//     1000, against one full read of every device (GetAllDevices);
//   - for the smaller store, the same complete fetch done by reading,
//     sorting and walking every device for each page, as a client would cost
//     without the listing;
//   - one sync page after a cursor seven days old, against one after a cursor
//     a minute old, over the same change records; and the range query that
//     selects seven days second by second, for comparison.
// Usage: listing_bench [device counts...]   (default: 10000 100000)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/server/bench_support.h"
#include "common/json/reader.h"
#include "docstore/db/query.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/devices/generator.h"
#include "server/store/database.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::Database;

using bench::BenchDir;
using bench::best;

std::size_t completeFetch(Database& db, int64_t limit) {
  std::size_t seen = 0;
  int64_t t = 0, o = 0;
  for (bool more = true; more;) {
    Database::DevicesPage page = db.GetDevicesPage(t, o, limit);
    seen += page.devices.size();
    t = page.next_timestamp;
    o = page.next_offset;
    more = page.more;
  }
  return seen;
}

// Fetch without the listing: every page reads, sorts and walks all devices.
std::size_t completeFetchByFullReads(Database& db, int64_t limit) {
  std::size_t seen = 0;
  int64_t t = 0, o = 0;
  for (bool more = true; more;) {
    auto all = db.GetAllDevices();
    quorvel::SortDevices(*all);
    int64_t b = t, n = 0, taken = 0;
    more = false;
    for (std::size_t i = 0; i < all->size(); ++i) {
      const int64_t d = (*all)[i].Mod_timestamp;
      if (d > t || (d == t && n >= o)) ++taken;
      if (d > b) {
        b = d;
        n = 0;
      }
      if (d == b) ++n;
      if (taken == limit) {
        more = i + 1 != all->size();
        break;
      }
    }
    seen += static_cast<std::size_t>(taken);
    t = b;
    o = n;
  }
  return seen;
}

void run(int64_t count) {
  BenchDir dir("quorvel_listing_bench");
  auto opened = Database::OpenDatabase(dir.store());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    std::exit(1);
  }
  Database& db = **opened;
  for (int64_t made = 0; made < count; made += 1000) {
    auto devices = quorvel::GenerateRandomDevices(std::min<int64_t>(1000, count - made), {});
    if (!devices || !db.InsertDevices(*devices)) std::abort();
  }
  std::printf("== %lld devices (and as many change records)\n", static_cast<long long>(count));

  std::size_t read = 0;
  const double full_read = best(3, [&] { read = db.GetAllDevices()->size(); });
  std::printf("  one full read (GetAllDevices): %.3f s\n", full_read);
  const auto cold = Clock::now();
  completeFetch(db, 100);
  const double first_fetch = std::chrono::duration<double>(Clock::now() - cold).count();
  std::printf("  first complete fetch at 100, listing filled on the way: %.2f x full read\n",
              first_fetch / full_read);
  for (const int64_t limit : {100, 1000}) {
    std::size_t seen = 0;
    const double fetch = best(3, [&] { seen = completeFetch(db, limit); });
    if (seen != read) std::abort();
    std::printf("  complete fetch at limit %lld: %.2f x full read\n", static_cast<long long>(limit),
                fetch / full_read);
  }
  if (count <= 10000) {
    const double by_reads = best(1, [&] { completeFetchByFullReads(db, 100); });
    std::printf("  complete fetch at 100 by full reads per page: %.1f x full read\n",
                by_reads / full_read);
  }

  const int64_t now = quorvel::CurrentUnixTime();
  db.GetDeviceChangesAfter(now - 60, 0, 100);  // fills the listing of "changes"
  const double minute = best(20, [&] { db.GetDeviceChangesAfter(now - 60, 0, 100); });
  const double week = best(20, [&] { db.GetDeviceChangesAfter(now - 604800 + 60, 0, 100); });
  std::printf("  sync page of 100 after a 7-day cursor: %.2f x after a 1-minute cursor\n",
              week / minute);
  auto changes = db.db().Use("changes");
  const auto range = common::json::Parse(
      "{\"in\":[\"mod_timestamp\"],\"int-from\":" + std::to_string(now - 604800 + 60) +
      ",\"int-to\":" + std::to_string(now) + ",\"limit\":101}");
  const double walk = best(3, [&] {
    docstore::db::ResultSet ids;
    (void)docstore::db::EvalQuery(*range, *changes, ids);
  });
  std::printf("  for comparison, the 7-day range query alone: %.0f x a 1-minute sync page\n",
              walk / minute);
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::gDebug = false;
  std::vector<int64_t> counts;
  for (int i = 1; i < argc; ++i)
    counts.push_back(std::stoll(argv[i]));
  if (counts.empty()) counts = {10000, 100000};
  for (const int64_t count : counts)
    run(count);
  return 0;
}
