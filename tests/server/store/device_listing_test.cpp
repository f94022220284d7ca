// The listing index's page plans against the straightforward algorithms they
// replace: fetch reads every device, sorts them and walks the list; sync
// selects change records second by second from the cursor's second to now
// (each second's records in no particular order) up to offset + limit + 1,
// then sorts and trims. Both references are written out here as plainly as
// possible and compared with the plans over randomised record sets, with
// many ties inside one second, which the listing orders by write sequence.
#include "server/store/device_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/store/database.h"
#include "tests/temp_dir.h"

namespace quorvel {
namespace {

using Entry = ListingPlace;  // (timestamp, write sequence, ID)

struct Records {
  std::vector<Entry> sorted;  // the listing order
  ListingIndex index;
};

// Records written one after another (sequences 1, 2, ...) with random IDs,
// so that ID order and write order disagree inside a second.
Records makeRecords(std::mt19937_64& random, int count, int64_t first_second, int seconds) {
  Records records;
  std::uniform_int_distribution<int64_t> id(1, std::numeric_limits<int64_t>::max());
  std::uniform_int_distribution<int64_t> second(first_second, first_second + seconds - 1);
  for (int i = 0; i < count; ++i) {
    const Entry entry{second(random), i + 1, id(random)};
    records.sorted.push_back(entry);
    records.index.add(entry.id, entry.timestamp, entry.sequence);
  }
  std::sort(records.sorted.begin(), records.sorted.end());
  return records;
}

// Fetch as described: walk every device in the listing order.
FetchPagePlan referenceFetch(const std::vector<Entry>& sorted, int64_t t, int64_t o, int64_t l) {
  FetchPagePlan plan;
  int64_t b = t;
  int64_t n = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const int64_t d = sorted[i].timestamp;
    if (d > t || (d == t && n >= o)) plan.ids.push_back(sorted[i].id);
    if (d > b) {
      b = d;
      n = 0;
    }
    if (d == b) ++n;
    if (static_cast<int64_t>(plan.ids.size()) == l) {
      plan.more = i + 1 != sorted.size();
      break;
    }
  }
  plan.next_timestamp = b;
  plan.next_offset = n;
  return plan;
}

// Sync as described: the range walk, then sorting and trimming; when nothing
// follows, (now, 0), or the position itself when it lies in second `now` and
// the walk found exactly the records it covers.
ChangesPagePlan referenceChanges(const std::vector<Entry>& sorted, int64_t t, int64_t o, int64_t l,
                                 int64_t now, std::mt19937_64& random) {
  ChangesPagePlan plan;
  const int64_t limit = o + l + 1;
  std::vector<Entry> c;
  for (int64_t second = t; second <= now && static_cast<int64_t>(c.size()) < limit; ++second) {
    std::vector<Entry> at;
    for (const Entry& e : sorted)
      if (e.timestamp == second) at.push_back(e);
    std::shuffle(at.begin(), at.end(), random);  // the index gives them in no order
    for (const Entry& e : at) {
      if (static_cast<int64_t>(c.size()) == limit) break;
      c.push_back(e);
    }
  }
  plan.none_selected = c.empty();
  std::sort(c.begin(), c.end());
  plan.more = o + l < static_cast<int64_t>(c.size());
  const bool covered = !plan.more && !c.empty() && static_cast<int64_t>(c.size()) == o;
  if (plan.more) {
    c.pop_back();
  } else if (covered) {
    c.clear();
  }
  int64_t m = 0, k = 0;
  for (const Entry& e : c) {
    if (e.timestamp > m) {
      m = e.timestamp;
      k = 1;
    } else if (e.timestamp == m) {
      ++k;
    }
  }
  if (plan.more) {
    std::vector<Entry> rebuilt;
    for (const Entry& e : sorted)
      if (e.timestamp == m) rebuilt.push_back(e);
    for (const Entry& e : c)
      if (e.timestamp != m) rebuilt.push_back(e);
    std::sort(rebuilt.begin(), rebuilt.end());
    c = rebuilt;
  }
  if (static_cast<int64_t>(c.size()) >= o) c.erase(c.begin(), c.begin() + o);
  if (static_cast<int64_t>(c.size()) > l) c.resize(static_cast<std::size_t>(l));
  for (const Entry& e : c)
    plan.ids.push_back(e.id);
  if (m == 0) {
    m = now;
    k = covered && t == now ? o : 0;
  }
  plan.next_timestamp = m;
  plan.next_offset = k;
  return plan;
}

void expectSame(const FetchPagePlan& got, const FetchPagePlan& want, const std::string& where) {
  EXPECT_EQ(got.ids, want.ids) << where;
  EXPECT_EQ(got.next_timestamp, want.next_timestamp) << where;
  EXPECT_EQ(got.next_offset, want.next_offset) << where;
  EXPECT_EQ(got.more, want.more) << where;
}

void expectSame(const ChangesPagePlan& got, const ChangesPagePlan& want, const std::string& where) {
  EXPECT_EQ(got.ids, want.ids) << where;
  EXPECT_EQ(got.next_timestamp, want.next_timestamp) << where;
  EXPECT_EQ(got.next_offset, want.next_offset) << where;
  EXPECT_EQ(got.more, want.more) << where;
  EXPECT_EQ(got.none_selected, want.none_selected) << where;
}

TEST(DeviceListingTest, FetchPagesMatchTheFullWalkAtRandomPositions) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 200; ++round) {
    const int count = static_cast<int>(random() % 40);
    const Records records = makeRecords(random, count, 1000, 1 + static_cast<int>(random() % 6));
    for (int probe = 0; probe < 20; ++probe) {
      const int64_t t = probe == 0 ? 0 : 998 + static_cast<int64_t>(random() % 10);
      const int64_t o = static_cast<int64_t>(random() % 12);
      const int64_t l = 1 + static_cast<int64_t>(random() % 15);
      const std::string where = "round " + std::to_string(round) + " t=" + std::to_string(t) +
                                " o=" + std::to_string(o) + " l=" + std::to_string(l);
      expectSame(planFetchPage(records.index, t, o, l), referenceFetch(records.sorted, t, o, l),
                 where);
    }
  }
}

