#include "server/store/database.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "server/base/debug.h"
#include "server/base/sim_clock.h"
#include "server/base/utility.h"
#include "server/store/store_queries.h"

namespace quorvel {
namespace {

using common::json::Value;

// An entry larger than this is written out but not stored.
constexpr std::size_t kMaxLogEntryBytes = 5u << 20;

// About the length of one device's answer form, to size a page's text.
constexpr std::size_t kDeviceTextEstimate = 420;

// Stored event-log documents carry the order in which they were logged under
// this key, so that entries of the same second read back in logging order.
// LogEntry has no such field, so the key never reaches an answer.
constexpr const char* kLogSequenceKey = "sequence";
std::atomic<int64_t> g_log_sequence{0};

// Marks a device as written now by the store. One reading of the clock for
// both fields, so that Op_date and Mod_timestamp name the same second.
void stampChange(Device& device, const char* op_type) {
  const auto now = sim_clock::Now();
  device.Op_type = op_type;
  device.Op_date = FormatTime(now);
  device.Mod_timestamp = UnixSeconds(now);
}

// Every document ID of a collection, gathered before anything is changed:
// callbacks of a walk must not call the store.
std::vector<int64_t> allIds(docstore::db::Col& col, bool first_only = false) {
  std::vector<int64_t> ids;
  col.ForEachDoc([&](int64_t id, const std::string&) {
    ids.push_back(id);
    return !first_only;
  });
  return ids;
}

// A stored device or change record read back: the device with its record
// ID and its write sequence.
common::Result<Device> storedDevice(const common::json::Object& document, int64_t id) {
  Device device;
  if (auto converted = ConvertMapToType(document, device); !converted) {
    return common::Fail(converted.error());
  }
  device.id = id;
  device.sequence = listingSequenceOf(document);
  return device;
}

// Every device write needs both "devices" and its history, "changes"; both
// are checked before anything is written.
struct DeviceCollections {
  std::shared_ptr<docstore::db::Col> devices;
  std::shared_ptr<docstore::db::Col> changes;
};
common::Result<DeviceCollections> deviceCollections(docstore::db::DB& db) {
  DeviceCollections collections{db.Use("devices"), db.Use("changes")};
  if (!collections.devices) return common::Fail(store::missingCollection("devices"));
  if (!collections.changes) return common::Fail(store::missingCollection("changes"));
  return collections;
}

// A record as its JSON document, inserted into collection `name`.
template <class Record>
common::Status insertRecord(docstore::db::DB& db, std::string_view name, const Record& record) {
  auto document = ConvertTypeToMap(record);
  if (!document) return common::Fail(document.error());
  auto col = db.Use(std::string(name));
  if (!col) return common::Fail(store::missingCollection(name));
  if (auto inserted = col->Insert(*document); !inserted) return common::Fail(inserted.error());
  return common::Ok();
}

}  // namespace

using store::escalate;
using store::missingCollection;
using store::queryEq;
using store::queryHas;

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

common::Result<std::unique_ptr<Database>> Database::OpenDatabase(const std::string& path) {
  auto lock = docstore::db::DirLock::Acquire(path);
  if (!lock) return common::Fail(lock.error());
  return OpenDatabase(path, std::move(*lock));
}

common::Result<std::unique_ptr<Database>> Database::OpenDatabase(const std::string& path,
                                                                 docstore::db::DirLock lock) {
  auto db = docstore::db::OpenDB(path, std::move(lock));
  if (!db) return escalate(db.error());
  std::unique_ptr<Database> database(new Database(std::move(*db)));
  if (auto initialized = database->initialize(); !initialized) {
    return escalate(initialized.error());
  }
  return database;
}

common::Status Database::initialize() {
  for (const CollectionSchema& collection : DB_COLLECTIONS()) {
    const std::string name(collection.name);
    if (db_->Use(name)) continue;
    if (auto created = CreateCol(name, collection.indexed_fields); !created) {
      return escalate(created.error());
    }
    if (name == "initial_timestamp") (void)SetInitialTimestamp();
  }
  // Both listings are filled now, so that the write sequence starts above
  // every sequence a store opened again already holds.
  std::unique_lock listing(listing_mu_);
  const std::pair<const char*, ListingIndex*> listings[] = {{"devices", &devices_listing_},
                                                            {"changes", &changes_listing_}};
  for (const auto& [name, index] : listings) {
    auto col = db_->Use(name);
    if (!col) continue;
    if (auto filled = fillListing(*index, col); !filled) return escalate(filled.error());
  }
  return common::Ok();
}

common::Status Database::CreateCol(std::string_view name,
                                   const std::vector<std::string_view>& fields) {
  if (auto created = db_->Create(std::string(name)); !created) {
    return escalate(created.error());
  }
  auto col = db_->Use(std::string(name));
  if (!col) return common::Fail(missingCollection(name));
  for (std::string_view field : fields) {
    if (auto indexed = col->Index({std::string(field)}); !indexed) {
      return escalate(indexed.error());
    }
  }
  return common::Ok();
}

void Database::Wipe(bool preserve_session) {
  static constexpr std::string_view kOrder[] = {
      "auth",    "initial_timestamp", "consumers", "nonces",         "changes",
      "devices", "profiles",          "accounts",  "last_timestamp", "event_log"};
  for (std::string_view name : kOrder) {
    if (name == "auth" && preserve_session) continue;
    DeleteAllInCol(name);
  }
  (void)SetInitialTimestamp();
}

uint64_t Database::nextInstance() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

int Database::DeleteAllInCol(std::string_view name) {
  const int deleted = deleteAllIn(name);
  if (name == "auth") sessions_written_.fetch_add(1, std::memory_order_release);
  return deleted;
}

int Database::deleteAllIn(std::string_view name) {
  auto col = db_->Use(std::string(name));
  if (!col) return 0;
  // Emptying a device collection empties its listing: the next page fills
  // it again from what the store holds, rather than trusting the old one.
  std::unique_lock<std::shared_mutex> listing(listing_mu_, std::defer_lock);
  if (name == "devices" || name == "changes") {
    listing.lock();
    (name == "devices" ? devices_listing_ : changes_listing_).invalidate();
    publishDeviceCount();
  }
  const std::vector<int64_t> ids = allIds(*col);
  for (int64_t id : ids)
    (void)col->Delete(id);
  return static_cast<int>(ids.size());
}

namespace {

// The query as the evaluator must see it: the shapes a query read from JSON
// text has (every number a double), so it goes through its text.
common::Result<Value> asReadFromText(const Value& query) {
  auto text = common::json::Write(query);
  if (!text) return escalate(text.error());
  auto decoded = common::json::Parse(*text);
  if (!decoded) return escalate(decoded.error());
  return std::move(*decoded);
}

}  // namespace

common::Result<ResultSet> Database::Eval(docstore::db::Col& col, const Value& query) {
  auto decoded = asReadFromText(query);
  if (!decoded) return common::Fail(decoded.error());
  ResultSet result;
  if (auto evaluated = docstore::db::EvalQuery(*decoded, col, result); !evaluated)
    return common::Fail(evaluated.error());
  return result;
}

common::Result<std::vector<docstore::db::FoundDoc>> Database::EvalDocs(docstore::db::Col& col,
                                                                       const Value& query) {
  auto decoded = asReadFromText(query);
  if (!decoded) return common::Fail(decoded.error());
  std::vector<docstore::db::FoundDoc> docs;
  if (auto evaluated = docstore::db::EvalQueryDocs(*decoded, col, docs); !evaluated)
    return common::Fail(evaluated.error());
  return docs;
}

common::Result<std::vector<Device>> Database::getDevicesForQuery(std::string_view name,
                                                                 const Value& query) {
  auto col = db_->Use(std::string(name));
  if (!col) {
    common::Error error{"Error while selecting " + std::string(name) + " table"};
    return escalate(error);
  }
  auto ids = Eval(*col, query);
  if (!ids) return escalate(ids.error());
  std::vector<Device> devices;
  devices.reserve(ids->size());
  for (int64_t id : *ids) {
    auto document = col->Read(id);
    // A record deleted between the query and its read is simply gone, as if
    // the query had run a moment later; any other failed read is an error.
    if (!document && document.error().code == common::kNotFound) continue;
    if (!document) return escalate(document.error());
    auto device = storedDevice(*document, id);
    if (!device) return escalate(device.error());
    devices.push_back(std::move(*device));
  }
  return devices;
}

common::Status Database::SetServerToken(const ServerToken& token) {
  auto document = ConvertTypeToMap(token);
  if (!document) return common::Fail(document.error());
  auto col = db_->Use("consumers");
  if (!col) return common::Fail("Error while selecting consumers table");
  for (int64_t id : allIds(*col, true))
    (void)col->Delete(id);
  if (auto inserted = col->Insert(*document); !inserted) {
    return escalate(inserted.error());
  }
  return common::Ok();
}

common::Status Database::SetInitialTimestamp() {
  auto col = db_->Use("initial_timestamp");
  if (!col) return common::Fail(missingCollection("initial_timestamp"));
  auto document = ConvertTypeToMap(Timestamp{CurrentUnixTime()});
  if (!document) return common::Fail(document.error());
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
  if (!col) return common::Fail(missingCollection("initial_timestamp"));
  auto timestamp = store::readOne<Timestamp>(*this, *col, queryHas("timestamp"));
  if (!timestamp) return escalate(timestamp.error());
  return *timestamp ? (*timestamp)->Seconds : 0;
}

common::Result<int64_t> Database::InsertLogEntry(const LogEntry& entry) {
  auto text = common::json::Encode(entry);
  if (!text) return escalate(text.error());
  return InsertLogEntryText(*text);
}

common::Result<int64_t> Database::InsertLogEntryText(std::string_view compact) {
  if (compact.size() > kMaxLogEntryBytes) {
    dlog(
        "The size of the document you're trying to insert in the logs table is too large. "
        "Skipping.");
    return kNotStored;
  }
  if (compact.size() < 2 || compact.front() != '{') {
    return escalate(common::Error{"event log entry is not a JSON object"});
  }
  // The sequence number goes in as the object's first member; the rest of
  // the text is stored as it came, with no decoding and encoding again.
  std::string stored = "{\"" + std::string(kLogSequenceKey) +
                       "\":" + std::to_string(++g_log_sequence) + (compact == "{}" ? "" : ",");
  stored.append(compact.substr(1));
  auto col = db_->Use("event_log");
  if (!col) return common::Fail(missingCollection("event_log"));
  auto inserted = col->InsertEncoded(stored);
  if (!inserted) return escalate(inserted.error());
  return *inserted;
}

common::Result<std::optional<LogEntry>> Database::GetLogEntry(int64_t document_id) {
  auto col = db_->Use("event_log");
  if (!col) return common::Fail(missingCollection("event_log"));
  if (document_id < 0) return std::optional<LogEntry>();
  auto document = col->Read(document_id);
  // A document that is gone reads as an error of the store; the log was
  // emptied since the caller learnt the ID.
  if (!document) return std::optional<LogEntry>();
  LogEntry entry;
  if (auto converted = ConvertMapToType(*document, entry); !converted) {
    return common::Fail(converted.error());
  }
  return std::optional<LogEntry>(std::move(entry));
}

common::Result<int64_t> Database::CountDocuments(std::string_view name) {
  auto col = db_->Use(std::string(name));
  if (!col) return common::Fail(missingCollection(name));
  auto ids = Eval(*col, Value("all"));
  if (!ids) return common::Fail(ids.error());
  return static_cast<int64_t>(ids->size());
}

common::Result<int64_t> Database::CountOpenSessions(std::chrono::system_clock::time_point now) {
  auto col = db_->Use("auth");
  if (!col) return common::Fail(missingCollection("auth"));
  int64_t open = 0;
  col->ForEachDoc([&](int64_t, const std::string& text) {
    AuthConsumer session;
    if (!common::json::Decode(text, session)) return true;
    auto expiry = ParseTimeString(session.Auth_token_expiry);
    if (expiry && *expiry >= now) ++open;
    return true;
  });
  return open;
}

common::Result<std::vector<LogEntry>> Database::GetAllLogEntries() {
  auto col = db_->Use("event_log");
  if (!col) return common::Fail(missingCollection("event_log"));
  auto ids = Eval(*col, Value("all"));
  if (!ids) return escalate(ids.error());
  std::vector<std::pair<double, LogEntry>> sequenced;
  sequenced.reserve(ids->size());
  for (int64_t id : *ids) {
    auto document = col->Read(id);
    if (!document) return escalate(document.error());
    LogEntry entry;
    if (auto converted = ConvertMapToType(*document, entry); !converted) {
      return escalate(converted.error());
    }
    const auto* sequence = document->if_contains(kLogSequenceKey);
    double position = 0;
    if (sequence && sequence->is_double()) position = sequence->get_double();
    if (sequence && sequence->is_int64()) position = static_cast<double>(sequence->get_int64());
    sequenced.emplace_back(position, std::move(entry));
  }
  std::sort(sequenced.begin(), sequenced.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LogEntry> entries;
  entries.reserve(sequenced.size());
  for (auto& item : sequenced)
    entries.push_back(std::move(item.second));
  return entries;
}

// --- Devices, their change history and profiles -----------------------------

common::Result<std::vector<Device>> Database::GetDevices(const std::vector<std::string>& serials) {
  if (serials.empty()) return std::vector<Device>{};
  // One lookup per serial number; a list query is the union of its members,
  // so a serial number asked for twice still yields its device once.
  common::json::Array lookups;
  lookups.reserve(serials.size());
  for (const std::string& serial : serials)
    lookups.push_back(queryEq("serial_number", serial, 1));
  return getDevicesForQuery("devices", Value(std::move(lookups)));
}

common::Result<std::optional<Device>> Database::GetDevice(const std::string& serial) {
  auto devices = GetDevices({serial});
  if (!devices) return common::Fail(devices.error());
  if (devices->empty()) return std::optional<Device>();
  return std::optional<Device>(std::move(devices->front()));
}

common::Result<std::vector<Device>> Database::GetAllDevices() {
  // A failure is returned rather than turned into an empty list: callers
  // would take that for "the organisation has no devices".
  return getDevicesForQuery("devices", Value("all"));
}

common::Result<bool> Database::DeviceExists(const Device& device) {
  auto col = db_->Use("devices");
  if (!col) return escalate(missingCollection("devices"));
  return deviceExistsIn(*col, device.Serial_number);
}

common::Result<bool> Database::deviceExistsIn(docstore::db::Col& col, const std::string& serial) {
  // The lookup object holds only texts and a double, the shapes its JSON text
  // would read back as, so it goes to the evaluator without that round trip
  // (which Eval makes for queries of any shape): InsertDevices asks once per
  // device.
  ResultSet found;
  if (auto evaluated = docstore::db::EvalQuery(queryEq("serial_number", serial, 1), col, found);
      !evaluated) {
    return escalate(evaluated.error());
  }
  return !found.empty();
}

void Database::noteListed(ListingIndex& index, const docstore::db::Col& col, int64_t id,
                          int64_t timestamp, int64_t sequence) {
  // A listing that is not current is filled from the store when next used.
  if (index.isCurrentFor(col)) index.add(id, timestamp, sequence);
}

std::optional<ListingPlace> Database::storedPlace(docstore::db::Col& col, int64_t id) {
  if (devices_listing_.isCurrentFor(col)) return devices_listing_.placeOf(id);
  auto document = col.Read(id);
  if (!document) return std::nullopt;
  const auto device = storedDevice(*document, id);
  if (!device) return std::nullopt;
  return ListingPlace{device->Mod_timestamp, device->sequence, id};
}

void Database::unlist(ListingIndex& index, const docstore::db::Col& col, int64_t id) {
  if (index.isCurrentFor(col)) index.remove(id);
}

common::Status Database::recordChange(const std::shared_ptr<docstore::db::Col>& changes,
                                      common::json::Object document, std::string_view stored_text,
                                      int64_t timestamp, int64_t sequence) {
  // The history only grows: each change record comes after every record
  // written before it, also inside one second.
  common::Result<int64_t> id;
  if (!stored_text.empty()) {
    id = changes->InsertEncoded(stored_text);
  } else {
    document[kListingSequenceKey] = sequence;
    id = changes->Insert(document);
  }
  if (!id) return escalate(id.error());
  noteListed(changes_listing_, *changes, *id, timestamp, sequence);
  return common::Ok();
}

template <class WriteOne>
common::Status Database::writeDevices(std::vector<Device>& devices, const WriteOne& writeOne) {
  if (devices.empty()) return common::Ok();
  // Both collections are taken first, so that a missing one stops the
  // operation before a device is stored without its change record.
  auto collections = deviceCollections(*db_);
  if (!collections) return escalate(collections.error());
  auto& [col, changes] = *collections;
  common::Status status = common::Ok();
  std::vector<bool> gone(devices.size(), false);
  bool any_gone = false;
  std::string stored_text;  // kept across devices: one buffer for the lot
  // The listing lock is let go after every kDevicesPerListingHold devices:
  // the pages and counts waiting for it get their turn, so a request adding
  // a million devices does not hold up the others for the whole insertion.
  for (std::size_t begin = 0; begin < devices.size() && status; begin += kDevicesPerListingHold) {
    const std::size_t end = std::min(devices.size(), begin + kDevicesPerListingHold);
    std::unique_lock listing(listing_mu_);
    for (std::size_t i = begin; i < end; ++i) {
      Device& device = devices[i];
      bool vanished_since = false;
      stored_text.clear();
      const int64_t sequence = ++write_sequence_;
      auto document = writeOne(*col, device, sequence, vanished_since, stored_text);
      if (!document) {
        status = common::Fail(document.error());
        break;  // an error ends the operation: the rest stay as read
      }
      if (vanished_since) {
        gone[i] = any_gone = true;
        continue;
      }
      if (!*document) continue;  // nothing written for this device
      status =
          recordChange(changes, std::move(**document), stored_text, device.Mod_timestamp, sequence);
      if (!status) break;
    }
    publishDeviceCount();
  }
  if (any_gone) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (gone[i]) continue;
      if (kept != i) devices[kept] = std::move(devices[i]);
      ++kept;
    }
    devices.resize(kept);
  }
  return status;
}

