/*
 * Tests an in-memory event log that gives each appended entry the next sequence number. It checks
 * the log's paging reads, filters, counts, waiters and clearing. The fixture appends ten entries,
 * so sequences 1 to 10 serve as known positions. Newest, Before and After return pages newest
 * first with a `more` flag. AddWaiter stores a callback that a later matching Append or a Clear
 * fires once. Separate tests bound the table of method names and append from eight threads to
 * check that the order has no gaps.
 */
#include "server/core/event_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Every exchange lasts 1.5 ms, which the Find test reads back; the mark stays kNone unless the
// caller passes one.
EventFacts exchange(std::string route, std::string method, int status,
                    EventMark mark = EventMark::kNone) {
  return {.route = std::move(route),
          .method = std::move(method),
          .status = status,
          .duration = 1500us,
          .mark = mark};
}

// Keeps the page's own order, newest first, so expectations can be written as plain vectors of
// sequence numbers.
std::vector<int64_t> sequences(const EventFeed::Page& page) {
  std::vector<int64_t> out;
  for (const FeedItem& item : page.items)
    out.push_back(item.sequence);
  return out;
}

// Ten entries: 1 a configuration, then exchanges of two routes with several
// statuses, and a scheduled insertion at 10.
class EventFeedTest : public ::testing::Test {
 protected:
  // Appends run in order, so the sequence is the position. Entry 1 is the configuration, entries 2
  // to 9 are the exchanges below, and entry 10 is the scheduled insertion. The second argument
  // gives entries 2 to 9 a document id equal to their sequence.
  void SetUp() override {
    feed.Append("Configuration", 1, 100, {});
    const struct {
      const char* route;
      int status;
    } exchanges[] = {{"/session", 200},        {"/server/devices", 200}, {"/server/devices", 403},
                     {"/session", 429},        {"/server/devices", 500}, {"/session", 200},
                     {"/server/devices", 200}, {"/session", 401}};
    int64_t id = 2;
    for (const auto& e : exchanges) {
      // Comparing through std::string matches the route's text rather than its pointer. "/session"
      // entries become "Session" and the rest "Fetch", and only the 429 at sequence 5 carries
      // kRetryAfter.
      feed.Append(e.route == std::string("/session") ? "Session" : "Fetch", id++, 100,
                  exchange(e.route, "GET", e.status,
                           e.status == 429 ? EventMark::kRetryAfter : EventMark::kNone));
    }
    // Entry 10 has no route and no status, so it matches only unfiltered or type-filtered reads,
    // and its document id is -1.
    feed.Append("Insert generated devices", -1, 101, {.mark = EventMark::kScheduledInsertion});
  }
  EventFeed feed;
};

