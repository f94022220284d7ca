#include "docstore/data/partition.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "docstore/log/log.h"

namespace docstore::data {
namespace {

constexpr char kDocumentDoesNotExist[] = "Document does not exist";
constexpr char kIncomplete[] = "Operation did not complete successfully";

// Head-bucket samples for ApproxDocCount, smallest first: the first 1/32,
// 1/16, 1/8 and 1/4 of the ID table.
constexpr std::array<std::int64_t, 4> kCountSamples = {32, 16, 8, 4};

// Applies one file step to both files; a failure on the first does not stop
// the second. `what` is the verb of the log line ("clear", "sync", "close").
common::Status BothFiles(const char* what, DataFile& col, DataFile& lookup,
                         common::Status (DataFile::*step)()) {
  bool failed = false;
  for (DataFile* file : {&col, &lookup}) {
    if (auto status = (file->*step)(); !status) {
      log::CritNoRepeat("Failed to %s %s: %s", what, file->Path.c_str(),
                        status.error().message.c_str());
      failed = true;
    }
  }
  if (failed) return common::Fail(kIncomplete);
  return common::Ok();
}

// The failure for an ID the ID table does not hold. Only an ID table that is
// mapped can tell that a document is absent: one whose remapping failed
// answers nothing for every ID, which is no proof of anything.
std::unexpected<common::Error> NoSuchId(const HashTable& lookup) {
  return common::Fail(kDocumentDoesNotExist, lookup.IsMapped() ? common::kNotFound : 0);
}

}  // namespace

common::Result<std::unique_ptr<Partition>> OpenPartition(std::string docPath, std::string idPath) {
  std::unique_ptr<Partition> partition(new Partition());
  auto col = OpenCollection(std::move(docPath));
  if (!col) return common::Fail(col.error());
  partition->col = std::move(*col);
  auto lookup = OpenHashTable(std::move(idPath));
  if (!lookup) return common::Fail(lookup.error());
  partition->lookup = std::move(*lookup);
  return partition;
}

common::Result<std::int64_t> Partition::Insert(std::int64_t id, std::string_view data) {
  // The ID's bucket loads while the record is written.
  lookup->Prefetch(id);
  auto position = col->Insert(data);
  if (!position) return position;
  if (auto status = lookup->Put(id, *position); !status) {
    // Without its ID-table entry the record could never be reached again.
    (void)col->Delete(*position);
    return common::Fail(status.error());
  }
  return position;
}

common::Result<std::string> Partition::Read(std::int64_t id) const {
  auto view = View(id);
  if (!view) return common::Fail(std::move(view.error()));
  return std::string(*view);
}

common::Result<std::string_view> Partition::View(std::int64_t id) const {
  const auto position = lookup->First(id);
  if (!position) return NoSuchId(*lookup);
  return recordAt(*position);
}

common::Result<std::string_view> Partition::recordAt(std::int64_t position) const {
  auto bytes = col->View(position);
  if (!bytes) return common::Fail(kDocumentDoesNotExist);
  return *bytes;
}

void Partition::ViewEach(
    std::span<const std::int64_t> ids,
    const std::function<void(std::int64_t, common::Result<std::string_view>)>& fn) const {
  // How many lookups ahead the loads are started: enough to cover a cache
  // miss with the work of the lookups in between.
  constexpr std::size_t kAhead = 12;
  std::vector<std::optional<std::int64_t>> positions(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size()) lookup->Prefetch(ids[i + kAhead]);
    positions[i] = lookup->First(ids[i]);
    if (positions[i]) col->PrefetchHeader(*positions[i]);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i + kAhead < ids.size() && positions[i + kAhead]) col->Prefetch(*positions[i + kAhead]);
    if (positions[i]) {
      fn(ids[i], recordAt(*positions[i]));
    } else {
      fn(ids[i], NoSuchId(*lookup));
    }
  }
}

common::Status Partition::Update(std::int64_t id, std::string_view data) {
  const auto position = lookup->First(id);
  if (!position) return NoSuchId(*lookup);
  const std::int64_t oldPosition = *position;
  auto newPosition = col->Update(oldPosition, data);
  if (!newPosition) return common::Fail(newPosition.error());
  if (*newPosition != oldPosition) {
    // The freed entry sits in the same chain, so the Put that follows always
    // finds room without growing the table.
    lookup->Remove(id, oldPosition);
    if (auto status = lookup->Put(id, *newPosition); !status) return status;
  }
  return common::Ok();
}

common::Status Partition::Delete(std::int64_t id) {
  const auto position = lookup->First(id);
  if (!position) return NoSuchId(*lookup);
  // A record that is already dead still has its ID removed.
  (void)col->Delete(*position);
  lookup->Remove(id, *position);
  return common::Ok();
}

common::Status Partition::LockUpdate(std::int64_t id) {
  if (IsUpdateLocked(id)) return common::Fail("Document is already locked");
  updating.push_back(id);
  return common::Ok();
}

void Partition::UnlockUpdate(std::int64_t id) {
  if (const auto found = std::find(updating.begin(), updating.end(), id); found != updating.end()) {
    *found = updating.back();
    updating.pop_back();
  }
}

bool Partition::ForEachDoc(std::int64_t partNum, std::int64_t partSize, const DocFn& fn) const {
  // A document file that never held anything has no documents to visit; not
  // walking the ID table keeps its pages untouched (a new store creates many
  // empty partitions and indexes them at once).
  if (col->Used == 0) return true;
  const HashEntries entries = lookup->GetPartition(partNum, partSize);
  for (std::size_t i = 0; i < entries.keys.size(); ++i) {
    auto bytes = col->Read(entries.values[i]);
    if (!bytes) continue;  // a dead record
    if (!fn(entries.keys[i], std::move(*bytes))) return false;
  }
  return true;
}

bool Partition::ForEachText(const TextFn& fn) const {
  if (col->Used == 0) return true;
  const HashEntries entries = lookup->GetPartition(0, 1);
  // (position, ID) pairs sorted by position: the file's order.
  std::vector<std::pair<std::int64_t, std::int64_t>> order;
  order.reserve(entries.keys.size());
  for (std::size_t i = 0; i < entries.keys.size(); ++i)
    order.emplace_back(entries.values[i], entries.keys[i]);
  std::sort(order.begin(), order.end());
  for (const auto& [position, id] : order) {
    const auto bytes = col->View(position);
    if (!bytes) continue;  // a dead record
    // The padding stays: trimming it would read each room's end before its
    // start, and measured no faster than a parser stepping over it.
    if (!fn(id, *bytes)) return false;
  }
  return true;
}

std::int64_t Partition::ApproxDocCount() const {
  if (col->Used == 0) return 0;
  for (const std::int64_t partSize : kCountSamples) {
    const auto sampled = static_cast<std::int64_t>(lookup->GetPartition(0, partSize).keys.size());
    if (sampled > 0) {
      return static_cast<std::int64_t>(static_cast<double>(sampled) *
                                       static_cast<double>(partSize));
    }
  }
  return 0;
}

// Clear is virtual: the ID table empties itself and counts its buckets again.
common::Status Partition::Clear() {
  return BothFiles("clear", *col, *lookup, &DataFile::Clear);
}

common::Status Partition::Sync() {
  return BothFiles("sync", *col, *lookup, &DataFile::Sync);
}

common::Status Partition::Close() {
  return BothFiles("close", *col, *lookup, &DataFile::Close);
}

}  // namespace docstore::data
