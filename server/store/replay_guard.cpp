#include "server/store/replay_guard.h"

#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/base/debug.h"
#include "server/store/database.h"
#include "server/store/store_queries.h"

namespace quorvel {

// What the process knows of one open "nonces" collection, so that a nonce
// check looks up the presented nonce and the expired ones instead of reading
// every stored nonce. It is complete once a walk over the collection has
// filled it; from then on every InsertNonce adds to it and every check
// removes what it deletes. Documents may disappear behind its back (a wipe
// empties the collection), so an entry is always confirmed against the store
// before it counts; documents never appear behind its back, since "nonces" is
// written by InsertNonce alone.
struct NonceIndex {
  // Serialises the checks and additions on one collection. Lock order:
  // ReplayGuard's accept lock, then this, then the document store's locks;
  // never taken while a store lock is held.
  std::mutex mu;
  // Protected by mu.
  bool complete = false;
  std::unordered_map<int64_t, Nonce> by_id;                               // document ID -> record
  std::unordered_map<std::string, std::unordered_set<int64_t>> by_value;  // nonce -> IDs
  std::set<std::pair<int64_t, int64_t>> by_time;                          // (timestamp, ID)

  void add(int64_t id, const Nonce& nonce) {
    remove(id);
    by_id.emplace(id, nonce);
    by_value[nonce.Nonce_value].insert(id);
    by_time.emplace(nonce.Timestamp, id);
  }
  void remove(int64_t id) {
    auto found = by_id.find(id);
    if (found == by_id.end()) return;
    auto same = by_value.find(found->second.Nonce_value);
    same->second.erase(id);
    if (same->second.empty()) by_value.erase(same);
    by_time.erase({found->second.Timestamp, id});
    by_id.erase(found);
  }
  void clear() {
    by_id.clear();
    by_value.clear();
    by_time.clear();
  }
};

// The record of "last_timestamp" that the last read or write found, so that
// the next ones go to it at once: finding it by a "has" search reads the
// whole index of the collection. The collection holds at most one record, so
// while that record exists and holds a timestamp it is the one a search would
// find; it is read before each use, and when it is gone (a wipe) the search
// runs again.
struct TimestampRecord {
  // Serialises the reads and writes of one collection. Lock order:
  // ReplayGuard's accept lock, then this, then the document store's locks;
  // never taken while a store lock is held.
  std::mutex mu;
  std::optional<int64_t> id;  // protected by mu
};

namespace {

// The value of the known record of "last_timestamp", or nothing when no
// record is known, or the record is gone or no longer holds a timestamp (it
// is then forgotten). A record that is there but cannot be read is a
// failure, returned with the record still known: searching past it would
// find the same record, or none and write a second one.
// REQUIRES: record.mu held.
common::Result<std::optional<int64_t>> readKnownTimestamp(docstore::db::Col& col,
                                                          TimestampRecord& record) {
  if (!record.id) return std::optional<int64_t>();
  auto document = col.Read(*record.id);
  if (!document && document.error().code != common::kNotFound)
    return common::Fail(document.error());
  Timestamp timestamp;
  if (!document || !document->contains("timestamp") || document->at("timestamp").is_null() ||
      !ConvertMapToType(*document, timestamp)) {
    record.id.reset();
    return std::optional<int64_t>();
  }
  return std::optional<int64_t>(timestamp.Seconds);
}

// A stored document read as a Nonce.
common::Result<Nonce> decodeNonce(std::string_view bytes) {
  auto document = common::json::Parse(bytes);
  if (!document) return common::Fail(document.error());
  if (!document->is_object()) return common::Fail("json: cannot unmarshal a non-object into Nonce");
  Nonce nonce;
  if (auto converted = ConvertMapToType(document->as_object(), nonce); !converted)
    return common::Fail(converted.error());
  return nonce;
}

// Document `id` of "nonces" as a Nonce; nothing when the store holds no
// such document. Any other failure to read it (a damaged document, a closed
// collection) is returned: taking it for a deleted nonce would accept that
// nonce again.
common::Result<std::optional<Nonce>> readNonce(docstore::db::Col& col, int64_t id) {
  auto document = col.Read(id);
  if (!document) {
    if (document.error().code == common::kNotFound) return std::optional<Nonce>();
    return common::Fail(document.error());
  }
  Nonce nonce;
  if (auto converted = ConvertMapToType(*document, nonce); !converted)
    return common::Fail(converted.error());
  return nonce;
}

// Deletes the expired nonce `id`; answers whether its document is gone
// (deleted now, or already not there). A document that could not be deleted
// but still reads (an update of it under way) stays. One that can be neither
// deleted nor read is in an unknown state: the read's failure is returned.
common::Result<bool> deleteExpiredNonce(docstore::db::Col& col, int64_t id) {
  auto deleted = col.Delete(id);
  if (deleted || deleted.error().code == common::kNotFound) return true;
  auto stored = col.Read(id);
  if (stored) return false;
  if (stored.error().code == common::kNotFound) return true;
  return common::Fail(stored.error());
}

// The check by a visit of every stored nonce; it also fills `index` with the
// nonces that remain. A document that cannot be read as a Nonce stops the
// visit, and the index stays incomplete, so that the next check visits again.
// REQUIRES: index.mu held.
NonceCheck walkNonces(docstore::db::Col& col, NonceIndex& index, int64_t now_seconds,
                      const std::string& nonce) {
  NonceCheck check;
  std::vector<std::pair<int64_t, Nonce>> kept;
  std::vector<std::pair<int64_t, Nonce>> expired;
  const int64_t newest_expired = now_seconds - NonceMaxAge;
  col.ForEachDoc([&](int64_t id, const std::string& bytes) {
    auto stored = decodeNonce(bytes);
    if (!stored) {
      check.error = common::Fail(stored.error());
      return false;
    }
    if (stored->Nonce_value == nonce) {
      check.used = true;
      kept.emplace_back(id, std::move(*stored));
    } else if (stored->Timestamp <= newest_expired) {
      expired.emplace_back(id, std::move(*stored));
    } else {
      kept.emplace_back(id, std::move(*stored));
    }
    return true;
  });
  index.clear();
  for (auto& [id, stored] : expired) {
    auto gone = deleteExpiredNonce(col, id);
    if (!gone && check.error) check.error = common::Fail(gone.error());
    if (!gone || !*gone) kept.emplace_back(id, std::move(stored));
  }
  for (const auto& [id, stored] : kept)
    index.add(id, stored);
  index.complete = check.error.has_value();
  return check;
}

}  // namespace

common::Result<ReplayVerdict> ReplayGuard::Accept(Database& store, int64_t timestamp,
                                                  const std::string& nonce, int64_t now_seconds) {
  std::lock_guard lock(accept_mu_);
  auto last = GetLastTimestamp(store);
  if (!last) return common::Fail(last.error());
  if (timestamp <= 0 || timestamp < *last) return ReplayVerdict::kBadTimestamp;

  // Before the nonce check: a reused nonce still advances it. A failed write
  // is ignored by the store itself (the check above stays sound).
  (void)UpdateLastTimestamp(store, timestamp);

  NonceCheck check = UpdateAndCheckNonce(store, now_seconds, nonce);
  if (!check.error) return common::Fail(check.error.error());
  if (check.used) return ReplayVerdict::kUsedNonce;

  if (auto recorded = InsertNonce(store, Nonce{nonce, timestamp}); !recorded)
    return common::Fail(recorded.error());
  return ReplayVerdict::kAccepted;
}

common::Status ReplayGuard::UpdateLastTimestamp(Database& store, int64_t timestamp) {
  std::shared_ptr<docstore::db::Col> col = store.db().Use("last_timestamp");
  if (!col) return common::Fail(store::missingCollection("last_timestamp"));
  auto document = ConvertTypeToMap(Timestamp{timestamp});
  if (!document) {
    dpanic(document.error());
    return common::Fail(document.error());
  }
  // Only a record holding a timestamp is found again (0 is left out).
  const bool findable = document->contains("timestamp");
  const std::shared_ptr<TimestampRecord> record = timestamp_record_.For(col);
  std::lock_guard lock(record->mu);
  auto known = readKnownTimestamp(*col, *record);
  if (!known) return common::Fail(known.error());
  if (*known) {
    (void)col->Update(*record->id, *document);
    if (!findable) record->id.reset();
    return common::Ok();
  }
  auto found = store.Eval(*col, store::queryHas("timestamp"));
  if (!found) return common::Fail(found.error());
  // The record found is overwritten; only an empty collection gets a new one.
  for (int64_t id : *found) {
    (void)col->Update(id, *document);
    if (findable) record->id = id;
  }
  if (found->empty()) {
    auto inserted = col->Insert(*document);
    if (inserted && findable) record->id = *inserted;
  }
  return common::Ok();
}

common::Result<int64_t> ReplayGuard::GetLastTimestamp(Database& store) {
  std::shared_ptr<docstore::db::Col> col = store.db().Use("last_timestamp");
  if (!col) return common::Fail(store::missingCollection("last_timestamp"));
  const std::shared_ptr<TimestampRecord> record = timestamp_record_.For(col);
  std::lock_guard lock(record->mu);
  auto known = readKnownTimestamp(*col, *record);
  if (!known) {
    dpanic(known.error());
    return common::Fail(known.error());
  }
  if (*known) return **known;
  auto ids = store.Eval(*col, store::queryHas("timestamp"));
  if (!ids) {
    dpanic(ids.error());
    return common::Fail(ids.error());
  }
  if (ids->empty()) return 0;
  const int64_t id = *ids->begin();
  auto document = col->Read(id);
  if (!document) {
    dpanic(document.error());
    return common::Fail(document.error());
  }
  Timestamp timestamp;
  if (auto converted = ConvertMapToType(*document, timestamp); !converted) {
    dpanic(converted.error());
    return common::Fail(converted.error());
  }
  record->id = id;
  return timestamp.Seconds;
}

common::Status ReplayGuard::InsertNonce(Database& store, const Nonce& nonce) {
  auto document = ConvertTypeToMap(nonce);
  if (!document) return common::Fail(document.error());
  std::shared_ptr<docstore::db::Col> col = store.db().Use("nonces");
  if (!col) return common::Fail(store::missingCollection("nonces"));
  auto id = col->Insert(*document);
  if (!id) return common::Fail(id.error());
  const std::shared_ptr<NonceIndex> index = nonce_index_.For(col);
  std::lock_guard lock(index->mu);
  index->add(*id, nonce);
  return common::Ok();
}

NonceCheck ReplayGuard::UpdateAndCheckNonce(Database& store, int64_t now_seconds,
                                            const std::string& nonce) {
  NonceCheck check;
  std::shared_ptr<docstore::db::Col> col = store.db().Use("nonces");
  if (!col) {
    check.error = common::Fail(store::missingCollection("nonces"));
    return check;
  }
  const std::shared_ptr<NonceIndex> index = nonce_index_.For(col);
  std::lock_guard lock(index->mu);
  if (!index->complete) return walkNonces(*col, *index, now_seconds, nonce);

  // Used: any stored nonce with this text, however old. An entry whose
  // document is gone (the collection was emptied) is dropped.
  if (auto same = index->by_value.find(nonce); same != index->by_value.end()) {
    const std::vector<int64_t> ids(same->second.begin(), same->second.end());
    for (int64_t id : ids) {
      auto stored = readNonce(*col, id);
      if (!stored) {
        check.error = common::Fail(stored.error());
        return check;
      }
      if (!*stored) {
        index->remove(id);
      } else if ((*stored)->Nonce_value == nonce) {
        check.used = true;
      }
    }
  }

  // Forgotten: every other nonce NonceMaxAge or more old, oldest first.
  std::vector<int64_t> expired;
  const int64_t newest_expired = now_seconds - NonceMaxAge;
  for (auto it = index->by_time.begin(); it != index->by_time.end() && it->first <= newest_expired;
       ++it) {
    if (index->by_id.at(it->second).Nonce_value != nonce) expired.push_back(it->second);
  }
  for (int64_t id : expired) {
    // A document that could not be deleted and still exists stays known, and
    // so does one in an unknown state: the first such failure is reported.
    auto gone = deleteExpiredNonce(*col, id);
    if (!gone) {
      if (check.error) check.error = common::Fail(gone.error());
    } else if (*gone) {
      index->remove(id);
    }
  }
  return check;
}

}  // namespace quorvel