// The status class is the first digit of the status. For example, class 2 matches 2, 3, 7 and 8,
// so the newest three are 8, 7, 3, and `more` is true because 2 remains. Class 4 matches exactly
// 4, 5 and 9, so `more` is false. `newest` and `total` describe the whole log whatever the filter.
TEST_F(EventFeedTest, PagesNewestFirstThroughFilters) {
  const struct {
    const char* name;
    FeedFilter filter;
    std::vector<int64_t> newest_three;
    bool more;
  } cases[] = {
      {"everything", {}, {10, 9, 8}, true},
      {"one route", {.route = "/session"}, {9, 7, 5}, true},
      {"status class", {.status_class = 2}, {8, 7, 3}, true},
      {"client errors", {.status_class = 4}, {9, 5, 4}, false},
      {"route and class", {.route = "/server/devices", .status_class = 5}, {6}, false},
      {"type", {.type = "Insert generated devices"}, {10}, false},
      {"unknown route", {.route = "/nowhere"}, {}, false},
      {"unknown type", {.type = "Nothing"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = feed.Newest(c.filter, 3);
    EXPECT_EQ(sequences(page), c.newest_three);
    EXPECT_EQ(page.more, c.more);
    EXPECT_EQ(page.newest, 10);
    EXPECT_EQ(page.total, 10);
  }
}

// Before excludes its own position, so passing the last sequence seen continues the walk without
// repeating it.
TEST_F(EventFeedTest, BeforeAndAfterWalkTheWholeLogWithoutGapsOrRepeats) {
  // Paging back from the newest page reaches every entry exactly once.
  std::vector<int64_t> seen;
  auto page = feed.Newest({}, 3);
  for (;;) {
    auto got = sequences(page);
    seen.insert(seen.end(), got.begin(), got.end());
    if (!page.more) break;
    page = feed.Before(seen.back(), {}, 3);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));

  // After also excludes its position and still answers newest first.
  EXPECT_EQ(sequences(feed.After(7, {}, 10)), (std::vector<int64_t>{10, 9, 8}));
  // With a limit of 3, After(2) gives the newest three, 10, 9 and 8, not the oldest ones after 2.
  const auto truncated = feed.After(2, {}, 3);
  EXPECT_EQ(sequences(truncated), (std::vector<int64_t>{10, 9, 8}));
  EXPECT_TRUE(truncated.more);  // the reader must reload rather than miss 3..7
  EXPECT_TRUE(feed.After(10, {}, 10).items.empty());
  // Nothing is older than 1, and a position past the newest entry starts from the newest.
  EXPECT_TRUE(feed.Before(1, {}, 10).items.empty());
  EXPECT_EQ(sequences(feed.Before(1000, {}, 2)), (std::vector<int64_t>{10, 9}));
  // A position below every sequence returns every matching entry, here the four /session
  // exchanges.
  EXPECT_EQ(sequences(feed.After(-5, {.route = "/session"}, 10)),
            (std::vector<int64_t>{9, 7, 5, 2}));
}

TEST_F(EventFeedTest, ItemsCarryTheirFactsAndCountsFollowTheLog) {
  // Find looks up by sequence and returns an empty result outside 1 to 10.
  const auto item = feed.Find(5);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->type, "Session");
  EXPECT_EQ(item->route, "/session");
  EXPECT_EQ(item->method, "GET");
  EXPECT_EQ(item->status, 429);
  EXPECT_EQ(item->mark, EventMark::kRetryAfter);
  EXPECT_EQ(item->duration, 1500us);
  EXPECT_EQ(item->document_id, 5);
  EXPECT_EQ(feed.Find(10)->document_id, -1);
  EXPECT_FALSE(feed.Find(0));
  EXPECT_FALSE(feed.Find(11));

  // Entries 1 and 10 have no status, so they fall in no class. Class 2 counts 2, 3, 7 and 8, and
  // class 4 counts the 403, 429 and 401. Routes and types come back sorted without duplicates.
  FeedCounts counts = feed.Counts();
  EXPECT_EQ(counts.entries, 10);
  EXPECT_EQ(counts.by_status_class[2], 4);
  EXPECT_EQ(counts.by_status_class[4], 3);
  EXPECT_EQ(counts.by_status_class[5], 1);
  EXPECT_EQ(counts.routes, (std::vector<std::string>{"/server/devices", "/session"}));
  EXPECT_EQ(counts.types, (std::vector<std::string>{"Configuration", "Fetch",
                                                    "Insert generated devices", "Session"}));

  // Emptying keeps the sequence going and changes the epoch.
  const uint64_t epoch = feed.Newest({}, 1).epoch;
  // After Clear the next Append still gets 11, not 1. The changed epoch tells a reader that the
  // sequences it holds are gone, and After(5) reaches 11 because numbers keep rising.
  feed.Clear();
  EXPECT_EQ(feed.Counts().entries, 0);
  EXPECT_TRUE(feed.Newest({}, 5).items.empty());
  EXPECT_EQ(feed.Append("Reset Database", 7, 102, {}), 11);
  const auto after_clear = feed.Newest({}, 5);
  EXPECT_EQ(sequences(after_clear), (std::vector<int64_t>{11}));
  EXPECT_NE(after_clear.epoch, epoch);
  EXPECT_FALSE(feed.Find(5));
  EXPECT_TRUE(feed.Find(11));
  EXPECT_EQ(sequences(feed.After(5, {}, 5)), (std::vector<int64_t>{11}));
}