TEST(DeviceListingTest, FetchingPageByPageSeesEveryDeviceOnce) {
  std::mt19937_64 random(11);
  for (const int64_t limit : {1, 2, 3, 7, 100}) {
    const Records records = makeRecords(random, 250, 5000, 4);  // ~60 devices a second
    std::vector<int64_t> seen;
    int64_t t = 0, o = 0;
    for (bool more = true; more;) {
      const FetchPagePlan plan = planFetchPage(records.index, t, o, limit);
      expectSame(plan, referenceFetch(records.sorted, t, o, limit),
                 "limit " + std::to_string(limit));
      seen.insert(seen.end(), plan.ids.begin(), plan.ids.end());
      t = plan.next_timestamp;
      o = plan.next_offset;
      more = plan.more;
    }
    std::vector<int64_t> all;
    for (const Entry& e : records.sorted)
      all.push_back(e.id);
    EXPECT_EQ(seen, all) << "limit " << limit;
    // The last cursor is exhausted.
    EXPECT_TRUE(planFetchPage(records.index, t, o, limit).ids.empty());
  }
}

// A fetch's next page resumes where its last page ended; devices written and
// removed between the pages (also inside the cursor's second, before and
// after its position) must give the pages a full walk gives all the same.
TEST(DeviceListingTest, FetchPagesStayExactWhenTheListingChangesBetweenThem) {
  std::mt19937_64 random(13);
  Records records = makeRecords(random, 300, 7000, 3);
  std::set<Entry> listed(records.sorted.begin(), records.sorted.end());
  int64_t sequence = 1000;
  for (int fetch = 0; fetch < 20; ++fetch) {
    int64_t t = 0, o = 0;
    for (bool more = true; more;) {
      const int64_t limit = 1 + static_cast<int64_t>(random() % 40);
      const std::vector<Entry> sorted(listed.begin(), listed.end());
      const FetchPagePlan plan = planFetchPage(records.index, t, o, limit);
      expectSame(
          plan, referenceFetch(sorted, t, o, limit),
          "fetch " + std::to_string(fetch) + " t=" + std::to_string(t) + " o=" + std::to_string(o));
      t = plan.next_timestamp;
      o = plan.next_offset;
      more = plan.more;
      // Now and then a write or a removal before the next page.
      if (random() % 3 == 0) {
        const Entry added{7000 + static_cast<int64_t>(random() % 3), ++sequence,
                          static_cast<int64_t>(random() >> 1)};
        records.index.add(added.id, added.timestamp, added.sequence);
        listed.insert(added);
      }
      if (random() % 3 == 0 && !listed.empty()) {
        auto gone = std::next(listed.begin(), static_cast<long>(random() % listed.size()));
        records.index.remove(gone->id);
        listed.erase(gone);
      }
    }
  }
}

