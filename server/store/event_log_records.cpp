/*
 * Orders log entries by parsed date using a vector of (time, original index) keys, stable-sorted
 * so equal times keep their input order; the entries are then moved into a new vector that
 * replaces the old.
 */
#include "server/store/event_log_records.h"

#include <algorithm>
#include <utility>

#include "server/base/utility.h"

namespace quorvel {

void SortByDate(std::vector<LogEntry>& entries) {
  // Each date is read once; an unreadable one sorts first.
  std::vector<std::pair<TimePoint, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto time = ParseTimeString(entries[i].Date);
    keys.emplace_back(time ? *time : TimePoint::min(), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LogEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& key : keys)
    sorted.push_back(std::move(entries[key.second]));
  entries = std::move(sorted);
}

}  // namespace quorvel
