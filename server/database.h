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
#include "server/server_token.h"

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

  // Flushes every file of the store.
  common::Status Sync();

 private:
  explicit Database(std::unique_ptr<docstore::db::DB> db) : db_(std::move(db)) {}

  // Constant after construction; owned.
  std::unique_ptr<docstore::db::DB> db_;
};

}  // namespace quorvel