TEST(DeviceListingTest, ChangePagesMatchTheRangeWalkAtRandomPositions) {
  std::mt19937_64 random(13);
  for (int round = 0; round < 200; ++round) {
    const int count = static_cast<int>(random() % 40);
    const Records records = makeRecords(random, count, 1000, 1 + static_cast<int>(random() % 6));
    for (int probe = 0; probe < 20; ++probe) {
      const int64_t t = 997 + static_cast<int64_t>(random() % 12);
      const int64_t o = static_cast<int64_t>(random() % 12);
      const int64_t l = static_cast<int64_t>(random() % 15);
      // "now" sometimes falls inside the records' seconds, as when records
      // carry a later clock reading than the page's.
      const int64_t now = 1000 + static_cast<int64_t>(random() % 8);
      const std::string where = "round " + std::to_string(round) + " t=" + std::to_string(t) +
                                " o=" + std::to_string(o) + " l=" + std::to_string(l) +
                                " now=" + std::to_string(now);
      expectSame(planChangesPage(records.index, t, o, l, now),
                 referenceChanges(records.sorted, t, o, l, now, random), where);
    }
  }
}

// The worked example: records a, b, c at second 100 and d, e at 101, limit 2,
// written in that order although their IDs run the other way.
TEST(DeviceListingTest, ChangePagesFollowTheWorkedExample) {
  ListingIndex index;
  const int64_t a = 50, b = 40, c = 30, d = 20, e = 10;
  int64_t sequence = 0;
  const std::pair<int64_t, int64_t> written[] = {{a, 100}, {b, 100}, {c, 100}, {d, 101}, {e, 101}};
  for (const auto& [id, second] : written)
    index.add(id, second, ++sequence);
  struct Step {
    int64_t t, o;
    std::vector<int64_t> ids;
    int64_t next_t, next_o;
    bool more;
  };
  const Step steps[] = {
      {100, 0, {a, b}, 100, 2, true},
      {100, 2, {c, d}, 101, 1, true},
      {101, 1, {e}, 101, 2, false},
      {101, 2, {}, 200, 0, false},  // nothing follows: now
  };
  for (const Step& step : steps) {
    const ChangesPagePlan plan = planChangesPage(index, step.t, step.o, 2, 200);
    EXPECT_EQ(plan.ids, step.ids) << step.t << "-" << step.o;
    EXPECT_EQ(plan.next_timestamp, step.next_t) << step.t << "-" << step.o;
    EXPECT_EQ(plan.next_offset, step.next_o) << step.t << "-" << step.o;
    EXPECT_EQ(plan.more, step.more) << step.t << "-" << step.o;
  }
}

