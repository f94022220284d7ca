// The simulator store: the document-store database with the program's ten
// collections and their indexes, and the record operations built on it.
//
// The Database takes no lock of its own: every single document-store
// operation is made safe by the store's own locks. Compound operations here
// (collect-then-delete, delete-then-insert) are not atomic as a whole.
//
// Thread safety: safe to share between request threads and scheduled tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "docstore/db/db.h"
#include "docstore/db/query.h"
#include "server/device.h"
#include "server/log.h"
#include "server/profile.h"
#include "server/server_token.h"
#include "server/session_records.h"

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
  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("timestamp", &Timestamp::Seconds,
                          common::json::kOmitEmpty | common::json::kAsString));
};

using ResultSet = docstore::db::ResultSet;

class Database {
 public:
  // Opens (creating where needed) the store directory at `path` and creates
  // the collections of DB_COLLECTIONS that are missing.
  static common::Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path);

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
  // The devices a query selects in `name` ("devices" or "changes"), each
  // with its record ID set; in no particular order.
  common::Result<std::vector<Device>> getDevicesForQuery(std::string_view name,
                                                         const common::json::Value& query);

  // Makes `token` the one server-token record.
  common::Status SetServerToken(const ServerToken& token);

  common::Status SetInitialTimestamp();
  // The initial timestamp in seconds; 0 when none is stored.
  common::Result<int64_t> GetInitialTimestamp();

  // Stores one event-log entry; an entry above 5 MiB is skipped (not an
  // error).
  common::Status InsertLogEntry(const LogEntry& entry);
  // Every stored entry, in the order they were logged.
  common::Result<std::vector<LogEntry>> GetAllLogEntries();

  // --- Devices, their change history and profiles --------------------------
  // (each operation's rules are in database.cpp)
  common::Result<std::vector<Device>> GetDevices(const std::vector<std::string>& serials);
  common::Result<std::optional<Device>> GetDevice(const std::string& serial);
  std::vector<Device> GetAllDevices();
  common::Result<bool> DeviceExists(const Device& device);
  common::Status InsertDevices(std::vector<Device>& devices);
  common::Status UpdateDevices(std::vector<Device>& devices);
  common::Status DeleteDevices(std::vector<Device>& devices);
  common::Result<std::vector<Device>> GetDeviceChangesAt(int64_t timestamp);
  // One page of change records after cursor position (timestamp, offset).
  struct ChangesPage {
    std::vector<Device> changes;
    int64_t next_timestamp = 0;
    int64_t next_offset = 0;
    bool more = false;
    common::Status error;  // a failed range query; the page is then empty
  };
  ChangesPage GetDeviceChangesAfter(int64_t timestamp, int64_t offset, int64_t limit);
  common::Status InsertProfile(const Profile& profile);
  common::Result<std::optional<Profile>> GetProfile(const std::string& profile_uuid);

  // --- Sessions: server token lookup, OAuth timestamps and nonces ----------
  common::Result<std::optional<ServerToken>> GetServerToken(const std::string& consumer_key);
  common::Status UpdateLastTimestamp(int64_t timestamp);
  common::Result<int64_t> GetLastTimestamp();
  common::Status InsertAuthConsumer(const AuthConsumer& consumer);
  // The session a token names, or nothing.
  common::Result<std::optional<AuthConsumer>> GetAuthConsumerForSession(
      const std::string& session_token);
  common::Status InsertNonce(const Nonce& nonce);
  // Whether `nonce` was used before; forgets nonces NonceMaxAge or more old.
  common::Result<bool> UpdateAndCheckNonce(int64_t now_seconds, const std::string& nonce);

  // Flushes every file of the store.
  common::Status Sync();

 private:
  explicit Database(std::unique_ptr<docstore::db::DB> db) : db_(std::move(db)) {}

  // Constant after construction; owned.
  std::unique_ptr<docstore::db::DB> db_;
};

}  // namespace quorvel