common::Status Database::fillListing(ListingIndex& index,
                                     const std::shared_ptr<docstore::db::Col>& col) {
  if (auto filled = index.fill(col); !filled) return filled;
  write_sequence_ = std::max(write_sequence_, index.highestSequence());
  publishDeviceCount();
  return common::Ok();
}

void Database::publishDeviceCount() {
  auto col = db_->Use("devices");
  const bool current = col && devices_listing_.isCurrentFor(*col);
  listed_devices_.store(current ? static_cast<int64_t>(devices_listing_.size()) : -1);
}

common::Result<int64_t> Database::CountDevices() {
  if (const int64_t listed = listed_devices_.load(); listed >= 0) return listed;
  auto col = db_->Use("devices");
  if (!col) return common::Fail(missingCollection("devices"));
  // The listing is not current (after a wipe, say): filling it counts the
  // devices, and the writes keep the count from then on.
  std::unique_lock listing(listing_mu_);
  if (!devices_listing_.isCurrentFor(*col)) {
    if (auto filled = fillListing(devices_listing_, col); !filled)
      return common::Fail(filled.error());
  }
  return static_cast<int64_t>(devices_listing_.size());
}

namespace {

// True when a write failed because the device's record is no longer there:
// another request or a scheduled deletion removed the device between the
// caller's read and this write (the listing lock is not held across both).
bool vanished(const common::Error& error) {
  return error.code == common::kNotFound;
}

}  // namespace

