// The listing order of a device collection ("devices" or "changes") kept in
// memory, so that a page of fetch or sync costs a lookup and the reads of the
// page's own records instead of reading every record (fetch) or probing the
// index once per second since the cursor (sync).
//
// The order is ascending Mod_timestamp and, inside one second, the order of
// the writes. Every stored device and change record carries its write
// sequence under kListingSequenceKey: a number that grows with every device
// write of the process. A cursor counts the records of its second that a
// client has received, so a record written later in that second must come
// after all of them: with random document IDs as the tie-break, a change made
// in the second of the client's last page could sort among the records its
// cursor already covers and never be delivered. Because the sequence is
// stored with the record, filling the order again from the store gives the
// order the writes gave. Records stored without a sequence (0) keep the old
// tie-break, the document ID, among themselves.
//
// A ListingIndex holds every document's place, in the listing order. It is
// filled by one walk over the collection the first time it is needed, and
// kept exact by the store's device writes afterwards; a wipe empties it and
// the next use walks the collection again. The page plans below answer
// exactly what reading and sorting every record would answer.
//
// Thread safety: Database guards each index with its listing lock
// (database.h): changes with it held exclusively, page plans with it held at
// least shared. The resume points that page plans keep have a lock of their
// own (below).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json/value.h"
#include "common/mutex.h"
#include "docstore/db/col.h"

namespace quorvel {

// The stored documents' key for their write sequence. Device has no such
// field, so the key never reaches an answer.
inline constexpr const char* kListingSequenceKey = "listing_sequence";
// The write sequence a stored document carries; 0 when it carries none.
int64_t listingSequenceOf(const common::json::Object& document);

// Where a record stands in the listing: its second, then its write sequence,
// then its document ID (which decides only among records without a sequence).
struct ListingPlace {
  int64_t timestamp = 0;
  int64_t sequence = 0;
  int64_t id = 0;
  auto operator<=>(const ListingPlace&) const = default;
};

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

  // Lists document `id` at (timestamp, sequence), moving it if it was listed.
  void add(int64_t id, int64_t timestamp, int64_t sequence);
  void remove(int64_t id);
  // Where document `id` is listed, or nothing.
  std::optional<ListingPlace> placeOf(int64_t id) const;
  // The number of documents listed.
  std::size_t size() const { return place_of_.size(); }
  // The largest write sequence listed since the last fill began (0: none).
  int64_t highestSequence() const { return highest_sequence_; }

  using Position = std::set<ListingPlace>::const_iterator;
  const std::set<ListingPlace>& order() const { return order_; }

  // Where the walk of a fetch page ended: the first place after the
  // `offset` first documents of second `timestamp`, or nothing when no page
  // ended there since the order last changed. The next page of a fetch
  // starts there instead of stepping past every document its cursor covers
  // (a bulk insert puts tens of thousands into one second).
  std::optional<Position> resumePoint(int64_t timestamp, int64_t offset) const;
  void keepResumePoint(int64_t timestamp, int64_t offset, Position at) const;

 private:
  // The last few page ends, one per fetch under way. Readers of the index
  // share them, so they have a lock of their own; an entry is good while
  // the order's version is the one it was taken at (a change of the order
  // may erase the place it points to).
  struct ResumePoint {
    int64_t timestamp = 0;
    int64_t offset = 0;
    uint64_t version = 0;  // 0: empty
    Position at;
  };
  static constexpr std::size_t kResumePoints = 16;
  struct ResumePoints {
    common::Mutex mu;
    std::array<ResumePoint, kResumePoints> points GUARDED_BY(mu);
    std::size_t next GUARDED_BY(mu) = 0;  // the slot the next one takes
  };

  // Every change of order_ raises it; only the listing lock held
  // exclusively changes it.
  void changed() { ++version_; }

  std::weak_ptr<docstore::db::Col> col_;
  bool filled_ = false;
  int64_t highest_sequence_ = 0;
  uint64_t version_ = 1;
  std::set<ListingPlace> order_;
  std::unordered_map<int64_t, ListingPlace> place_of_;  // document ID -> place
  std::unique_ptr<ResumePoints> resume_ = std::make_unique<ResumePoints>();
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
// it. When nothing follows the position the next one is (now, 0), except
// when `now` is the position's own second and exactly `offset` records were
// found there: the client has them all, so the position stays (now, offset)
// and the next page does not hand them out again.
// REQUIRES: offset >= 0, limit >= 0.
struct ChangesPagePlan {
  std::vector<int64_t> ids;  // in the listing order
  int64_t next_timestamp = 0;
  int64_t next_offset = 0;
  bool more = false;
  bool none_selected = false;  // no record at all from the position to now
};
ChangesPagePlan planChangesPage(const ListingIndex& index, int64_t timestamp, int64_t offset,
                                int64_t limit, int64_t now);

}  // namespace quorvel