// A record written in the second a cursor points into, after the cursor was
// handed out, comes after the records the cursor counts, even with the
// smallest ID: the next page delivers it, and a position that covers every
// record of the current second stays where it is.
TEST(DeviceListingTest, AWriteInTheCursorsSecondComesAfterWhatTheCursorCovers) {
  using Position = std::pair<int64_t, int64_t>;
  ListingIndex index;
  index.add(30, 100, 1);
  index.add(20, 100, 2);
  index.add(10, 100, 3);
  const FetchPagePlan first = planFetchPage(index, 0, 0, 2);
  EXPECT_EQ(first.ids, (std::vector<int64_t>{30, 20}));
  ASSERT_EQ(std::pair(first.next_timestamp, first.next_offset), Position(100, 2));

  index.add(5, 100, 4);
  EXPECT_EQ(planFetchPage(index, 100, 2, 10).ids, (std::vector<int64_t>{10, 5}));
  const ChangesPagePlan synced = planChangesPage(index, 100, 2, 10, /*now=*/100);
  EXPECT_EQ(synced.ids, (std::vector<int64_t>{10, 5}));
  ASSERT_EQ(std::pair(synced.next_timestamp, synced.next_offset), Position(100, 4));

  const ChangesPagePlan nothing = planChangesPage(index, 100, 4, 10, /*now=*/100);
  EXPECT_TRUE(nothing.ids.empty());
  EXPECT_EQ(std::pair(nothing.next_timestamp, nothing.next_offset), Position(100, 4));
  const ChangesPagePlan a_second_later = planChangesPage(index, 100, 4, 10, /*now=*/101);
  EXPECT_EQ(std::pair(a_second_later.next_timestamp, a_second_later.next_offset), Position(101, 0));
  index.add(1, 100, 5);
  EXPECT_EQ(planChangesPage(index, 100, 4, 10, /*now=*/100).ids, (std::vector<int64_t>{1}));
}

// The store's pages against the references over what the store holds: every
// device read and sorted, every change record read and sorted.
class ListingStoreTest : public ::testing::Test {
 protected:
  // Writers racing each other make the store report failures (a device
  // deleted twice); outside debug mode they come back as values.
  void SetUp() override {
    saved_debug_ = gDebug;
    gDebug = false;
    auto opened = Database::OpenDatabase(dir_.File("store"));
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }
  void TearDown() override { gDebug = saved_debug_; }

  std::vector<Device> newDevices(int count) {
    std::vector<Device> devices(static_cast<std::size_t>(count));
    for (Device& device : devices)
      device.Serial_number = "SN" + std::to_string(next_serial_++);
    return devices;
  }