common::Status Database::InsertDevices(std::vector<Device>& devices) {
  using Written = common::Result<std::optional<common::json::Object>>;
  return writeDevices(devices,
                      [this](docstore::db::Col& col, Device& device, int64_t sequence, bool&,
                             std::string& stored_text) -> Written {
                        auto exists = deviceExistsIn(col, device.Serial_number);
                        if (!exists) return common::Fail(exists.error());
                        if (*exists) return std::nullopt;
                        stampChange(device, "added");
                        if (device.Profile_status.empty()) device.Profile_status = "empty";
                        device.sequence = sequence;
                        auto document = ConvertTypeToMap(device);
                        if (!document) return common::Fail(document.error());
                        (*document)[kListingSequenceKey] = sequence;
                        // The change record carries the same sequence: its text is this one.
                        auto id = col.Insert(*document, stored_text);
                        if (!id) {
                          stored_text.clear();
                          return common::Fail(id.error());
                        }
                        device.id = *id;
                        noteListed(devices_listing_, col, device.id, device.Mod_timestamp,
                                   sequence);
                        return std::move(*document);
                      });
}

common::Status Database::UpdateDevices(std::vector<Device>& devices) {
  using Written = common::Result<std::optional<common::json::Object>>;
  return writeDevices(devices,
                      [this](docstore::db::Col& col, Device& device, int64_t sequence, bool& gone,
                             std::string&) -> Written {
                        stampChange(device, "modified");
                        // A device rewritten inside the second of its last write keeps its place
                        // in that second: moving it behind the others would shift a record that a
                        // client has not received yet under a cursor's count of that second.
                        const auto place = storedPlace(col, device.id);
                        const bool same_second = place && place->timestamp == device.Mod_timestamp;
                        device.sequence = same_second ? place->sequence : sequence;
                        auto document = ConvertTypeToMap(device);
                        if (!document) return escalate(document.error());
                        (*document)[kListingSequenceKey] = device.sequence;
                        if (auto updated = col.Update(device.id, *document); !updated) {
                          gone = vanished(updated.error());
                          if (gone) return std::nullopt;
                          return escalate(updated.error());
                        }
                        noteListed(devices_listing_, col, device.id, device.Mod_timestamp,
                                   device.sequence);
                        return std::move(*document);
                      });
}

