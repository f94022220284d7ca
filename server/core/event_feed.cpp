/*
 * Keeps the in-memory feed of event summaries under one shared mutex. Append interns each entry's
 * names as small indexes, stores the summary, updates the per-status-class, per-route and per-type
 * counts, and gathers the wake callbacks of the waiters it matches. Readers resolve their filter's
 * names to indexes, turn a sequence into a position arithmetically because sequences are
 * consecutive, and walk backwards so that every page is newest first.
 */
#include "server/core/event_feed.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace quorvel {
namespace {

// A filter with its names looked up once: -1 for a name the feed has never
// seen (nothing matches), kAny for an empty field.
constexpr int kAny = -2;
constexpr int kUnknown = -1;

// A filter whose names have already been turned into indexes. A status_class of 0 matches every
// entry, including entries that have no status.
struct ResolvedFilter {
  int route = kAny;
  int type = kAny;
  int status_class = 0;

  // The status class is the hundreds digit: 404 gives 4. An entry with status 0 gives 0, so it
  // never matches a nonzero class.
  bool matches(const FeedEntry& entry) const {
    if (route != kAny && entry.route != route) return false;
    if (type != kAny && entry.type != type) return false;
    if (status_class != 0 && entry.status / 100 != status_class) return false;
    return true;
  }
  // A name the feed has never interned cannot appear in any entry, so the walk over the entries
  // can be skipped.
  bool matchesNothing() const { return route == kUnknown || type == kUnknown; }
};

int resolveName(const std::map<std::string, uint16_t, std::less<>>& indexes,
                const std::string& name) {
  if (name.empty()) return kAny;
  auto found = indexes.find(name);
  return found == indexes.end() ? kUnknown : found->second;
}

uint32_t clampedMicroseconds(std::chrono::nanoseconds duration) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  return static_cast<uint32_t>(
      std::clamp<int64_t>(micros, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// Returns a name's existing index, or gives it the next free one. Once only one slot is left,
// every new name other than kOtherName maps to kOtherName, so the table never grows past kMaxNames
// and every index fits in uint16_t.
uint16_t EventFeed::nameIndexLocked(std::string_view name) {
  if (auto found = name_indexes_.find(name); found != name_indexes_.end()) return found->second;
  // The last free index is kept for kOtherName.
  if (names_.size() + 1 >= kMaxNames && name != kOtherName) return nameIndexLocked(kOtherName);
  const auto index = static_cast<uint16_t>(names_.size());
  names_.emplace_back(name);
  name_indexes_.emplace(std::string(name), index);
  return index;
}

int64_t EventFeed::Append(std::string_view type, int64_t document_id, int64_t unix_seconds,
                          const EventFacts& facts) {
  std::vector<std::function<void()>> woken;
  int64_t sequence = 0;
  {
    common::WriterLock lock(mu_);
    FeedEntry entry{
        .sequence = next_sequence_++,
        .document_id = document_id,
        .unix_seconds = unix_seconds,
        .duration_us = clampedMicroseconds(facts.duration),
        .status = static_cast<int16_t>(std::clamp(facts.status, 0, 999)),
        .type = nameIndexLocked(type),
        .route = nameIndexLocked(facts.route),
        .method = nameIndexLocked(facts.method),
        .mark = facts.mark,
    };
    sequence = entry.sequence;
    entries_.push_back(entry);
    // Classes above 5 (a status of up to 999) are counted in slot 5; entries without a status are
    // not counted at all.
    if (entry.status != 0) ++by_status_class_[std::clamp(entry.status / 100, 0, 5)];
    // Index 0 is the empty name, so entries that are not exchanges add no route count.
    if (entry.route != 0) ++route_counts_[entry.route];
    ++type_counts_[entry.type];
    // Each waiter's names are resolved again on every append, because a name it asked for may have
    // been interned only now, by this very entry.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      FeedFilter& wanted = it->second.filter;
      const ResolvedFilter filter{.route = resolveName(name_indexes_, wanted.route),
                                  .type = resolveName(name_indexes_, wanted.type),
                                  .status_class = wanted.status_class};
      if (entry.sequence > it->second.after && filter.matches(entry)) {
        woken.push_back(std::move(it->second.wake));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& wake : woken)
    wake();
  return sequence;
}

// names_ is kept and next_sequence_ goes on counting, so name indexes stay valid and no sequence
// is ever reused after a clear.
void EventFeed::Clear() {
  std::vector<std::function<void()>> woken;
  {
    common::WriterLock lock(mu_);
    entries_.clear();
    entries_.shrink_to_fit();
    ++epoch_;
    std::fill(std::begin(by_status_class_), std::end(by_status_class_), 0);
    route_counts_.clear();
    type_counts_.clear();
    for (auto& [id, waiter] : waiters_)
      woken.push_back(std::move(waiter.wake));
    waiters_.clear();
  }
  for (auto& wake : woken)
    wake();
}

FeedItem EventFeed::itemLocked(const FeedEntry& entry) const {
  return {.sequence = entry.sequence,
          .document_id = entry.document_id,
          .unix_seconds = entry.unix_seconds,
          .duration = std::chrono::microseconds(entry.duration_us),
          .status = entry.status,
          .type = names_[entry.type],
          .route = names_[entry.route],
          .method = names_[entry.method],
          .mark = entry.mark};
}

// Example: with entries 5 to 9, a sequence of 6 gives offset 2, the position of entry 7; 20 is
// clamped to 5, the end; 3 gives 0.
std::size_t EventFeed::indexAfterLocked(int64_t sequence) const {
  // Sequences are consecutive, so the position is arithmetic.
  if (entries_.empty() || sequence < entries_.front().sequence) return 0;
  const int64_t offset = sequence - entries_.front().sequence + 1;
  return static_cast<std::size_t>(std::min<int64_t>(offset, std::ssize(entries_)));
}

EventFeed::Page EventFeed::collectLocked(std::size_t begin, std::size_t end,
                                         const FeedFilter& wanted, std::size_t limit) const {
  Page page;
  // newest, total and epoch describe the whole feed even when the filter matches nothing, so a
  // reader can still track its position.
  page.newest = entries_.empty() ? 0 : entries_.back().sequence;
  page.total = std::ssize(entries_);
  page.epoch = epoch_;
  const ResolvedFilter filter{.route = resolveName(name_indexes_, wanted.route),
                              .type = resolveName(name_indexes_, wanted.type),
                              .status_class = wanted.status_class};
  if (filter.matchesNothing()) return page;
  // A limit of 0 is raised to 1, and anything above kMaxPage is lowered to it.
  limit = std::clamp<std::size_t>(limit, 1, kMaxPage);
  for (std::size_t index = end; index > begin; --index) {
    const FeedEntry& entry = entries_[index - 1];
    if (!filter.matches(entry)) continue;
    // The walk stops only at the match after the limit, which is what sets `more`; a page that is
    // exactly filled, with no further match, leaves `more` false.
    if (page.items.size() == limit) {
      page.more = true;
      break;
    }
    page.items.push_back(itemLocked(entry));
  }
  return page;
}

EventFeed::Page EventFeed::Newest(const FeedFilter& filter, std::size_t limit) const {
  common::ReaderLock lock(mu_);
  return collectLocked(0, entries_.size(), filter, limit);
}

EventFeed::Page EventFeed::Before(int64_t sequence, const FeedFilter& filter,
                                  std::size_t limit) const {
  common::ReaderLock lock(mu_);
  // The entries before `sequence` end where those after `sequence - 1` begin.
  const int64_t last = sequence == std::numeric_limits<int64_t>::min() ? sequence : sequence - 1;
  return collectLocked(0, indexAfterLocked(last), filter, limit);
}

EventFeed::Page EventFeed::After(int64_t sequence, const FeedFilter& filter,
                                 std::size_t limit) const {
  common::ReaderLock lock(mu_);
  return collectLocked(indexAfterLocked(sequence), entries_.size(), filter, limit);
}

std::optional<FeedItem> EventFeed::Find(int64_t sequence) const {
  common::ReaderLock lock(mu_);
  if (entries_.empty() || sequence < entries_.front().sequence ||
      sequence > entries_.back().sequence)
    return std::nullopt;
  return itemLocked(entries_[static_cast<std::size_t>(sequence - entries_.front().sequence)]);
}

// The per-name counts serve only to list which names occur; only the names are copied out, sorted
// alphabetically. The empty route (index 0) is never listed.
FeedCounts EventFeed::Counts() const {
  common::ReaderLock lock(mu_);
  FeedCounts counts;
  counts.entries = std::ssize(entries_);
  std::copy(std::begin(by_status_class_), std::end(by_status_class_),
            std::begin(counts.by_status_class));
  for (const auto& [index, count] : route_counts_)
    counts.routes.push_back(names_[index]);
  for (const auto& [index, count] : type_counts_)
    counts.types.push_back(names_[index]);
  std::sort(counts.routes.begin(), counts.routes.end());
  std::sort(counts.types.begin(), counts.types.end());
  return counts;
}

int64_t EventFeed::Size() const {
  common::ReaderLock lock(mu_);
  return std::ssize(entries_);
}

std::optional<uint64_t> EventFeed::AddWaiter(int64_t sequence, FeedFilter filter,
                                             std::function<void()> wake) {
  common::WriterLock lock(mu_);
  // A one-item collect over the entries after `sequence` shows whether a match is already there.
  // Because this holds the writer lock that Append also takes, no entry can arrive between this
  // check and the registration.
  const Page waiting = collectLocked(indexAfterLocked(sequence), entries_.size(), filter, 1);
  if (!waiting.items.empty()) return std::nullopt;
  const uint64_t id = next_waiter_++;
  waiters_.emplace(id,
                   Waiter{.after = sequence, .filter = std::move(filter), .wake = std::move(wake)});
  return id;
}

void EventFeed::RemoveWaiter(uint64_t id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  common::WriterLock lock(mu_);
  if (auto found = waiters_.find(id); found != waiters_.end()) {
    dropped = std::move(found->second.wake);
    waiters_.erase(found);
  }
  lock.Unlock();
}

std::size_t EventFeed::WaiterCount() const {
  common::ReaderLock lock(mu_);
  return waiters_.size();
}

}  // namespace quorvel