  std::vector<Entry> truth(const char* collection) {
    auto all = db_->getDevicesForQuery(collection, common::json::Value("all"));
    EXPECT_TRUE(all) << all.error().message;
    std::vector<Entry> sorted;
    for (const Device& device : *all)
      sorted.push_back({device.Mod_timestamp, device.sequence, device.id});
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  static std::vector<int64_t> idsOf(const std::vector<Device>& devices) {
    std::vector<int64_t> ids;
    for (const Device& device : devices)
      ids.push_back(device.id);
    return ids;
  }

  // Every fetch page from the start and every sync page from `since`, as the
  // references give them for what the store holds now.
  void expectPagesMatchTheStore(int64_t limit, int64_t since) {
    const std::vector<Entry> devices = truth("devices");
    int64_t t = 0, o = 0;
    for (bool more = true; more;) {
      const Database::DevicesPage page = db_->GetDevicesPage(t, o, limit);
      const FetchPagePlan want = referenceFetch(devices, t, o, limit);
      EXPECT_EQ(idsOf(page.devices), want.ids);
      EXPECT_EQ(page.next_timestamp, want.next_timestamp);
      EXPECT_EQ(page.next_offset, want.next_offset);
      ASSERT_EQ(page.more, want.more);
      t = page.next_timestamp;
      o = page.next_offset;
      more = page.more;
    }
    const std::vector<Entry> changes = truth("changes");
    std::mt19937_64 random(3);
    t = since;
    o = 0;
    for (bool more = true; more;) {
      const int64_t now = CurrentUnixTime();
      const Database::ChangesPage page = db_->GetDeviceChangesAfter(t, o, limit);
      ASSERT_TRUE(page.error) << page.error.error().message;
      const ChangesPagePlan want = referenceChanges(changes, t, o, limit, now, random);
      EXPECT_EQ(idsOf(page.changes), want.ids);
      ASSERT_EQ(page.more, want.more);
      // When nothing follows, the position names the page's own "now".
      if (now == CurrentUnixTime()) {
        EXPECT_EQ(page.next_timestamp, want.next_timestamp);
        EXPECT_EQ(page.next_offset, want.next_offset);
      }
      t = page.next_timestamp;
      o = page.next_offset;
      more = page.more;
    }
  }

  // Closes the store and opens the same directory again: the listings are
  // then filled from what the files hold.
  void reopen() {
    db_.reset();
    auto opened = Database::OpenDatabase(dir_.File("store"));
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }

  // Every fetch page from the start and every sync page from `since`, as
  // lists of IDs in page order.
  struct Walk {
    std::vector<int64_t> devices, changes;
    bool operator==(const Walk&) const = default;
  };
  Walk walk(int64_t limit, int64_t since) {
    Walk walked;
    int64_t t = 0, o = 0;
    for (bool more = true; more;) {
      const Database::DevicesPage page = db_->GetDevicesPage(t, o, limit);
      for (const Device& device : page.devices)
        walked.devices.push_back(device.id);
      std::tie(t, o, more) = std::tuple{page.next_timestamp, page.next_offset, page.more};
    }
    t = since;
    o = 0;
    for (bool more = true; more;) {
      const Database::ChangesPage page = db_->GetDeviceChangesAfter(t, o, limit);
      for (const Device& change : page.changes)
        walked.changes.push_back(change.id);
      std::tie(t, o, more) = std::tuple{page.next_timestamp, page.next_offset, page.more};
    }
    return walked;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Database> db_;
  int next_serial_ = 0;
  bool saved_debug_ = true;
};

// Writers insert, rewrite and delete devices while readers page through
// fetch and sync. Every page a reader gets is in the listing order and shows
// each device as stored with the timestamp it is listed under; afterwards
// the pages are exactly the references' for what the store holds.
TEST_F(ListingStoreTest, StaysExactWhileWritersRunAndClientsPage) {
  const int64_t since = CurrentUnixTime() - 1;
  auto first = newDevices(150);
  ASSERT_TRUE(db_->InsertDevices(first));
  std::atomic<bool> stop{false};
  std::atomic<int> pages{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    auto fresh = newDevices(60);  // made here: the serial counter is not shared
    threads.emplace_back([this, w, fresh, &stop]() mutable {
      std::mt19937_64 random(static_cast<uint64_t>(w) + 100);
      std::size_t next_fresh = 0;
      while (!stop) {
        auto all = db_->GetAllDevices();
        ASSERT_TRUE(all);
        if (all->empty()) continue;
        std::vector<Device> some{(*all)[random() % all->size()]};
        switch (random() % 3) {
          case 0:
            (void)db_->UpdateDevices(some);
            break;
          case 1:
            (void)db_->DeleteDevices(some);  // may race the other writer: fine
            break;
          default:
            if (next_fresh < fresh.size()) {
              std::vector<Device> one{fresh[next_fresh++]};
              (void)db_->InsertDevices(one);
            }
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([this, &stop, &pages] {
      while (!stop) {
        int64_t t = 0, o = 0;
        for (bool more = true; more && !stop;) {
          const Database::DevicesPage page = db_->GetDevicesPage(t, o, 7);
          for (std::size_t i = 1; i < page.devices.size(); ++i) {
            ASSERT_TRUE(ListingLess(page.devices[i - 1], page.devices[i]));
          }
          t = page.next_timestamp;
          o = page.next_offset;
          more = page.more;
          ++pages;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_GT(pages.load(), 10);
  expectPagesMatchTheStore(7, since);
  expectPagesMatchTheStore(1000, since);
}

// Readers keep syncing from a cursor while writers insert, rewrite and
// delete: every change record written after the readers' first cursor
// reaches each reader exactly once, in the listing order, although many are
// written in the very second a reader's last cursor points into.
TEST_F(ListingStoreTest, SyncDeliversEveryLaterChangeExactlyOnceWhileWritersRun) {
  auto first = newDevices(40);
  ASSERT_TRUE(db_->InsertDevices(first));
  const int64_t since = CurrentUnixTime();
  // The readers' first cursor: everything written so far is behind it.
  const Database::ChangesPage start = db_->GetDeviceChangesAfter(since - 1, 0, 1000);
  ASSERT_FALSE(start.more);
  std::atomic<bool> stop_writers{false};
  std::atomic<bool> writers_done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    auto fresh = newDevices(200);
    writers.emplace_back([this, w, fresh, &stop_writers]() mutable {
      std::mt19937_64 random(static_cast<uint64_t>(w) + 7);
      std::size_t next_fresh = 0;
      while (!stop_writers) {
        auto all = db_->GetAllDevices();
        ASSERT_TRUE(all);
        std::vector<Device> some;
        if (!all->empty()) some.push_back((*all)[random() % all->size()]);
        const auto choice = random() % 4;
        if (choice == 0 && !some.empty()) {
          (void)db_->DeleteDevices(some);
        } else if (choice == 1 && !some.empty()) {
          (void)db_->UpdateDevices(some);
        } else if (next_fresh < fresh.size()) {
          std::vector<Device> one{fresh[next_fresh++]};
          (void)db_->InsertDevices(one);
        }
      }
    });
  }
  std::vector<std::vector<int64_t>> delivered(2);
  const auto syncUntilDone = [&](std::vector<int64_t>& seen, int64_t limit) {
    int64_t t = start.next_timestamp, o = start.next_offset;
    // Once the writers are done, one more round reaches what they wrote last.
    for (bool last_round = false;; last_round = writers_done.load()) {
      for (bool more = true; more;) {
        const Database::ChangesPage page = db_->GetDeviceChangesAfter(t, o, limit);
        for (const Device& change : page.changes)
          seen.push_back(change.id);
        std::tie(t, o, more) = std::tuple{page.next_timestamp, page.next_offset, page.more};
      }
      if (last_round) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  std::thread small_pages([&] { syncUntilDone(delivered[0], 3); });
  std::thread large_pages([&] { syncUntilDone(delivered[1], 100); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop_writers = true;
  for (std::thread& writer : writers)
    writer.join();
  writers_done = true;
  small_pages.join();
  large_pages.join();

  std::vector<int64_t> written;
  for (const Entry& change : truth("changes"))
    if (change.timestamp >= since) written.push_back(change.id);
  const std::vector<int64_t> before = idsOf(start.changes);
  std::erase_if(written, [&](int64_t id) {
    return std::find(before.begin(), before.end(), id) != before.end();
  });
  ASSERT_GT(written.size(), 100u);
  EXPECT_EQ(delivered[0], written);
  EXPECT_EQ(delivered[1], written);
}

// Inside one second, a device that is rewritten keeps its place, and the
// change records follow the order of the writes, whatever the record IDs.
TEST_F(ListingStoreTest, InsideOneSecondTheListingFollowsTheWrites) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto devices = newDevices(30);
    ASSERT_TRUE(db_->InsertDevices(devices));
    std::vector<Device> rewritten{devices.front()};
    ASSERT_TRUE(db_->UpdateDevices(rewritten));
    // A second that ticked in between says nothing about ties: try again.
    if (rewritten.front().Mod_timestamp != devices.back().Mod_timestamp ||
        devices.front().Mod_timestamp != devices.back().Mod_timestamp)
      continue;
    const int64_t second = devices.front().Mod_timestamp;
    std::vector<int64_t> inserted = idsOf(devices);
    // An earlier attempt's devices may share the second: only this
    // attempt's writes are compared.
    const std::set<int64_t> ours(inserted.begin(), inserted.end());
    std::set<std::string> serials;
    for (const Device& device : devices)
      serials.insert(device.Serial_number);
    std::vector<int64_t> listed;
    for (const Device& device : db_->GetDevicesPage(second, 0, 1000).devices)
      if (device.Mod_timestamp == second && ours.contains(device.id)) listed.push_back(device.id);
    EXPECT_EQ(listed, inserted);
    const Database::ChangesPage changes = db_->GetDeviceChangesAfter(second, 0, 1000);
    std::vector<std::string> history;
    for (const Device& change : changes.changes)
      if (change.Mod_timestamp == second && serials.contains(change.Serial_number))
        history.push_back(change.Serial_number + change.Op_type);
    std::vector<std::string> expected;
    for (const Device& device : devices)
      expected.push_back(device.Serial_number + "added");
    expected.push_back(devices.front().Serial_number + "modified");
    EXPECT_EQ(history, expected);
    return;
  }
  GTEST_SKIP() << "every attempt crossed a second";
}

// The listings of a store opened again are filled from its files and give
// the same pages as the writes gave; later writes still come last.
TEST_F(ListingStoreTest, AStoreOpenedAgainListsInTheOrderOfTheWrites) {
  const int64_t since = CurrentUnixTime() - 1;
  auto devices = newDevices(120);
  ASSERT_TRUE(db_->InsertDevices(devices));
  std::vector<Device> some(devices.begin(), devices.begin() + 40);
  ASSERT_TRUE(db_->UpdateDevices(some));
  std::vector<Device> gone(devices.begin() + 40, devices.begin() + 50);
  ASSERT_TRUE(db_->DeleteDevices(gone));
  const Walk before = walk(7, since);
  ASSERT_EQ(before.devices.size(), 110u);
  ASSERT_EQ(before.changes.size(), 170u);

  reopen();
  EXPECT_EQ(walk(7, since), before);
  expectPagesMatchTheStore(7, since);
  auto later = newDevices(1);
  ASSERT_TRUE(db_->InsertDevices(later));
  EXPECT_EQ(walk(1000, since).devices.back(), later.front().id);
  const Database::ChangesPage changes = db_->GetDeviceChangesAfter(since, 0, 1000);
  ASSERT_EQ(changes.changes.size(), before.changes.size() + 1);
  EXPECT_EQ(changes.changes.back().Serial_number, later.front().Serial_number);
}

// A wipe empties the listings; the next pages fill them from what the store
// holds then, never from what it held before.
TEST_F(ListingStoreTest, IsFilledAgainAfterAWipe) {
  const int64_t since = CurrentUnixTime() - 1;
  auto before = newDevices(20);
  ASSERT_TRUE(db_->InsertDevices(before));
  expectPagesMatchTheStore(5, since);  // fills both listings
  db_->Wipe(false);
  EXPECT_TRUE(db_->GetDevicesPage(0, 0, 100).devices.empty());
  auto after = newDevices(3);
  ASSERT_TRUE(db_->InsertDevices(after));
  const Database::DevicesPage page = db_->GetDevicesPage(0, 0, 100);
  std::set<int64_t> ids;
  for (const Device& device : after)
    ids.insert(device.id);
  const std::vector<int64_t> listed = idsOf(page.devices);
  EXPECT_EQ(std::set<int64_t>(listed.begin(), listed.end()), ids);
  expectPagesMatchTheStore(2, since);
}

}  // namespace
}  // namespace quorvel