common::Status Database::DeleteDevices(std::vector<Device>& devices) {
  using Written = common::Result<std::optional<common::json::Object>>;
  return writeDevices(devices,
                      [this](docstore::db::Col& col, Device& device, int64_t sequence, bool& gone,
                             std::string&) -> Written {
                        if (auto deleted = col.Delete(device.id); !deleted) {
                          gone = vanished(deleted.error());
                          if (gone) return std::nullopt;
                          return escalate(deleted.error());
                        }
                        unlist(devices_listing_, col, device.id);
                        // The "deleted" record keeps every last field of the device.
                        stampChange(device, "deleted");
                        device.sequence = sequence;
                        auto document = ConvertTypeToMap(device);
                        if (!document) return escalate(document.error());
                        return std::move(*document);
                      });
}

common::Result<std::vector<Device>> Database::GetDeviceChangesAt(int64_t timestamp) {
  // The stored value is the decimal text, so the lookup is by that text.
  return getDevicesForQuery("changes", queryEq("mod_timestamp", std::to_string(timestamp), 0));
}

template <class Plan, class MakePlan>
common::Result<std::pair<Plan, Database::PageRecords>> Database::readPlannedPage(
    std::string_view name, ListingIndex& index, const MakePlan& plan,
    const std::optional<DeviceFieldSet>& as_text) {
  auto col = db_->Use(std::string(name));
  if (!col) return common::Fail(missingCollection(name));
  const auto readRecords = [&](const std::vector<int64_t>& ids) -> common::Result<PageRecords> {
    PageRecords records;
    records.devices.reserve(ids.size());
    for (int64_t id : ids) {
      auto document = col->Read(id);
      if (!document) return common::Fail(document.error());
      auto device = storedDevice(*document, id);
      if (!device) return common::Fail(device.error());
      records.devices.push_back(std::move(*device));
    }
    return records;
  };
  const auto readText = [&](const std::vector<int64_t>& ids) -> common::Result<PageRecords> {
    PageRecords records;
    // One allocation for the page: a device's answer form is a few hundred
    // bytes.
    records.text.reserve(2 + ids.size() * kDeviceTextEstimate);
    records.indented.reserve(2 + ids.size() * kDeviceTextEstimate * 3 / 2);
    records.text.push_back('[');
    records.indented.push_back('[');
    // The indented list stands at kPageTextDepth, its elements one deeper.
    const std::string element_break = "\n" + std::string(2 * (kPageTextDepth + 1), ' ');
    const std::string list_end_break = "\n" + std::string(2 * kPageTextDepth, ' ');
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) {
        records.text.push_back(',');
        records.indented.push_back(',');
      }
      records.indented.append(element_break);
      common::Status rendered = common::Ok();
      auto read = col->ReadText(ids[i], [&](std::string_view stored) {
        rendered = AppendDeviceAnswerText(records.text, stored, *as_text, &records.indented,
                                          kPageTextDepth + 1);
      });
      if (!read) return common::Fail(read.error());
      if (!rendered) return common::Fail(rendered.error());
    }
    if (!ids.empty()) records.indented.append(list_end_break);
    records.text.push_back(']');
    records.indented.push_back(']');
    return records;
  };
  const auto readPage = [&]() -> common::Result<std::pair<Plan, PageRecords>> {
    Plan planned = plan(index);
    auto records = as_text ? readText(planned.ids) : readRecords(planned.ids);
    if (!records) return common::Fail(records.error());
    return std::pair{std::move(planned), std::move(*records)};
  };
  {
    std::shared_lock shared(listing_mu_);
    if (index.isCurrentFor(*col)) return readPage();
  }
  std::unique_lock exclusive(listing_mu_);
  if (!index.isCurrentFor(*col)) {
    if (auto filled = fillListing(index, col); !filled) return common::Fail(filled.error());
  }
  return readPage();
}

