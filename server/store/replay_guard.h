// The store's defence against replayed OAuth requests: the last accepted
// OAuth timestamp (the one record of "last_timestamp") and the used nonces
// ("nonces"), with what this process has learnt of both collections so that
// a check need not search or walk them each time (the timestamp record's ID;
// every stored nonce by text and by timestamp). The learnt state belongs to
// one collection object: a collection that is replaced starts afresh, and
// documents that disappear behind its back (a wipe) are noticed. It relies
// on "nonces" being written through InsertNonce alone.
//
// Thread safety: safe to share. Accept makes the whole check one step for
// the process; each collection's learnt state has a lock of its own. All of
// these are taken before, never while, a document-store lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "docstore/db/db.h"
#include "server/store/session_records.h"

namespace quorvel {

// What a nonce check found: whether the nonce was used before, and the
// failure that stopped the search, if any.
struct NonceCheck {
  bool used = false;
  common::Status error;
};

// How a session request's timestamp and nonce were judged.
enum class ReplayVerdict {
  kAccepted,      // the timestamp is the last accepted one now; the nonce is recorded
  kBadTimestamp,  // 0 or less, or below the last accepted one
  kUsedNonce,     // the nonce was used before (the timestamp still moved on)
};

// State the process keeps beside one collection of the store, made afresh
// when the collection object changes.
template <class State>
class CollectionState {
 public:
  std::shared_ptr<State> For(const std::shared_ptr<docstore::db::Col>& col) {
    std::lock_guard lock(mu_);
    if (state_ == nullptr || col_.lock() != col) {
      col_ = col;
      state_ = std::make_shared<State>();
    }
    return state_;
  }

 private:
  // Guards col_ and state_; held only to find or replace the state, never
  // while the state's own lock or a store lock is held.
  std::mutex mu_;
  std::weak_ptr<docstore::db::Col> col_;
  std::shared_ptr<State> state_;
};

class Database;
struct TimestampRecord;
struct NonceIndex;

class ReplayGuard {
 public:
  // The last steps of a session check as one step for the process, so that
  // two requests with one nonce cannot both find it unused and the last
  // accepted timestamp only grows: the timestamp must be above 0 and not
  // below the last accepted one; it then becomes the last accepted one
  // (also when the nonce is refused; a failed write is ignored); the nonce
  // must be unused (expired nonces are forgotten on the way, see
  // UpdateAndCheckNonce); it is then recorded. A store failure at any step
  // (a last timestamp that cannot be read is never taken for 0, a search
  // that stopped early may have missed an earlier use, a nonce that cannot
  // be recorded could be accepted twice) is returned.
  common::Result<ReplayVerdict> Accept(Database& store, int64_t timestamp, const std::string& nonce,
                                       int64_t now_seconds);

  // The operations Accept is made of, for the store's callers and tests.
  common::Status UpdateLastTimestamp(Database& store, int64_t timestamp);
  common::Result<int64_t> GetLastTimestamp(Database& store);
  common::Status InsertNonce(Database& store, const Nonce& nonce);
  NonceCheck UpdateAndCheckNonce(Database& store, int64_t now_seconds, const std::string& nonce);

 private:
  // Makes Accept one step. Lock order: this, then a collection's learnt
  // state's lock, then the document store's locks.
  std::mutex accept_mu_;
  CollectionState<TimestampRecord> timestamp_record_;
  CollectionState<NonceIndex> nonce_index_;
};

}  // namespace quorvel