TEST_F(EventFeedTest, WaitersWakeOnlyForMatchingEntriesAfterTheirPosition) {
  int woken_any = 0, woken_errors = 0, woken_cleared = 0;
  // A matching entry is there already: no wait.
  EXPECT_FALSE(feed.AddWaiter(3, {.status_class = 4}, [] { FAIL(); }));
  auto any = feed.AddWaiter(10, {}, [&] { ++woken_any; });
  auto errors = feed.AddWaiter(10, {.status_class = 5}, [&] { ++woken_errors; });
  // This waiter is registered only to be removed, which proves that RemoveWaiter stops the call.
  auto removed = feed.AddWaiter(10, {}, [] { FAIL(); });
  ASSERT_TRUE(any && errors && removed);
  feed.RemoveWaiter(*removed);
  EXPECT_EQ(feed.WaiterCount(), 2u);

  // Entry 11 wakes only the unfiltered waiter, because a 200 is not class 5. A fired waiter is
  // dropped, so entry 12 does not wake it again.
  feed.Append("Session", 11, 103, exchange("/session", "GET", 200));
  EXPECT_EQ(woken_any, 1);
  EXPECT_EQ(woken_errors, 0);
  feed.Append("Session", 12, 103, exchange("/session", "GET", 200));
  EXPECT_EQ(woken_any, 1);  // once only
  // The 503 fires the last waiter, which leaves the count at zero.
  feed.Append("Fetch", 13, 103, exchange("/server/devices", "POST", 503));
  EXPECT_EQ(woken_errors, 1);
  EXPECT_EQ(feed.WaiterCount(), 0u);

  // A route nobody has used yet is waited for all the same.
  int woken_new_route = 0;
  ASSERT_TRUE(feed.AddWaiter(13, {.route = "/devices/disown"}, [&] { ++woken_new_route; }));
  // No entry has type "Nothing", so only the Clear below can wake this waiter.
  ASSERT_TRUE(feed.AddWaiter(13, {.type = "Nothing"}, [&] { ++woken_cleared; }));
  feed.Append("Disown", 14, 104, exchange("/devices/disown", "POST", 200));
  EXPECT_EQ(woken_new_route, 1);
  feed.Clear();  // every waiter learns of the new epoch
  EXPECT_EQ(woken_cleared, 1);
}

TEST(EventFeedNames, ClientMethodsCannotGrowTheNameTableWithoutBound) {
  EventFeed feed;
  // Each of the 3000 appends uses a new method name. The early ones are kept, the later ones are
  // stored as "(other)", and route and type stay intact.
  for (int i = 0; i < 3000; ++i)
    feed.Append("Fetch", i, 0,
                exchange("/server/devices", std::string("M").append(std::to_string(i)), 405));
  EXPECT_EQ(feed.Find(1)->method, "M0");
  EXPECT_EQ(feed.Find(3000)->method, "(other)");
  EXPECT_EQ(feed.Find(3000)->route, "/server/devices");
  EXPECT_EQ(feed.Find(3000)->type, "Fetch");
}

TEST(EventFeedParallel, AppendsFromManyThreadsKeepOneGaplessOrder) {
  EventFeed feed;
  // 8 threads append 2000 entries each, for 16000 in all. Every 100th append also adds a waiter
  // and runs a filtered read, mixing those calls in with the appends.
  constexpr int kThreads = 8, kEach = 2000;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int64_t sequence = feed.Append(
            "Fetch", i, 0, exchange(std::string("/r").append(std::to_string(t % 3)), "GET", 200));
        if (i % 100 == 0) {
          // An empty answer means a matching entry was already there, so it counts as woken. Each
          // of the 160 attempts then shows up once, either as woken or as still waiting.
          if (!feed.AddWaiter(sequence, {}, [&] { ++woken; })) ++woken;
          (void)feed.Newest({.route = "/r1"}, 50);
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // kMaxPage limits how many of the newest entries the loop below can check.
  const auto page = feed.Newest({}, EventFeed::kMaxPage);
  EXPECT_EQ(page.total, kThreads * kEach);
  // Item i must be 16000 minus i, so the interleaved appends left no gaps and no repeats.
  for (std::size_t i = 0; i < page.items.size(); ++i)
    EXPECT_EQ(page.items[i].sequence, kThreads * kEach - static_cast<int64_t>(i));
  // Every waiter but those after the very last entries was woken.
  EXPECT_GE(woken.load() + static_cast<int>(feed.WaiterCount()), kThreads * kEach / 100);
}

}  // namespace
}  // namespace quorvel