Database::DevicesPage Database::GetDevicesPage(int64_t timestamp, int64_t offset, int64_t limit,
                                               std::optional<DeviceFieldSet> as_text) {
  // Read before the page is planned: a device written after the plan is
  // stamped this second or later, so a cursor at `now` still reaches it.
  const int64_t now = CurrentUnixTime();
  auto planned = readPlannedPage<FetchPagePlan>(
      "devices", devices_listing_,
      [&](const ListingIndex& index) { return planFetchPage(index, timestamp, offset, limit); },
      as_text);
  DevicesPage page;
  if (!planned) {
    // Devices that cannot be read are no devices: the page of an empty store.
    dpanic(planned.error());
    page.next_timestamp = timestamp != 0 ? timestamp : now;
    return page;
  }
  auto& [plan, records] = *planned;
  page.devices = std::move(records.devices);
  page.text = std::move(records.text);
  page.indented = std::move(records.indented);
  page.next_timestamp = plan.next_timestamp != 0 ? plan.next_timestamp : now;
  page.next_offset = plan.next_offset;
  page.more = plan.more;
  return page;
}

Database::ChangesPage Database::GetDeviceChangesAfter(int64_t timestamp, int64_t offset,
                                                      int64_t limit,
                                                      std::optional<DeviceFieldSet> as_text) {
  offset = std::max<int64_t>(offset, 0);
  limit = std::max<int64_t>(limit, 0);
  const int64_t now = CurrentUnixTime();
  auto planned = readPlannedPage<ChangesPagePlan>(
      "changes", changes_listing_,
      [&](const ListingIndex& index) {
        return planChangesPage(index, timestamp, offset, limit, now);
      },
      as_text);
  ChangesPage page;
  if (!planned) {
    // A failed selection: nothing is found after the position.
    page.error = common::Fail(planned.error());
    page.changes_null = offset != 0;
    page.next_timestamp = now;
    return page;
  }
  auto& [plan, records] = *planned;
  page.changes = std::move(records.devices);
  page.text = std::move(records.text);
  page.indented = std::move(records.indented);
  page.changes_null = plan.none_selected && offset != 0;
  page.more = plan.more;
  page.next_timestamp = plan.next_timestamp;
  page.next_offset = plan.next_offset;
  return page;
}

