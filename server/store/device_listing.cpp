#include "server/store/device_listing.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "common/json/record.h"
#include "server/devices/device.h"

namespace quorvel {
namespace {

constexpr int64_t kLowestId = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighestId = std::numeric_limits<int64_t>::max();

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return kHighestId;
  return sum;
}

}  // namespace

bool ListingIndex::isCurrentFor(const docstore::db::Col& col) const {
  if (!filled_) return false;
  const auto current = col_.lock();
  return current.get() == &col;
}

void ListingIndex::invalidate() {
  filled_ = false;
  col_.reset();
  order_.clear();
  timestamp_of_.clear();
}

common::Status ListingIndex::fill(const std::shared_ptr<docstore::db::Col>& col) {
  invalidate();
  common::Status status = common::Ok();
  col->ForEachDoc([&](int64_t id, const std::string& text) {
    Device device;
    if (auto decoded = common::json::Decode(text, device); !decoded) {
      status = common::Fail(decoded.error());
      return false;
    }
    add(id, device.Mod_timestamp);
    return true;
  });
  if (!status) {
    invalidate();
    return status;
  }
  col_ = col;
  filled_ = true;
  return common::Ok();
}

void ListingIndex::add(int64_t id, int64_t timestamp) {
  remove(id);
  order_.emplace(timestamp, id);
  timestamp_of_.emplace(id, timestamp);
}

void ListingIndex::remove(int64_t id) {
  const auto found = timestamp_of_.find(id);
  if (found == timestamp_of_.end()) return;
  order_.erase({found->second, id});
  timestamp_of_.erase(found);
}

FetchPagePlan planFetchPage(const ListingIndex& index, int64_t timestamp, int64_t offset,
                            int64_t limit) {
  FetchPagePlan plan;
  // Devices older than the position change nothing: the walk starts at it.
  // All devices of the position's own second come first, and only the first
  // `offset` of them are passed over.
  int64_t newest = timestamp;
  int64_t count = 0;
  const auto& order = index.order();
  for (auto it = order.lower_bound({timestamp, kLowestId}); it != order.end(); ++it) {
    const auto [stamp, id] = *it;
    if (stamp > timestamp || count >= offset) plan.ids.push_back(id);
    if (stamp > newest) {
      newest = stamp;
      count = 0;
    }
    if (stamp == newest) ++count;
    if (static_cast<int64_t>(plan.ids.size()) == limit) {
      plan.more = std::next(it) != order.end();
      break;
    }
  }
  plan.next_timestamp = newest;
  plan.next_offset = count;
  return plan;
}

ChangesPagePlan planChangesPage(const ListingIndex& index, int64_t timestamp, int64_t offset,
                                int64_t limit, int64_t now) {
  ChangesPagePlan plan;
  const auto& order = index.order();
  const auto first = order.lower_bound({timestamp, kLowestId});
  const int64_t window = saturatingAdd(offset, limit);

  // What the range walk selects: the records from the position's second up
  // to now, in order, one more than the window at most.
  std::vector<ListingIndex::Entry> selected;
  if (timestamp <= now) {
    const int64_t wanted = saturatingAdd(window, 1);
    for (auto it = first; it != order.end() && it->first <= now; ++it) {
      if (static_cast<int64_t>(selected.size()) == wanted) break;
      selected.push_back(*it);
    }
  }
  plan.none_selected = selected.empty();
  plan.more = window < static_cast<int64_t>(selected.size());
  if (plan.more) {
    selected.pop_back();
  } else if (static_cast<int64_t>(selected.size()) == offset) {
    selected.clear();
  }
  for (const auto& [stamp, id] : selected) {
    if (stamp > plan.next_timestamp) {
      plan.next_timestamp = stamp;
      plan.next_offset = 1;
    } else if (stamp == plan.next_timestamp) {
      ++plan.next_offset;
    }
  }

  std::vector<int64_t> page;
  if (plan.more && !selected.empty()) {
    // Every record of the newest second, not only those the window reached.
    const auto end = order.upper_bound({plan.next_timestamp, kHighestId});
    for (auto it = first; it != end; ++it)
      page.push_back(it->second);
  } else {
    for (const auto& entry : selected)
      page.push_back(entry.second);
  }
  // An offset beyond what was found skips nothing.
  const int64_t size = static_cast<int64_t>(page.size());
  const int64_t skip = size >= offset ? offset : 0;
  const int64_t keep = std::min(limit, size - skip);
  plan.ids.assign(page.begin() + skip, page.begin() + skip + keep);
  return plan;
}

}  // namespace quorvel
