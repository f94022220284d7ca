// The simulator store: the document-store database with the program's ten
// collections and their indexes, and the record operations built on it.
//
// Every single document-store operation is made safe by the store's own
// locks; compound operations here (collect-then-delete, delete-then-insert)
// are not atomic as a whole. The only locks of this layer guard what the
// session operations remember in memory (the replay guard's, replay_guard.h),
// and the listing lock, which guards the in-memory listing order of "devices"
// and "changes" (device_listing.h) and makes the write of each device (a
// thousand devices at a time) and each fetch or sync page one step; they are
// taken before, never while, a store lock is held.
//
// Thread safety: safe to share between request threads and scheduled tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "docstore/db/db.h"
#include "docstore/db/query.h"
#include "server/config/server_token.h"
#include "server/devices/device.h"
#include "server/devices/device_text.h"
#include "server/devices/profile.h"
#include "server/store/device_listing.h"
#include "server/store/event_log_records.h"
#include "server/store/replay_guard.h"
#include "server/store/session_records.h"

namespace quorvel {

// One collection of the simulator store with the fields it indexes.
struct CollectionSchema {
  std::string_view name;
  std::vector<std::string_view> indexed_fields;
};

// The fixed schema: ten collections, one single-field index per listed field.
const std::vector<CollectionSchema>& DB_COLLECTIONS();

// A point in time as whole seconds since the Unix epoch, stored as a quoted
// decimal number so that equality and integer-range queries find it.
struct Timestamp {
  int64_t Seconds = 0;
  static constexpr auto kJsonFields = std::make_tuple(common::json::Field(
      "timestamp", &Timestamp::Seconds, common::json::kOmitEmpty | common::json::kAsString));
};

using ResultSet = docstore::db::ResultSet;

class Database {
 public:
  // Opens (creating where needed) the store directory at `path` and creates
  // the collections of DB_COLLECTIONS that are missing.
  static common::Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path);
  // The same over a directory whose lock the caller already holds.
  static common::Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path,
                                                                docstore::db::DirLock lock);

  docstore::db::DB& db() { return *db_; }

  common::Status initialize();
  common::Status CreateCol(std::string_view name, const std::vector<std::string_view>& fields);

  // Removes every record (keeping the sessions when `preserve_session`) and
  // records a new initial timestamp. Never fails.
  void Wipe(bool preserve_session);
  // The number of deletions issued; 0 for a collection that does not exist.
  int DeleteAllInCol(std::string_view name);

  // Evaluates a query object against a collection.
  common::Result<ResultSet> Eval(docstore::db::Col& col, const common::json::Value& query);
  // The same, with the stored text of each document found (in no particular
  // order; a document deleted meanwhile is left out): the texts the query
  // read to compare values serve the caller too, so none is read twice.
  common::Result<std::vector<docstore::db::FoundDoc>> EvalDocs(docstore::db::Col& col,
                                                               const common::json::Value& query);
  // The devices a query selects in `name` ("devices" or "changes"), each
  // with its record ID set; in no particular order.
  common::Result<std::vector<Device>> getDevicesForQuery(std::string_view name,
                                                         const common::json::Value& query);

  // Makes `token` the one server-token record.
  common::Status SetServerToken(const ServerToken& token);

  common::Status SetInitialTimestamp();
  // The initial timestamp in seconds; 0 when none is stored.
  common::Result<int64_t> GetInitialTimestamp();

  // Stores one event-log entry and returns its document ID; an entry above
  // 5 MiB is skipped (not an error) and gives kNotStored.
  static constexpr int64_t kNotStored = -1;
  common::Result<int64_t> InsertLogEntry(const LogEntry& entry);
  // The same for an entry already encoded as compact JSON (an object).
  common::Result<int64_t> InsertLogEntryText(std::string_view compact);
  // Every stored entry, in the order they were logged.
  common::Result<std::vector<LogEntry>> GetAllLogEntries();
  // The stored entry with this document ID, or nothing when there is none
  // (the log was emptied since).
  common::Result<std::optional<LogEntry>> GetLogEntry(int64_t document_id);

  // The number of documents in a collection (an exact count of its IDs).
  common::Result<int64_t> CountDocuments(std::string_view name);
  // The number of stored devices, exact; kept by the device writes, so that
  // it costs nothing however many devices there are (also in the middle of a
  // long insertion).
  common::Result<int64_t> CountDevices();
  // The stored sessions that have not expired at `now`; a session whose
  // expiry cannot be read counts as expired.
  common::Result<int64_t> CountOpenSessions(std::chrono::system_clock::time_point now);

  // --- Devices, their change history and profiles --------------------------
  // Every device write (insert, update, delete) also stores a snapshot of the
  // device, as written, in "changes"; sync pages through that history.
  // Failures are passed to dpanic as well as returned; in list operations the
  // first failure ends the operation and the writes made before it stay.

  // The stored devices with these serial numbers, each once, in no
  // particular order; serial numbers with no device yield nothing.
  common::Result<std::vector<Device>> GetDevices(const std::vector<std::string>& serials);
  // The device with this serial number, or nothing.
  common::Result<std::optional<Device>> GetDevice(const std::string& serial);
  // Every stored device, in no particular order.
  common::Result<std::vector<Device>> GetAllDevices();
  // Whether a device with `device`'s serial number is stored.
  common::Result<bool> DeviceExists(const Device& device);
  // Stores each device whose serial number is not stored yet (the others are
  // skipped silently) and records an "added" change. Sets Op_type, Op_date,
  // Mod_timestamp, an empty Profile_status ("empty") and the record ID on the
  // caller's records.
  common::Status InsertDevices(std::vector<Device>& devices);
  // Rewrites each device under its record ID and records a "modified"
  // change, even when nothing else differs. Sets Op_type, Op_date and
  // Mod_timestamp on the caller's records. A device whose record is gone by
  // the time it is written (deleted since the caller read it) is taken out
  // of `devices`, with nothing written or recorded for it, so `devices` ends
  // up holding exactly the devices updated.
  // REQUIRES: every device was read from "devices" (its record ID is set).
  common::Status UpdateDevices(std::vector<Device>& devices);
  // Removes each device under its record ID and records a "deleted" change
  // holding its last fields. Sets Op_type, Op_date and Mod_timestamp on the
  // caller's records. A device already gone is taken out of `devices` as in
  // UpdateDevices. REQUIRES: as for UpdateDevices.
  common::Status DeleteDevices(std::vector<Device>& devices);
  // One page of the current devices after position (timestamp, offset), in
  // the listing order: devices of later seconds, and those of the position's
  // own second after the first `offset` of them, at most `limit`. The same
  // page as reading every device, sorting and walking the list would give,
  // without reading more than the page. When the devices cannot be read the
  // page is the one of an empty store. With `as_text` the page's records
  // come as `text` instead of `devices`: one compact JSON list of their
  // answer forms, the fields `as_text` names left out (device_text.h), and
  // the same list in the indented layout as `indented`, laid out for a
  // member of the answer object (kPageTextDepth): where the answer puts it,
  // so that the answer copies it as it is.
  static constexpr int kPageTextDepth = 1;
  struct DevicesPage {
    std::vector<Device> devices;
    std::string text;
    std::string indented;
    // The position after this page; the current second when the store held
    // nothing at or after the position and the position's second was 0.
    int64_t next_timestamp = 0;
    int64_t next_offset = 0;
    bool more = false;  // devices follow this page
  };
  DevicesPage GetDevicesPage(int64_t timestamp, int64_t offset, int64_t limit,
                             std::optional<DeviceFieldSet> as_text = std::nullopt);

  // The change records stamped with exactly this second, in no particular
  // order, each with its change record's document ID as record ID.
  common::Result<std::vector<Device>> GetDeviceChangesAt(int64_t timestamp);

  // One page of change records after cursor position (timestamp, offset):
  // the position skips the first `offset` change records of second
  // `timestamp` in the listing order. With `as_text` the records come as
  // `text`, as for GetDevicesPage.
  struct ChangesPage {
    std::vector<Device> changes;  // in the listing order
    std::string text;
    std::string indented;
    // The position after this page: (next_timestamp, next_offset), or
    // (current time, 0) when nothing follows (the position itself when it
    // lies in the current second and covers every record found there).
    int64_t next_timestamp = 0;
    int64_t next_offset = 0;
    bool more = false;  // when set, the page holds exactly `limit` records
    // No change record at all exists from the position on although the
    // position skips some (after a wipe, say): the page is then written as
    // null rather than as an empty list.
    bool changes_null = false;
    common::Status error;  // a failed selection; the page is then empty
  };
  // A negative offset counts as 0. A position later than the current second
  // has nothing after it. REQUIRES: limit >= 1.
  ChangesPage GetDeviceChangesAfter(int64_t timestamp, int64_t offset, int64_t limit,
                                    std::optional<DeviceFieldSet> as_text = std::nullopt);

  // Stores the whole profile, its "devices" list included. Profile UUIDs are
  // not checked for uniqueness.
  common::Status InsertProfile(const Profile& profile);
  // The profile with this UUID (the one read last if several), or nothing.
  common::Result<std::optional<Profile>> GetProfile(const std::string& profile_uuid);

  // --- Sessions: server token lookup, OAuth timestamps and nonces ----------
  // The timestamp and nonce operations are the replay guard's
  // (replay_guard.h), which keeps what it has learnt of "last_timestamp" and
  // "nonces" so that it need not search or walk them each time.
  // The server token with that consumer key (exact match), or nothing. A
  // failing query, read or decode goes to dpanic and is returned.
  common::Result<std::optional<ServerToken>> GetServerToken(const std::string& consumer_key);
  // Makes `timestamp` the one record of "last_timestamp". An encoding failure
  // goes to dpanic and is returned; a failing query, or a known record that
  // is there but cannot be read, is returned with nothing written; a failed
  // write is ignored.
  common::Status UpdateLastTimestamp(int64_t timestamp);
  // The last accepted OAuth timestamp; 0 when none is stored. A failing
  // query, read or decode goes to dpanic and is returned.
  common::Result<int64_t> GetLastTimestamp();
  common::Status InsertAuthConsumer(const AuthConsumer& consumer);
  // The session a token names, or nothing; a failing query, read or decode
  // is returned. Every authenticated request asks: each thread keeps what it
  // found (sessions_written_) until the sessions are written again.
  common::Result<std::optional<AuthConsumer>> GetAuthConsumerForSession(
      const std::string& session_token);
  common::Status InsertNonce(const Nonce& nonce);
  // Whether `nonce` was used before (any stored nonce with the same text,
  // however old), and every other stored nonce whose timestamp lies
  // NonceMaxAge or more before `now_seconds` is deleted. A stored document
  // that cannot be read, or not as a Nonce, stops the search: `error`
  // carries it and `used` what was found until then. Only a document the
  // store no longer holds (common::kNotFound) counts as gone. An expired
  // nonce that can be neither deleted nor read stays, and its failure is
  // reported in `error` all the same.
  using NonceCheck = quorvel::NonceCheck;
  NonceCheck UpdateAndCheckNonce(int64_t now_seconds, const std::string& nonce);
  // The last steps of a session check, as one step for the process
  // (ReplayGuard::Accept): the timestamp against the last accepted one, then
  // the nonce against the used ones.
  common::Result<ReplayVerdict> AcceptTimestampAndNonce(int64_t timestamp, const std::string& nonce,
                                                        int64_t now_seconds);

  // Flushes every file of the store.
  common::Status Sync();

 private:
  explicit Database(std::unique_ptr<docstore::db::DB> db) : db_(std::move(db)) {}

  // DeleteAllInCol's work.
  int deleteAllIn(std::string_view name);

  // Adds a written record to a listing that is current for its collection.
  // REQUIRES: listing_mu_ held exclusively.
  void noteListed(ListingIndex& index, const docstore::db::Col& col, int64_t id, int64_t timestamp,
                  int64_t sequence);
  // Where device `id` of "devices" is listed now: from the listing when it
  // is current, otherwise from the stored record; nothing when it is gone.
  // REQUIRES: listing_mu_ held exclusively.
  std::optional<ListingPlace> storedPlace(docstore::db::Col& col, int64_t id);
  // Takes a deleted record off a listing that is current for its collection.
  // REQUIRES: listing_mu_ held exclusively.
  void unlist(ListingIndex& index, const docstore::db::Col& col, int64_t id);
  // The frame of every device write: takes both device collections, then for
  // each device in order, holding the listing lock exclusively (let go and
  // taken again after every kDevicesPerListingHold devices), draws the next
  // write sequence and calls writeOne(devices collection, device, sequence,
  // gone, stored_text), which answers the document to record as the device's
  // change (and may leave its stored text, sequence included, in stored_text
  // when it has encoded it already), nothing (skip the device) or an error
  // (ends the operation), and records the change under that sequence. A
  // device for which writeOne sets `gone` (its record vanished) is erased
  // from `devices`.
  template <class WriteOne>
  common::Status writeDevices(std::vector<Device>& devices, const WriteOne& writeOne);
  // DeviceExists on the "devices" collection at hand.
  common::Result<bool> deviceExistsIn(docstore::db::Col& col, const std::string& serial);
  // Sets listed_devices_ from the devices listing (-1 when it is not
  // current). REQUIRES: listing_mu_ held exclusively.
  void publishDeviceCount();
  // Fills `index` from `col`, raises the write sequence above every sequence
  // it holds and publishes the device count. REQUIRES: listing_mu_ held
  // exclusively.
  common::Status fillListing(ListingIndex& index, const std::shared_ptr<docstore::db::Col>& col);
  // Stores a device's change record under write sequence `sequence` and
  // lists it. REQUIRES: listing_mu_ held exclusively.
  // `stored_text`, when not empty, is the document's text with that
  // sequence already, stored as it is.
  common::Status recordChange(const std::shared_ptr<docstore::db::Col>& changes,
                              common::json::Object document, std::string_view stored_text,
                              int64_t timestamp, int64_t sequence);

  // The records of a page: decoded, or as the text of their answer forms.
  struct PageRecords {
    std::vector<Device> devices;
    std::string text;
    std::string indented;
  };
  // Runs `plan` on the listing of collection `name` (filling it first when it
  // is not current) and reads the planned IDs, all under the listing lock
  // held shared (exclusively while filling): as Device records, or with
  // `as_text` rendered into one JSON list straight from their stored text.
  template <class Plan, class MakePlan>
  common::Result<std::pair<Plan, PageRecords>> readPlannedPage(
      std::string_view name, ListingIndex& index, const MakePlan& plan,
      const std::optional<DeviceFieldSet>& as_text);

  // Constant after construction; owned.
  std::unique_ptr<docstore::db::DB> db_;

  // The OAuth timestamp and nonce state (thread-safe on its own).
  ReplayGuard replay_guard_;

  // The listing lock. Held exclusively by every device write (InsertDevices,
  // UpdateDevices, DeleteDevices) for each run of kDevicesPerListingHold
  // devices of the write (each device is written whole inside one hold), by
  // DeleteAllInCol on "devices" or "changes"; shared by GetDevicesPage and
  // GetDeviceChangesAfter while they plan and read a page, so that a page
  // never sees a device written half (stored without its change record).
  // Taken before the document store's locks.
  std::shared_mutex listing_mu_;
  ListingIndex devices_listing_;  // protected by listing_mu_
  ListingIndex changes_listing_;  // protected by listing_mu_
  // The last write sequence drawn; protected by listing_mu_ (drawn only by
  // writes holding it exclusively, so sequences follow the order of writes).
  int64_t write_sequence_ = 0;
  // How many devices the devices listing holds, or -1 when it is not
  // current. Written under listing_mu_ held exclusively, read without it.
  std::atomic<int64_t> listed_devices_{-1};
  // Raised after every write of the sessions ("auth": InsertAuthConsumer,
  // DeleteAllInCol, so Wipe too). A session a thread looked up while it had
  // one value is what the store holds as long as it keeps that value: the
  // look-up began after the writes it counts had ended, and a write under
  // way then raises it when done. No lock: the cache it guards is per thread.
  std::atomic<uint64_t> sessions_written_{0};
  // Tells this store's sessions from those of a store that had its address.
  const uint64_t instance_ = nextInstance();
  static uint64_t nextInstance();
  // A device write lets the listing lock go after this many devices.
  static constexpr std::size_t kDevicesPerListingHold = 1000;
};

}  // namespace quorvel