common::Status Database::InsertProfile(const Profile& profile) {
  auto document = ConvertTypeToMap(profile);
  if (!document) return common::Fail(document.error());
  auto col = db_->Use("profiles");
  if (!col) {
    return escalate(missingCollection("profiles"));
  }
  if (auto inserted = col->Insert(*document); !inserted) {
    return escalate(inserted.error());
  }
  return common::Ok();
}

common::Result<std::optional<Profile>> Database::GetProfile(const std::string& profile_uuid) {
  auto col = db_->Use("profiles");
  if (!col) return escalate(missingCollection("profiles"));
  auto profile = store::readOne<Profile>(*this, *col, queryEq("profile_uuid", profile_uuid));
  if (!profile) return escalate(profile.error());
  return profile;
}

common::Status Database::Sync() {
  return db_->Sync();
}

// --- Sessions --------------------------------------------------------------

common::Result<std::optional<ServerToken>> Database::GetServerToken(
    const std::string& consumer_key) {
  auto col = db_->Use("consumers");
  if (!col) return common::Fail(store::missingCollection("consumers"));
  auto token =
      store::readOne<ServerToken>(*this, *col, store::queryEq("consumer_key", consumer_key));
  dpanic(token);
  return token;
}

common::Status Database::InsertAuthConsumer(const AuthConsumer& consumer) {
  auto inserted = insertRecord(*db_, "auth", consumer);
  sessions_written_.fetch_add(1, std::memory_order_release);
  return inserted;
}

