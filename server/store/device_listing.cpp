#include "server/store/device_listing.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include "common/json/record.h"
#include "server/devices/device.h"

namespace quorvel {
namespace {

constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

// The first place a record of second `timestamp` can take.
ListingPlace firstOf(int64_t timestamp) {
  return {timestamp, kLowest, kLowest};
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return kHighest;
  return sum;
}

}  // namespace

int64_t listingSequenceOf(const common::json::Object& document) {
  // Stored as an integer; a document read back as generic JSON may hold it
  // as a double (exact up to 2^53, far beyond any count of writes).
  const common::json::Value* sequence = document.if_contains(kListingSequenceKey);
  if (!sequence) return 0;
  if (sequence->is_int64()) return sequence->get_int64();
  if (sequence->is_uint64()) return static_cast<int64_t>(sequence->get_uint64());
  if (sequence->is_double()) return static_cast<int64_t>(sequence->get_double());
  return 0;
}

bool ListingIndex::isCurrentFor(const docstore::db::Col& col) const {
  if (!filled_) return false;
  const auto current = col_.lock();
  return current.get() == &col;
}

void ListingIndex::invalidate() {
  changed();
  filled_ = false;
  highest_sequence_ = 0;
  col_.reset();
  order_.clear();
  place_of_.clear();
}

common::Status ListingIndex::fill(const std::shared_ptr<docstore::db::Col>& col) {
  invalidate();
  // The first document that cannot be read stops the walk; its error is
  // kept aside and returned once the walk is over.
  std::optional<common::Error> failure;
  col->ForEachDoc([&](int64_t id, const std::string& text) {
    auto document = common::json::Parse(text);
    Device device;
    if (!document) {
      failure = document.error();
    } else if (!document->is_object()) {
      failure.emplace().message = "json: stored device is not an object";
    } else if (auto decoded = common::json::DecodeValue(*document, device); !decoded) {
      failure = decoded.error();
    }
    if (failure) return false;
    add(id, device.Mod_timestamp, listingSequenceOf(document->as_object()));
    return true;
  });
  if (failure) {
    invalidate();
    return common::Fail(std::move(*failure));
  }
  col_ = col;
  filled_ = true;
  return common::Ok();
}

void ListingIndex::add(int64_t id, int64_t timestamp, int64_t sequence) {
  const ListingPlace place{timestamp, sequence, id};
  // One lookup for both cases: a new document (every insert) and one that
  // moves.
  changed();
  auto [listed, added] = place_of_.try_emplace(id, place);
  if (!added) {
    order_.erase(listed->second);
    listed->second = place;
  }
  order_.insert(place);
  highest_sequence_ = std::max(highest_sequence_, sequence);
}

void ListingIndex::remove(int64_t id) {
  const auto found = place_of_.find(id);
  if (found == place_of_.end()) return;
  changed();
  order_.erase(found->second);
  place_of_.erase(found);
}

std::optional<ListingPlace> ListingIndex::placeOf(int64_t id) const {
  const auto found = place_of_.find(id);
  if (found == place_of_.end()) return std::nullopt;
  return found->second;
}

std::optional<ListingIndex::Position> ListingIndex::resumePoint(int64_t timestamp,
                                                                int64_t offset) const {
  common::MutexLock lock(resume_->mu);
  for (const ResumePoint& point : resume_->points) {
    if (point.version == version_ && point.timestamp == timestamp && point.offset == offset)
      return point.at;
  }
  return std::nullopt;
}

void ListingIndex::keepResumePoint(int64_t timestamp, int64_t offset, Position at) const {
  common::MutexLock lock(resume_->mu);
  resume_->points[resume_->next] = {
      .timestamp = timestamp, .offset = offset, .version = version_, .at = at};
  resume_->next = (resume_->next + 1) % kResumePoints;
}

FetchPagePlan planFetchPage(const ListingIndex& index, int64_t timestamp, int64_t offset,
                            int64_t limit) {
  FetchPagePlan plan;
  // Devices older than the position change nothing: the walk starts at it.
  // All devices of the position's own second come first, and only the first
  // `offset` of them are passed over; where an earlier page ended right
  // there, the walk resumes after them.
  int64_t newest = timestamp;
  int64_t count = 0;
  const auto& order = index.order();
  auto it = order.lower_bound(firstOf(timestamp));
  if (offset > 0) {
    if (const auto resumed = index.resumePoint(timestamp, offset)) {
      it = *resumed;
      count = offset;
    }
  }
  for (; it != order.end(); ++it) {
    const auto [stamp, sequence, id] = *it;
    if (stamp > timestamp || count >= offset) plan.ids.push_back(id);
    if (stamp > newest) {
      newest = stamp;
      count = 0;
    }
    if (stamp == newest) ++count;
    if (static_cast<int64_t>(plan.ids.size()) == limit) {
      ++it;
      plan.more = it != order.end();
      break;
    }
  }
  plan.next_timestamp = newest;
  plan.next_offset = count;
  // The walk stopped right after the first `count` devices of second
  // `newest`: where the next page starts.
  if (count > 0) index.keepResumePoint(newest, count, it);
  return plan;
}

ChangesPagePlan planChangesPage(const ListingIndex& index, int64_t timestamp, int64_t offset,
                                int64_t limit, int64_t now) {
  ChangesPagePlan plan;
  const auto& order = index.order();
  const auto first = order.lower_bound(firstOf(timestamp));
  const int64_t window = saturatingAdd(offset, limit);

  // What the range walk selects: the records from the position's second up
  // to now, in order, one more than the window at most.
  std::vector<ListingPlace> selected;
  if (timestamp <= now) {
    const int64_t wanted = saturatingAdd(window, 1);
    for (auto it = first; it != order.end() && it->timestamp <= now; ++it) {
      if (static_cast<int64_t>(selected.size()) == wanted) break;
      selected.push_back(*it);
    }
  }
  plan.none_selected = selected.empty();
  plan.more = window < static_cast<int64_t>(selected.size());
  // Exactly the records the position covers, all of them handed out before.
  const bool all_handed_out =
      !plan.more && !selected.empty() && static_cast<int64_t>(selected.size()) == offset;
  if (plan.more) {
    selected.pop_back();
  } else if (all_handed_out) {
    selected.clear();
  }
  for (const ListingPlace& place : selected) {
    if (place.timestamp > plan.next_timestamp) {
      plan.next_timestamp = place.timestamp;
      plan.next_offset = 1;
    } else if (place.timestamp == plan.next_timestamp) {
      ++plan.next_offset;
    }
  }
  if (plan.next_timestamp == 0) {
    // Nothing follows the position. Inside the position's own second the
    // records it covers stay covered; a later second starts at none.
    plan.next_timestamp = now;
    plan.next_offset = all_handed_out && timestamp == now ? offset : 0;
  }

  // The page follows the position's first `offset` records. With more to
  // follow the selection holds exactly offset + limit records, the same first
  // records as the whole of the newest second it reaches would give, so the
  // rest of that second need not be walked. An offset beyond what was found
  // skips nothing.
  const int64_t size = static_cast<int64_t>(selected.size());
  const int64_t skip = size >= offset ? offset : 0;
  const int64_t keep = std::min(limit, size - skip);
  plan.ids.reserve(static_cast<std::size_t>(keep));
  for (int64_t i = skip; i < skip + keep; ++i)
    plan.ids.push_back(selected[static_cast<std::size_t>(i)].id);
  return plan;
}

}  // namespace quorvel
