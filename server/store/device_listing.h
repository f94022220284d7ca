// The listing order of a device collection ("devices" or "changes") kept in
// memory, so that a page of fetch or sync costs a lookup and the reads of the
// page's own records instead of reading every record (fetch) or probing the
// index once per second since the cursor (sync).
//
// A ListingIndex holds every document's (Mod_timestamp, document ID), in the
// listing order: ascending timestamp, ties by ascending ID. It is filled by one
// walk over the collection the first time it is needed, and kept exact by the
// store's device writes afterwards; a wipe empties it and the next use walks
// the collection again. The page plans below answer exactly what reading and
// sorting every record would answer.
//
// Thread safety: none of its own; Database guards each index with its listing
// lock (database.h).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "docstore/db/col.h"

namespace quorvel {

class ListingIndex {
 public:
  // Whether the index describes `col` (filled from it and kept since).
  bool isCurrentFor(const docstore::db::Col& col) const;
  // Forgets everything; the next use fills it again.
  void invalidate();
  // Fills the index from every document of `col`. A document that cannot be
  // read as a device makes the index unusable (an error), since reading every
  // record would fail on it too.
  common::Status fill(const std::shared_ptr<docstore::db::Col>& col);

  void add(int64_t id, int64_t timestamp);
  void remove(int64_t id);

  using Entry = std::pair<int64_t, int64_t>;  // (timestamp, document ID)
  const std::set<Entry>& order() const { return order_; }

 private:
  std::weak_ptr<docstore::db::Col> col_;
  bool filled_ = false;
  std::set<Entry> order_;
  std::unordered_map<int64_t, int64_t> timestamp_of_;  // document ID -> timestamp
};

// A fetch page after position (timestamp, offset): the IDs to read in page
// order, the position after the page and whether devices follow it. A device
// is on the page when its timestamp is later than the position's, or equal to
// it and at least `offset` devices of that second come before it.
struct FetchPagePlan {
  std::vector<int64_t> ids;
  int64_t next_timestamp = 0;  // 0 when nothing was walked (then: now)
  int64_t next_offset = 0;
  bool more = false;
};
FetchPagePlan planFetchPage(const ListingIndex& index, int64_t timestamp, int64_t offset,
                            int64_t limit);

// A sync page after position (timestamp, offset), as the range walk over the
// seconds from `timestamp` to `now` with limit offset + limit + 1 would give
// it. REQUIRES: offset >= 0, limit >= 0.
struct ChangesPagePlan {
  std::vector<int64_t> ids;    // in the listing order
  int64_t next_timestamp = 0;  // 0 when the page reached no record (then: now)
  int64_t next_offset = 0;
  bool more = false;
  bool none_selected = false;  // no record at all from the position to now
};
ChangesPagePlan planChangesPage(const ListingIndex& index, int64_t timestamp, int64_t offset,
                                int64_t limit, int64_t now);

}  // namespace quorvel
