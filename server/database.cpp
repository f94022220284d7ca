/*
 * Opens the document store, creates any collection of DB_COLLECTIONS that is missing along with
 * its indexes, and builds the record operations on top of it. Most reads follow one path: Use
 * selects the collection, Eval turns a query object into document IDs, then each ID is read with
 * Read and decoded with ConvertMapToType. Failures from the store or from conversion go to dpanic
 * and are then returned as Fail. Event-log documents get a process-wide sequence number when
 * inserted, and GetAllLogEntries sorts on that number when reading them back.
 */
#include "server/database.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "server/debug.h"
#include "server/utility.h"

namespace quorvel {
namespace {

using common::json::Value;

// An entry larger than this is written out but not stored.
constexpr std::size_t kMaxLogEntryBytes = 5u << 20;

// Stored event-log documents carry the order in which they were logged under
// this key, so that entries of the same second read back in logging order.
// LogEntry has no such field, so the key never reaches an answer.
constexpr const char* kLogSequenceKey = "sequence";
// The counter is shared by every Database in the process and starts at 0. The pre-increment in
// InsertLogEntry gives the first entry 1, so a document with no sequence (read as 0) sorts ahead
// of every numbered one. Being atomic, concurrent inserts each get a different number.
std::atomic<int64_t> g_log_sequence{0};

// For example, queryHas("timestamp") builds {"has":["timestamp"],"limit":1}, which selects at most
// one document holding that field. The limit is a double, the same shape a number read from JSON
// text has.
Value queryHas(std::string_view field) {
  return common::json::Object{{"has", common::json::Array{Value(field)}}, {"limit", 1.0}};
}

// Wall-clock seconds since the Unix epoch; the cast truncates the sub-second part.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every document ID of a collection, gathered before anything is changed:
// callbacks of a walk must not call the store.
std::vector<int64_t> allIds(docstore::db::Col& col, bool first_only = false) {
  std::vector<int64_t> ids;
  // The callback returns !first_only, so with first_only set it asks the walk to stop after the
  // first document.
  col.ForEachDoc([&](int64_t id, const std::string&) {
    ids.push_back(id);
    return !first_only;
  });
  return ids;
}

}  // namespace

// The function-local static is built once, on the first call, and C++ makes that initialisation
// thread-safe. The string_views point at literals, so they stay valid for the whole run.
const std::vector<CollectionSchema>& DB_COLLECTIONS() {
  static const std::vector<CollectionSchema> schema = {
      {"devices", {"serial_number", "mod_timestamp"}},
      {"changes", {"mod_timestamp"}},
      {"profiles", {"profile_uuid"}},
      {"last_timestamp", {"timestamp"}},
      {"initial_timestamp", {"timestamp"}},
      {"nonces", {"timestamp"}},
      {"accounts", {"server_uuid"}},
      {"consumers", {"consumer_key"}},
      {"auth", {"auth_session_token"}},
      {"event_log", {"date"}},
  };
  return schema;
}

// The constructor is private, so the object is made with new here rather than through make_unique.
// Whether opening the store or initialize fails, the error is returned and no Database is handed
// out.
common::Result<std::unique_ptr<Database>> Database::OpenDatabase(const std::string& path) {
  auto db = docstore::db::OpenDB(path);
  if (!db) {
    dpanic(db.error());
    return common::Fail(db.error());
  }
  std::unique_ptr<Database> database(new Database(std::move(*db)));
  if (auto initialized = database->initialize(); !initialized) {
    dpanic(initialized.error());
    return common::Fail(initialized.error());
  }
  return database;
}

common::Status Database::initialize() {
  for (const CollectionSchema& collection : DB_COLLECTIONS()) {
    const std::string name(collection.name);
    // A collection that already exists is skipped along with its indexes, so reopening a store
    // keeps its data.
    if (db_->Use(name)) continue;
    if (auto created = CreateCol(name, collection.indexed_fields); !created) {
      dpanic(created.error());
      return created;
    }
    // The initial timestamp is written only when its collection has just been created; a failure
    // to write it is ignored, not returned.
    if (name == "initial_timestamp") (void)SetInitialTimestamp();
  }
  return common::Ok();
}

common::Status Database::CreateCol(std::string_view name,
                                   const std::vector<std::string_view>& fields) {
  if (auto created = db_->Create(std::string(name)); !created) {
    dpanic(created.error());
    return created;
  }
  auto col = db_->Use(std::string(name));
  if (!col) return common::Fail("Error while selecting " + std::string(name) + " table");
  for (std::string_view field : fields) {
    if (auto indexed = col->Index({std::string(field)}); !indexed) {
      dpanic(indexed.error());
      return indexed;
    }
  }
  return common::Ok();
}

void Database::Wipe(bool preserve_session) {
  static constexpr std::string_view kOrder[] = {
      "auth",    "initial_timestamp", "consumers", "nonces",         "changes",
      "devices", "profiles",          "accounts",  "last_timestamp", "event_log"};
  // Collections are emptied in the fixed kOrder sequence. preserve_session skips only "auth";
  // every other collection is always cleared.
  for (std::string_view name : kOrder) {
    if (name == "auth" && preserve_session) continue;
    DeleteAllInCol(name);
  }
  (void)SetInitialTimestamp();
}

int Database::DeleteAllInCol(std::string_view name) {
  auto col = db_->Use(std::string(name));
  if (!col) return 0;
  // The IDs are collected before any Delete runs, because callbacks of a walk must not call the
  // store.
  const std::vector<int64_t> ids = allIds(*col);
  for (int64_t id : ids) (void)col->Delete(id);
  // The count is deletions issued: a Delete that failed is still counted.
  return static_cast<int>(ids.size());
}

common::Result<ResultSet> Database::Eval(docstore::db::Col& col, const Value& query) {
  // The query goes through its text so that the evaluator sees exactly the
  // shapes a query read from JSON text has (every number a double).
  auto text = common::json::Write(query);
  if (!text) {
    dpanic(text.error());
    return common::Fail(text.error());
  }
  // Writing the query to text and parsing it back turns an integer such as a limit into a double,
  // the form the evaluator expects.
  auto decoded = common::json::Parse(*text);
  if (!decoded) {
    dpanic(decoded.error());
    return common::Fail(decoded.error());
  }
  ResultSet result;
  if (auto evaluated = docstore::db::EvalQuery(*decoded, col, result); !evaluated)
    return common::Fail(evaluated.error());
  return result;
}

common::Result<std::vector<Device>> Database::getDevicesForQuery(std::string_view name,
                                                                 const Value& query) {
  auto col = db_->Use(std::string(name));
  if (!col) {
    common::Error error{"Error while selecting " + std::string(name) + " table"};
    dpanic(error);
    return common::Fail(error);
  }
  auto ids = Eval(*col, query);
  if (!ids) {
    dpanic(ids.error());
    return common::Fail(ids.error());
  }
  std::vector<Device> devices;
  devices.reserve(ids->size());
  // One failed read or conversion ends the call with that error; no partial list is returned.
  for (int64_t id : *ids) {
    auto document = col->Read(id);
    if (!document) {
      dpanic(document.error());
      return common::Fail(document.error());
    }
    Device device;
    if (auto converted = ConvertMapToType(*document, device); !converted) {
      dpanic(converted.error());
      return common::Fail(converted.error());
    }
    // The ID is set after conversion because the field table has no row for it.
    device.id = id;
    devices.push_back(std::move(device));
  }
  return devices;
}

common::Status Database::SetServerToken(const ServerToken& token) {
  auto document = ConvertTypeToMap(token);
  if (!document) return common::Fail(document.error());
  auto col = db_->Use("consumers");
  if (!col) return common::Fail("Error while selecting consumers table");
  // allIds with first_only removes at most the first stored token record before the new one is
  // inserted.
  for (int64_t id : allIds(*col, true)) (void)col->Delete(id);
  if (auto inserted = col->Insert(*document); !inserted) {
    dpanic(inserted.error());
    return common::Fail(inserted.error());
  }
  return common::Ok();
}

common::Status Database::SetInitialTimestamp() {
  auto col = db_->Use("initial_timestamp");
  if (!col) return common::Fail("Error while selecting initial_timestamp table");
  auto document = ConvertTypeToMap(Timestamp{nowSeconds()});
  if (!document) return common::Fail(document.error());
  // queryHas limits the result to one document, so found holds at most one ID to overwrite.
  auto found = Eval(*col, queryHas("timestamp"));
  if (!found) return common::Fail(found.error());
  // The record found is overwritten; only an empty collection gets a new one.
  for (int64_t id : *found)
    if (auto updated = col->Update(id, *document); !updated) return updated;
  if (found->empty()) {
    if (auto inserted = col->Insert(*document); !inserted) return common::Fail(inserted.error());
  }
  return common::Ok();
}

common::Result<int64_t> Database::GetInitialTimestamp() {
  auto col = db_->Use("initial_timestamp");
  if (!col) return common::Fail("Error while selecting initial_timestamp table");
  auto ids = Eval(*col, queryHas("timestamp"));
  if (!ids) {
    dpanic(ids.error());
    return common::Fail(ids.error());
  }
  // An empty collection yields 0 as a value, not as an error.
  if (ids->empty()) return 0;
  auto document = col->Read(*ids->begin());
  if (!document) {
    dpanic(document.error());
    return common::Fail(document.error());
  }
  Timestamp timestamp;
  if (auto converted = ConvertMapToType(*document, timestamp); !converted) {
    dpanic(converted.error());
    return common::Fail(converted.error());
  }
  return timestamp.Seconds;
}

common::Status Database::InsertLogEntry(const LogEntry& entry) {
  auto size = GetDocSize(entry);
  if (!size) {
    dpanic(size.error());
    return common::Fail(size.error());
  }
  // kMaxLogEntryBytes is 5 << 20 = 5,242,880 bytes. A larger entry is logged and Ok is returned,
  // so the caller cannot tell it was skipped.
  if (*size > kMaxLogEntryBytes) {
    dlog("The size of the document you're trying to insert in the logs table is too large. "
         "Skipping.");
    return common::Ok();
  }
  auto document = ConvertTypeToMap(entry);
  if (!document) {
    dpanic(document.error());
    return common::Fail(document.error());
  }
  (*document)[kLogSequenceKey] = static_cast<double>(++g_log_sequence);
  auto col = db_->Use("event_log");
  if (!col) return common::Fail("Error while selecting event_log table");
  if (auto inserted = col->Insert(*document); !inserted) {
    dpanic(inserted.error());
    return common::Fail(inserted.error());
  }
  return common::Ok();
}

common::Result<std::vector<LogEntry>> Database::GetAllLogEntries() {
  auto col = db_->Use("event_log");
  if (!col) return common::Fail("Error while selecting event_log table");
  auto ids = Eval(*col, Value("all"));
  if (!ids) {
    dpanic(ids.error());
    return common::Fail(ids.error());
  }
  std::vector<std::pair<double, LogEntry>> sequenced;
  sequenced.reserve(ids->size());
  for (int64_t id : *ids) {
    auto document = col->Read(id);
    if (!document) {
      dpanic(document.error());
      return common::Fail(document.error());
    }
    LogEntry entry;
    if (auto converted = ConvertMapToType(*document, entry); !converted) {
      dpanic(converted.error());
      return common::Fail(converted.error());
    }
    // A missing or non-double sequence counts as 0.
    const auto* sequence = document->if_contains(kLogSequenceKey);
    sequenced.emplace_back(sequence && sequence->is_double() ? sequence->get_double() : 0.0,
                           std::move(entry));
  }
  // std::sort is not stable, so entries with equal keys (such as two without a sequence) come out
  // in no fixed relative order.
  std::sort(sequenced.begin(), sequenced.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LogEntry> entries;
  entries.reserve(sequenced.size());
  for (auto& item : sequenced) entries.push_back(std::move(item.second));
  return entries;
}

common::Status Database::Sync() { return db_->Sync(); }

}  // namespace quorvel
