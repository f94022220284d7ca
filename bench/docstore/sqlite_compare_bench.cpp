// The document store side by side with SQLite, in one run, on the same data:
// 100,000 device-like JSON documents of about 400 bytes, indexed on
// "serial_number" and on "mod_timestamp" (a decimal string of seconds).
//
// Operations, each run first on our store and then on SQLite:
//   insert   every document into an empty store (indexes created first)
//   lookup   one device by serial number ("eq", limit 1) and its document
//   range    the documents of 1,000 consecutive seconds of mod_timestamp
//   scan     every document, read and parsed
//   update   every document rewritten with a new timestamp (same room)
//   delete   every document
// and, on our store alone, the server's event-log insert (InsertEncoded of
// an encoded entry into a collection indexed on "date").
// Both engines start from the same in-memory documents and hand back parsed
// documents: SQLite's text and ours (the texts our queries and walks hand
// over, EvalQueryDocs and ForEachDocText) both go through
// common::json::Parse, so encoding and parsing are counted on both sides.
//
// SQLite gets the most favourable setup we know that keeps it comparable:
// one table (INTEGER PRIMARY KEY, JSON text), expression indexes on
// json_extract of the two fields, WAL, synchronous=OFF (our store does not
// flush per operation either), a page cache and a mapping large enough for
// the whole database, exclusive locking (one process, as with our store), a
// connection without its own mutex, prepared statements, and writes grouped
// in transactions of 1,000.
//
// Every figure is wall-clock time of the operation loop alone (set with
// SetIterationTime); building a store for a benchmark is not timed. At the
// end a table gives both rates per operation and their ratio. Files live in
// one temporary directory, removed at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/json/writer.h"
#include "docstore/db/col.h"
#include "docstore/db/db.h"
#include "docstore/db/query.h"
#include "server/devices/generator.h"

namespace {

using common::json::Array;
using common::json::Object;
using common::json::Value;
using docstore::db::Document;

constexpr std::size_t kDocCount = 100'000;
constexpr std::size_t kBatch = 1'000;  // SQLite statements per transaction
constexpr std::size_t kLookups = 50'000;
constexpr std::size_t kRangeQueries = 200;
constexpr std::int64_t kRangeSeconds = 1'000;
// Document i first gets mod_timestamp kBaseTime + a permutation of i; every
// update generation shifts it by kDocCount, keeping ten digits.
constexpr std::int64_t kBaseTime = 1'700'000'000;
constexpr char kCollection[] = "devices";
// Every document is a device of the simulator's tablet family.
constexpr std::string_view kFamily = "Vexa";

// ---------------------------------------------------------------------------
// Temporary directory and results

class TempRoot {
 public:
  TempRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "docstore_sqlite_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempRoot() { Remove(); }
  void Remove() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }
  // A fresh, not yet existing path inside the root.
  std::string Fresh(const std::string& name) {
    return (path_ / (name + "_" + std::to_string(counter_++))).string();
  }

 private:
  std::filesystem::path path_;
  int counter_ = 0;
};

TempRoot& Root() {
  static TempRoot root;
  return root;
}

struct Rates {
  double ours = 0;
  double sqlite = 0;
};

// operation -> rates, filled by the benchmarks and printed by main.
std::map<std::string, Rates>& Results() {
  static std::map<std::string, Rates> results;
  return results;
}

// ---------------------------------------------------------------------------
// The data set, shared by both engines

std::string Hex(std::mt19937_64& rng, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < digits; ++i)
    out += kDigits[rng() % 16];
  return out;
}

