// The event log as the live view reads it: a compact summary of every entry
// in logging order, kept in memory beside the stored log, so that a page of
// the newest entries (or of the entries before or after a position, through
// a filter) takes a walk over small records instead of a read of the store.
// The full entry stays in the store; a summary knows its document ID.
//
// Live updates: a reader that has seen everything up to a position waits
// for the next matching entry with AddWaiter and is woken when it arrives
// (or when the log is emptied).
//
// Thread safety: every method may be called from any thread. mu_ guards all
// state; wake-ups are called after it is released, so a wake-up may call the
// feed again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "server/core/event_facts.h"

namespace quorvel {

// One logged entry, summarised. Names are kept once in the feed's name
// table; a summary holds their indexes.
struct FeedEntry {
  int64_t sequence = 0;      // 1, 2, 3... in logging order; never reused in a process
  int64_t document_id = -1;  // the stored entry; -1 when it was too large to store
  int64_t unix_seconds = 0;  // the entry's date
  uint32_t duration_us = 0;  // an exchange's answer time
  int16_t status = 0;        // an exchange's status; 0 for any other entry
  uint16_t type = 0;         // name index of the entry's type
  uint16_t route = 0;        // name index of an exchange's route ("" otherwise)
  uint16_t method = 0;       // name index of an exchange's method ("" otherwise)
  EventMark mark = EventMark::kNone;
};

// Which entries a reader wants; an empty field matches everything.
struct FeedFilter {
  std::string route{};
  std::string type{};
  int status_class = 0;  // 2 for 2xx ... 5 for 5xx; 0: any (entries without status too)
};

// A summary with its names spelled out, as readers get it.
struct FeedItem {
  int64_t sequence = 0;
  int64_t document_id = -1;
  int64_t unix_seconds = 0;
  std::chrono::microseconds duration{0};
  int status = 0;
  std::string type;
  std::string route;
  std::string method;
  EventMark mark = EventMark::kNone;
};

// The counts the live view's header shows.
struct FeedCounts {
  int64_t entries = 0;
  int64_t by_status_class[6] = {};  // [2] = 2xx ... [5] = 5xx API exchanges
  std::vector<std::string> routes;  // route paths seen, sorted
  std::vector<std::string> types;   // entry types seen, sorted
};

class EventFeed {
 public:
  // Entries a reader may ask for at once.
  static constexpr std::size_t kMaxPage = 500;

  // Appends the summary of an entry just logged and wakes the waiters it
  // matches. Returns its sequence.
  int64_t Append(std::string_view type, int64_t document_id, int64_t unix_seconds,
                 const EventFacts& facts);
  // Forgets every entry (the log was emptied) and wakes every waiter.
  // Sequences go on from where they were; the epoch changes.
  void Clear();

  struct Page {
    std::vector<FeedItem> items;  // newest first
    int64_t newest = 0;           // the newest sequence of the whole feed (0: empty)
    int64_t total = 0;            // entries in the feed
    uint64_t epoch = 0;           // differs between processes and changes with every Clear
    bool more = false;            // see Newest/Before/After
  };
  // The newest `limit` matching entries; `more` when older ones match too.
  Page Newest(const FeedFilter& filter, std::size_t limit) const;
  // The newest `limit` matching entries before `sequence`; `more` likewise.
  Page Before(int64_t sequence, const FeedFilter& filter, std::size_t limit) const;
  // The newest `limit` matching entries after `sequence`; `more` when more
  // than `limit` match.
  Page After(int64_t sequence, const FeedFilter& filter, std::size_t limit) const;

  // The entry with this sequence, when the feed still has it.
  std::optional<FeedItem> Find(int64_t sequence) const;

  FeedCounts Counts() const;
  // The number of entries (FeedCounts::entries, without the rest).
  int64_t Size() const;

  // Calls `wake` once, from the thread that appends the next entry after
  // `sequence` that matches `filter` (or that clears the feed), unless such
  // an entry is there already: then it returns nothing and never calls
  // `wake`. Otherwise it returns an ID for RemoveWaiter.
  std::optional<uint64_t> AddWaiter(int64_t sequence, FeedFilter filter,
                                    std::function<void()> wake);
  // Forgets a waiter that no longer waits (its reader timed out); nothing
  // when it was woken already.
  void RemoveWaiter(uint64_t id);
  std::size_t WaiterCount() const;

 private:
  // Names beyond this many distinct ones (methods are whatever clients
  // send) are kept as kOtherName.
  static constexpr std::size_t kMaxNames = 1024;
  static constexpr std::string_view kOtherName = "(other)";

  struct Waiter {
    int64_t after = 0;
    FeedFilter filter;
    std::function<void()> wake;
  };

  uint16_t nameIndexLocked(std::string_view name) REQUIRES(mu_);
  bool matchesLocked(const FeedEntry& entry, const FeedFilter& filter) const REQUIRES_SHARED(mu_);
  FeedItem itemLocked(const FeedEntry& entry) const REQUIRES_SHARED(mu_);
  // Walks from index `end` - 1 down to `begin`, collecting up to `limit`
  // matching entries; `more` when another match lies further down.
  Page collectLocked(std::size_t begin, std::size_t end, const FeedFilter& filter,
                     std::size_t limit) const REQUIRES_SHARED(mu_);
  // The index of the first entry with a sequence above `sequence`.
  std::size_t indexAfterLocked(int64_t sequence) const REQUIRES_SHARED(mu_);

  mutable common::SharedMutex mu_;                  // guards everything below
  std::vector<FeedEntry> entries_ GUARDED_BY(mu_);  // in sequence order, consecutive sequences
  int64_t next_sequence_ GUARDED_BY(mu_) = 1;
  // Starts at the process's start time in milliseconds, so that a page that
  // reconnects to a restarted server sees another log even when the new log
  // has grown past its position (and stays exact as a JavaScript number).
  uint64_t epoch_ GUARDED_BY(mu_) =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  std::vector<std::string> names_ GUARDED_BY(mu_){""};  // index 0 is the empty name
  std::map<std::string, uint16_t, std::less<>> name_indexes_ GUARDED_BY(mu_){{"", 0}};
  int64_t by_status_class_[6] GUARDED_BY(mu_) = {};
  std::map<uint16_t, int64_t> route_counts_ GUARDED_BY(mu_);  // entries per route name index
  std::map<uint16_t, int64_t> type_counts_ GUARDED_BY(mu_);   // entries per type name index
  std::map<uint64_t, Waiter> waiters_ GUARDED_BY(mu_);
  uint64_t next_waiter_ GUARDED_BY(mu_) = 1;
};

}  // namespace quorvel