common::Result<std::optional<AuthConsumer>> Database::GetAuthConsumerForSession(
    const std::string& session_token) {
  // What this thread found since the sessions were last written, a few
  // tokens of one store (a client uses one session for many requests).
  struct FoundSessions {
    uint64_t instance = 0;
    uint64_t written = 0;
    std::vector<std::pair<std::string, std::optional<AuthConsumer>>> found;
  };
  constexpr std::size_t kKeptSessions = 16;
  thread_local FoundSessions kept;
  // Read before the look-up: a write that ends during it raises the count.
  const uint64_t written = sessions_written_.load(std::memory_order_acquire);
  if (kept.instance != instance_ || kept.written != written) {
    kept.instance = instance_;
    kept.written = written;
    kept.found.clear();
  }
  for (const auto& [token, consumer] : kept.found) {
    if (token == session_token) return consumer;
  }
  auto col = db_->Use("auth");
  if (!col) return common::Fail(store::missingCollection("auth"));
  auto consumer = store::readOne<AuthConsumer>(*this, *col,
                                               store::queryEq("auth_session_token", session_token));
  if (!consumer) return consumer;  // a failure is asked again next time
  if (kept.found.size() >= kKeptSessions) kept.found.clear();
  kept.found.emplace_back(session_token, *consumer);
  return consumer;
}

common::Status Database::UpdateLastTimestamp(int64_t timestamp) {
  return replay_guard_.UpdateLastTimestamp(*this, timestamp);
}

common::Result<int64_t> Database::GetLastTimestamp() {
  return replay_guard_.GetLastTimestamp(*this);
}

common::Status Database::InsertNonce(const Nonce& nonce) {
  return replay_guard_.InsertNonce(*this, nonce);
}

Database::NonceCheck Database::UpdateAndCheckNonce(int64_t now_seconds, const std::string& nonce) {
  return replay_guard_.UpdateAndCheckNonce(*this, now_seconds, nonce);
}

common::Result<ReplayVerdict> Database::AcceptTimestampAndNonce(int64_t timestamp,
                                                                const std::string& nonce,
                                                                int64_t now_seconds) {
  return replay_guard_.Accept(*this, timestamp, nonce, now_seconds);
}

}  // namespace quorvel