std::string TimeString(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct DataSet {
  struct Device {
    std::string serial;
    std::string model;
    std::string color;
    std::string assetTag;
    std::string profileUuid;
    std::int64_t timeOffset;  // 0 .. kDocCount-1, each once
  };
  std::vector<Device> devices;
  std::vector<std::size_t> lookupOrder;   // device indexes to look up
  std::vector<std::int64_t> rangeStarts;  // offsets of the range queries
  std::vector<std::size_t> writeOrder;    // order of updates and deletes

  DataSet() {
    std::mt19937_64 rng(20240601);
    // The simulator's own tablet models and colours, drawn with this seeded
    // source rather than the generator's, so that every run stores the same
    // documents.
    const auto models = quorvel::modelsFor(kFamily);
    const auto colors = quorvel::colorsFor(kFamily);
    std::vector<std::int64_t> offsets(kDocCount);
    std::iota(offsets.begin(), offsets.end(), 0);
    std::shuffle(offsets.begin(), offsets.end(), rng);
    std::unordered_set<std::string> seen;
    devices.reserve(kDocCount);
    for (std::size_t i = 0; i < kDocCount; ++i) {
      Device device;
      do {
        device.serial = Hex(rng, 18);
      } while (!seen.insert(device.serial).second);
      device.model = models[rng() % models.size()];
      device.color = colors[rng() % colors.size()];
      device.assetTag = std::to_string(1'000'000 + rng() % 9'000'000);
      device.profileUuid = Hex(rng, 16);
      device.timeOffset = offsets[i];
      devices.push_back(std::move(device));
    }
    for (std::size_t i = 0; i < kLookups; ++i)
      lookupOrder.push_back(rng() % kDocCount);
    for (std::size_t i = 0; i < kRangeQueries; ++i)
      rangeStarts.push_back(static_cast<std::int64_t>(rng() % (kDocCount - kRangeSeconds)));
    writeOrder.resize(kDocCount);
    std::iota(writeOrder.begin(), writeOrder.end(), 0);
    std::shuffle(writeOrder.begin(), writeOrder.end(), rng);
  }

  static std::int64_t Timestamp(const Device& device, int generation) {
    return kBaseTime + device.timeOffset + generation * static_cast<std::int64_t>(kDocCount);
  }

  // The stored form of device i after `generation` updates.
  Document Make(std::size_t i, int generation) const {
    const Device& d = devices[i];
    const std::int64_t ts = Timestamp(d, generation);
    Document doc;
    doc["serial_number"] = d.serial;
    doc["model"] = d.model;
    doc["color"] = d.color;
    doc["asset_tag"] = d.assetTag;
    doc["profile_status"] = "assigned";
    doc["profile_uuid"] = d.profileUuid;
    doc["profile_assign_time"] = TimeString(kBaseTime - 86'400 + d.timeOffset);
    doc["device_assigned_date"] = TimeString(kBaseTime - 30 * 86'400 + d.timeOffset);
    doc["os"] = quorvel::osType(kFamily);
    doc["device_family"] = kFamily;
    doc["device_assigned_by"] = "it-admin@example.org";
    doc["op_type"] = generation == 0 ? "added" : "modified";
    doc["op_date"] = TimeString(ts);
    doc["mod_timestamp"] = std::to_string(ts);
    return doc;
  }

  std::vector<Document> MakeAll(int generation) const {
    std::vector<Document> docs;
    docs.reserve(kDocCount);
    for (std::size_t i = 0; i < kDocCount; ++i)
      docs.push_back(Make(i, generation));
    return docs;
  }
};

const DataSet& Data() {
  static const DataSet data;
  return data;
}

bool HasSerial(const Document& doc, const std::string& serial) {
  const Value* found = doc.if_contains("serial_number");
  return found != nullptr && found->is_string() && found->get_string() == serial;
}

// ---------------------------------------------------------------------------
// Our store

class OurStore {
 public:
  static constexpr const char* kName = "ours";

  ~OurStore() {
    if (db_) (void)db_->Close();
  }

  common::Status Open(const std::string& dir) {
    auto db = docstore::db::OpenDB(dir);
    if (!db) return common::Fail(db.error());
    db_ = std::move(*db);
    if (auto status = db_->Create(kCollection); !status) return status;
    col_ = db_->Use(kCollection);
    if (!col_) return common::Fail("collection missing after Create");
    if (auto status = col_->Index({"serial_number"}); !status) return status;
    return col_->Index({"mod_timestamp"});
  }

  // Writes need no transactions.
  common::Status Begin() { return common::Ok(); }
  common::Status Commit() { return common::Ok(); }

  common::Result<std::int64_t> Insert(const Document& doc) { return col_->Insert(doc); }

  // The query hands back the documents it matched (EvalQueryDocs), so each
  // is read once; parsing them is the caller's, as with SQLite's text.
  common::Result<Document> LookupSerial(const std::string& serial) {
    Object query;
    query["eq"] = serial;
    query["in"] = Array{"serial_number"};
    query["limit"] = 1;
    std::vector<docstore::db::FoundDoc> docs;
    if (auto status = docstore::db::EvalQueryDocs(Value(std::move(query)), *col_, docs); !status) {
      return common::Fail(status.error());
    }
    if (docs.empty()) return common::Fail("no such serial number " + serial);
    return ParseText(docs.front().text);
  }

  // The number of documents read and parsed.
  common::Result<std::size_t> RangeTimestamp(std::int64_t from, std::int64_t to) {
    Object query;
    query["int-from"] = from;
    query["int-to"] = to;
    query["in"] = Array{"mod_timestamp"};
    std::vector<docstore::db::FoundDoc> docs;
    if (auto status = docstore::db::EvalQueryDocs(Value(std::move(query)), *col_, docs); !status) {
      return common::Fail(status.error());
    }
    std::size_t read = 0;
    for (const docstore::db::FoundDoc& found : docs) {
      auto doc = ParseText(found.text);
      if (!doc) return common::Fail(doc.error());
      ++read;
    }
    return read;
  }

  common::Result<std::size_t> Scan() {
    std::size_t read = 0;
    bool failed = false;
    col_->ForEachDocText([&](std::int64_t, std::string_view bytes) {
      auto parsed = common::json::Parse(bytes);
      if (!parsed || !parsed->is_object()) {
        failed = true;
        return false;
      }
      ++read;
      return true;
    });
    if (failed) return common::Fail("a stored document did not parse");
    return read;
  }

  common::Status Update(std::int64_t id, const Document& doc) { return col_->Update(id, doc); }
  common::Status Delete(std::int64_t id) { return col_->Delete(id); }

 private:
  static common::Result<Document> ParseText(std::string_view text) {
    auto parsed = common::json::Parse(text);
    if (!parsed) return common::Fail(parsed.error());
    if (!parsed->is_object()) return common::Fail("a stored document is not an object");
    return std::move(parsed->get_object());
  }

  std::unique_ptr<docstore::db::DB> db_;
  std::shared_ptr<docstore::db::Col> col_;
};

// ---------------------------------------------------------------------------
// SQLite

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  common::Status Prepare(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      return common::Fail(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    return common::Ok();
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteStore {
 public:
  static constexpr const char* kName = "SQLite";

  SqliteStore() = default;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  // Closes once the statements (members, finalised after this body) are gone.
  ~SqliteStore() { sqlite3_close_v2(db_); }

  common::Status Open(const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return common::Fail(dir + ": " + error.message());
    const std::string file = dir + "/devices.sqlite";
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, kFlags, nullptr) != SQLITE_OK) {
      return common::Fail("open " + file + ": " + sqlite3_errmsg(db_));
    }
    static constexpr const char* kSetup[] = {
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=OFF",
        "PRAGMA locking_mode=EXCLUSIVE",
        "PRAGMA cache_size=-262144",    // 256 MiB: the whole database stays cached
        "PRAGMA mmap_size=1073741824",  // reads straight from the mapping, as ours
        "PRAGMA temp_store=MEMORY",
        "CREATE TABLE devices(id INTEGER PRIMARY KEY, doc TEXT NOT NULL)",
        "CREATE INDEX devices_serial ON devices(json_extract(doc, '$.serial_number'))",
        // The timestamp is a decimal string; the index holds it as an integer
        // so that a numeric range uses it, as our integer range does.
        "CREATE INDEX devices_mod_timestamp ON "
        "devices(CAST(json_extract(doc, '$.mod_timestamp') AS INTEGER))",
    };
    for (const char* sql : kSetup) {
      if (auto status = Exec(sql); !status) return status;
    }
    const std::pair<Statement*, const char*> statements[] = {
        {&insert_, "INSERT INTO devices(doc) VALUES(?1)"},
        {&lookup_,
         "SELECT id, doc FROM devices WHERE json_extract(doc, '$.serial_number') = ?1 LIMIT 1"},
        {&range_,
         "SELECT id, doc FROM devices WHERE CAST(json_extract(doc, '$.mod_timestamp') AS INTEGER) "
         "BETWEEN ?1 AND ?2"},
        {&scan_, "SELECT id, doc FROM devices"},
        {&update_, "UPDATE devices SET doc = ?2 WHERE id = ?1"},
        {&delete_, "DELETE FROM devices WHERE id = ?1"},
        {&begin_, "BEGIN"},
        {&commit_, "COMMIT"},
    };
    for (const auto& [statement, sql] : statements) {
      if (auto status = statement->Prepare(db_, sql); !status) return status;
    }
    return common::Ok();
  }

  common::Status Begin() { return StepDone(begin_); }
  common::Status Commit() { return StepDone(commit_); }

  common::Result<std::int64_t> Insert(const Document& doc) {
    Encode(doc);
    sqlite3_bind_text(insert_.get(), 1, text_.data(), static_cast<int>(text_.size()),
                      SQLITE_STATIC);
    if (auto status = StepDone(insert_); !status) return common::Fail(status.error());
    return sqlite3_last_insert_rowid(db_);
  }

  common::Result<Document> LookupSerial(const std::string& serial) {
    sqlite3_stmt* stmt = lookup_.get();
    sqlite3_bind_text(stmt, 1, serial.data(), static_cast<int>(serial.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(stmt);
    common::Result<Document> doc = common::Fail("no such serial number " + serial);
    if (rc == SQLITE_ROW) {
      doc = ParseColumn(stmt, 1);
    } else if (rc != SQLITE_DONE) {
      doc = common::Fail(std::string("lookup: ") + sqlite3_errmsg(db_));
    }
    sqlite3_reset(stmt);
    return doc;
  }

  common::Result<std::size_t> RangeTimestamp(std::int64_t from, std::int64_t to) {
    sqlite3_stmt* stmt = range_.get();
    sqlite3_bind_int64(stmt, 1, from);
    sqlite3_bind_int64(stmt, 2, to);
    return ReadRows(stmt);
  }

  common::Result<std::size_t> Scan() { return ReadRows(scan_.get()); }

  common::Status Update(std::int64_t id, const Document& doc) {
    Encode(doc);
    sqlite3_bind_int64(update_.get(), 1, id);
    sqlite3_bind_text(update_.get(), 2, text_.data(), static_cast<int>(text_.size()),
                      SQLITE_STATIC);
    return StepDone(update_);
  }

  common::Status Delete(std::int64_t id) {
    sqlite3_bind_int64(delete_.get(), 1, id);
    return StepDone(delete_);
  }

 private:
  common::Status Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = std::string(sql) + ": " + (message ? message : "?");
      sqlite3_free(message);
      return common::Fail(std::move(text));
    }
    return common::Ok();
  }

  common::Status StepDone(Statement& statement) {
    const int rc = sqlite3_step(statement.get());
    sqlite3_reset(statement.get());
    if (rc != SQLITE_DONE) return common::Fail(std::string("step: ") + sqlite3_errmsg(db_));
    return common::Ok();
  }

  // The caller hands over a document, as to our store; SQLite stores text.
  void Encode(const Document& doc) {
    text_.clear();
    common::json::Writer writer(text_, common::json::Layout::kCompact);
    writer.Generic(doc);
  }

  static common::Result<Document> ParseColumn(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    const int length = sqlite3_column_bytes(stmt, column);
    auto parsed = common::json::Parse(std::string_view(text, static_cast<std::size_t>(length)));
    if (!parsed) return common::Fail(parsed.error());
    if (!parsed->is_object()) return common::Fail("a stored document is not an object");
    return std::move(parsed->get_object());
  }

  common::Result<std::size_t> ReadRows(sqlite3_stmt* stmt) {
    std::size_t read = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto doc = ParseColumn(stmt, 1);
      if (!doc) {
        sqlite3_reset(stmt);
        return common::Fail(doc.error());
      }
      ++read;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return common::Fail(std::string("read: ") + sqlite3_errmsg(db_));
    return read;
  }

  sqlite3* db_ = nullptr;
  std::string text_;  // the encoded document bound to the last write
  Statement insert_, lookup_, range_, scan_, update_, delete_, begin_, commit_;
};

// ---------------------------------------------------------------------------
// A loaded store per engine, kept between benchmarks

template <class Engine>
struct Loaded {
  std::unique_ptr<Engine> engine;
  std::string dir;                // where its files are
  std::vector<std::int64_t> ids;  // ids[i]: document ID of device i
  bool full = false;              // every device is stored
  int generation = 0;             // updates applied since the insert
};

template <class Engine>
Loaded<Engine>& LoadedStore() {
  static Loaded<Engine> loaded;
  return loaded;
}

// Drops every loaded store; called before the temporary root goes.
void CloseAll() {
  LoadedStore<OurStore>() = {};
  LoadedStore<SqliteStore>() = {};
}

// Runs op(i) for i = 0 .. count-1, in transactions of kBatch for engines
// that have them.
template <class Engine, class Op>
common::Status Batched(Engine& engine, std::size_t count, Op&& op) {
  for (std::size_t start = 0; start < count; start += kBatch) {
    if (auto status = engine.Begin(); !status) return status;
    const std::size_t end = std::min(count, start + kBatch);
    for (std::size_t i = start; i < end; ++i) {
      if (auto status = op(i); !status) return status;
    }
    if (auto status = engine.Commit(); !status) return status;
  }
  return common::Ok();
}

// A new, empty store with both indexes.
template <class Engine>
common::Status Reset(Loaded<Engine>& loaded) {
  loaded.engine.reset();
  if (!loaded.dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(loaded.dir, ignored);
  }
  loaded.full = false;
  loaded.generation = 0;
  loaded.dir = Root().Fresh(Engine::kName);
  auto engine = std::make_unique<Engine>();
  if (auto status = engine->Open(loaded.dir); !status) return status;
  loaded.engine = std::move(engine);
  loaded.ids.assign(kDocCount, 0);
  return common::Ok();
}

template <class Engine>
common::Status InsertAll(Loaded<Engine>& loaded, const std::vector<Document>& docs) {
  auto status = Batched(*loaded.engine, kDocCount, [&](std::size_t i) -> common::Status {
    auto id = loaded.engine->Insert(docs[i]);
    if (!id) return common::Fail(id.error());
    loaded.ids[i] = *id;
    return common::Ok();
  });
  if (status) loaded.full = true;
  return status;
}

// The loaded store of Engine, filled first when an earlier benchmark emptied
// it (or none ran).
template <class Engine>
common::Result<Loaded<Engine>*> Filled() {
  Loaded<Engine>& loaded = LoadedStore<Engine>();
  if (!loaded.full) {
    if (auto status = Reset(loaded); !status) return common::Fail(status.error());
    if (auto status = InsertAll(loaded, Data().MakeAll(0)); !status) {
      return common::Fail(status.error());
    }
  }
  return &loaded;
}

using Clock = std::chrono::steady_clock;

// Starts a timed loop. Freeing a data set of 100,000 documents leaves
// millions of small chunks for glibc to coalesce at the next large
// allocation, which would land in whichever timed loop comes next: coalesce
// them here, untimed.
Clock::time_point Start() {
  ::malloc_trim(0);
  return Clock::now();
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reports one timed loop of `ops` operations to the framework and the table.
template <class Engine>
void Report(benchmark::State& state, const char* operation, std::size_t ops, double seconds,
            double& totalOps, double& totalSeconds) {
  state.SetIterationTime(seconds);
  totalOps += static_cast<double>(ops);
  totalSeconds += seconds;
  Rates& rates = Results()[operation];
  const double rate = totalOps / totalSeconds;
  if constexpr (std::is_same_v<Engine, OurStore>) {
    rates.ours = rate;
  } else {
    rates.sqlite = rate;
  }
}

void Fail(benchmark::State& state, const common::Error& error) {
  state.SkipWithError(error.message.c_str());
}

// ---------------------------------------------------------------------------
// The benchmarks

template <class Engine>
void BM_Insert(benchmark::State& state) {
  const std::vector<Document> docs = Data().MakeAll(0);
  double ops = 0, seconds = 0;
  for (auto _ : state) {
    Loaded<Engine>& loaded = LoadedStore<Engine>();
    if (auto status = Reset(loaded); !status) return Fail(state, status.error());
    const auto start = Start();
    if (auto status = InsertAll(loaded, docs); !status) return Fail(state, status.error());
    Report<Engine>(state, "insert", kDocCount, Seconds(start), ops, seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

template <class Engine>
void BM_Lookup(benchmark::State& state) {
  auto loaded = Filled<Engine>();
  if (!loaded) return Fail(state, loaded.error());
  const DataSet& data = Data();
  double ops = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = Start();
    for (const std::size_t i : data.lookupOrder) {
      auto doc = (*loaded)->engine->LookupSerial(data.devices[i].serial);
      if (!doc) return Fail(state, doc.error());
      if (!HasSerial(*doc, data.devices[i].serial)) {
        return Fail(state, common::Error{"lookup answered another device"});
      }
    }
    Report<Engine>(state, "lookup", kLookups, Seconds(start), ops, seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

template <class Engine>
void BM_Range(benchmark::State& state) {
  auto loaded = Filled<Engine>();
  if (!loaded) return Fail(state, loaded.error());
  const std::int64_t base =
      kBaseTime + (*loaded)->generation * static_cast<std::int64_t>(kDocCount);
  double ops = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = Start();
    for (const std::int64_t offset : Data().rangeStarts) {
      auto read =
          (*loaded)->engine->RangeTimestamp(base + offset, base + offset + kRangeSeconds - 1);
      if (!read) return Fail(state, read.error());
      if (*read != static_cast<std::size_t>(kRangeSeconds)) {
        return Fail(state, common::Error{"range query answered " + std::to_string(*read) +
                                         " documents instead of 1000"});
      }
    }
    Report<Engine>(state, "range", kRangeQueries, Seconds(start), ops, seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

template <class Engine>
void BM_Scan(benchmark::State& state) {
  auto loaded = Filled<Engine>();
  if (!loaded) return Fail(state, loaded.error());
  double ops = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = Start();
    auto read = (*loaded)->engine->Scan();
    if (!read) return Fail(state, read.error());
    if (*read != kDocCount) {
      return Fail(state, common::Error{"scan read " + std::to_string(*read) + " documents"});
    }
    Report<Engine>(state, "scan", kDocCount, Seconds(start), ops, seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

template <class Engine>
void BM_Update(benchmark::State& state) {
  auto loaded = Filled<Engine>();
  if (!loaded) return Fail(state, loaded.error());
  Loaded<Engine>& store = **loaded;
  const std::vector<std::size_t>& order = Data().writeOrder;
  double ops = 0, seconds = 0;
  for (auto _ : state) {
    // A new timestamp (same number of digits) moves both the document text
    // and its timestamp index entry; the text still fits its room.
    const std::vector<Document> docs = Data().MakeAll(store.generation + 1);
    const auto start = Start();
    auto status = Batched(*store.engine, kDocCount, [&](std::size_t k) {
      return store.engine->Update(store.ids[order[k]], docs[order[k]]);
    });
    if (!status) return Fail(state, status.error());
    ++store.generation;
    Report<Engine>(state, "update", kDocCount, Seconds(start), ops, seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

template <class Engine>
void BM_Delete(benchmark::State& state) {
  double ops = 0, seconds = 0;
  for (auto _ : state) {
    auto loaded = Filled<Engine>();
    if (!loaded) return Fail(state, loaded.error());
    Loaded<Engine>& store = **loaded;
    const std::vector<std::size_t>& order = Data().writeOrder;
    const auto start = Start();
    auto status = Batched(*store.engine, kDocCount,
                          [&](std::size_t k) { return store.engine->Delete(store.ids[order[k]]); });
    store.full = false;
    if (!status) return Fail(state, status.error());
    Report<Engine>(state, "delete", kDocCount, Seconds(start), ops, seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

// Our store only: the server's event log. Every API request stores one
// entry, an encoded JSON text of about 1 KB with the exchange nested inside,
// through Col::InsertEncoded into a collection indexed on "date" alone
// (entries of one second share a date, as 50 in a row do here).
std::vector<std::string> EventLogTexts() {
  std::vector<std::string> texts;
  texts.reserve(kDocCount);
  const DataSet& data = Data();
  for (std::size_t i = 0; i < kDocCount; ++i) {
    const DataSet::Device& device = data.devices[i];
    std::string text =
        "{\"seq\":" + std::to_string(i + 1) + ",\"type\":\"API Request\",\"date\":\"" +
        TimeString(kBaseTime + static_cast<std::int64_t>(i / 50)) +
        "\",\"info\":{\"request\":{\"method\":\"POST\",\"path\":\"/devices\","
        "\"headers\":{\"Content-Type\":\"application/json\",\"X-Server-Protocol-"
        "Version\":\"3\",\"X-ADM-Auth-Session\":\"" +
        device.profileUuid + device.profileUuid + "\"},\"body\":\"{\\\"devices\\\":[\\\"" +
        device.serial +
        "\\\"]}\"},\"response\":{\"status\":200,\"headers\":{\"Content-"
        "Type\":\"application/json;charset=UTF8\"},\"body\":{\"devices\":{\"" +
        device.serial + "\":{\"serial_number\":\"" + device.serial + "\",\"model\":\"" +
        device.model + "\",\"color\":\"" + device.color + "\",\"asset_tag\":\"" + device.assetTag +
        "\",\"profile_status\":\"assigned\",\"op_type\":\"added\",\"op_date\":\"" +
        TimeString(kBaseTime + device.timeOffset) + "\"}}}}}}";
    texts.push_back(std::move(text));
  }
  return texts;
}

void BM_InsertEncoded(benchmark::State& state) {
  const std::vector<std::string> texts = EventLogTexts();
  double ops = 0, seconds = 0;
  for (auto _ : state) {
    const std::string dir = Root().Fresh("event_log");
    auto db = docstore::db::OpenDB(dir);
    if (!db) return Fail(state, db.error());
    if (auto status = (*db)->Create("event_log"); !status) return Fail(state, status.error());
    auto col = (*db)->Use("event_log");
    if (auto status = col->Index({"date"}); !status) return Fail(state, status.error());
    const auto start = Start();
    for (const std::string& text : texts) {
      if (auto id = col->InsertEncoded(text); !id) return Fail(state, id.error());
    }
    Report<OurStore>(state, "insert_encoded", kDocCount, Seconds(start), ops, seconds);
    col.reset();
    (void)(*db)->Close();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

// Each operation on our store, then on SQLite, in the order of the table:
// the stores built by the insert benchmarks serve the ones after it. The
// short read-only loops run a few times so that one disturbance weighs less.
#define COMPARE(bm, iterations)        \
  BENCHMARK_TEMPLATE(bm, OurStore)     \
      ->Iterations(iterations)         \
      ->UseManualTime()                \
      ->Unit(benchmark::kMillisecond); \
  BENCHMARK_TEMPLATE(bm, SqliteStore)  \
      ->Iterations(iterations)         \
      ->UseManualTime()                \
      ->Unit(benchmark::kMillisecond)

COMPARE(BM_Insert, 1);
COMPARE(BM_Lookup, 3);
COMPARE(BM_Range, 3);
COMPARE(BM_Scan, 3);
COMPARE(BM_Update, 1);
COMPARE(BM_Delete, 1);

#undef COMPARE

BENCHMARK(BM_InsertEncoded)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Row {
  const char* operation;
  const char* description;
  const char* unit;
};

constexpr Row kRows[] = {
    {"insert", "insert 100,000 documents", "docs/s"},
    {"lookup", "eq serial_number, limit 1, read doc", "lookups/s"},
    {"range", "mod_timestamp range of 1,000 s, read docs", "queries/s"},
    {"scan", "full scan, read and parse every doc", "docs/s"},
    {"update", "update in place (new timestamp)", "docs/s"},
    {"delete", "delete every document", "docs/s"},
    {"insert_encoded", "event log: InsertEncoded, index on date", "docs/s"},
};

// The mean length of the documents' compact text, over a sample.
std::size_t MeanDocLength() {
  std::size_t total = 0, count = 0;
  for (std::size_t i = 0; i < kDocCount; i += 100, ++count) {
    std::string text;
    common::json::Writer writer(text, common::json::Layout::kCompact);
    writer.Generic(Data().Make(i, 0));
    total += text.size();
  }
  return total / count;
}

void PrintTable() {
  std::printf("\n%-14s %-44s %-10s %12s %12s %12s\n", "op", "what", "unit", "ours", "SQLite",
              "ours/SQLite");
  for (const Row& row : kRows) {
    const auto found = Results().find(row.operation);
    if (found == Results().end()) continue;
    const Rates& rates = found->second;
    char ratio[32] = "-";
    if (rates.ours > 0 && rates.sqlite > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", rates.ours / rates.sqlite);
    }
    std::printf("%-14s %-44s %-10s %12.0f %12.0f %12s\n", row.operation, row.description, row.unit,
                rates.ours, rates.sqlite, ratio);
  }
  std::printf("(SQLite %s; documents of %zu bytes on average; ratio above 1: ours is faster)\n",
              sqlite3_libversion(), MeanDocLength());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  CloseAll();
  Root().Remove();
  return 0;
}
