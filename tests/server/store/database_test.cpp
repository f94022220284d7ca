/*
 * Exercises the device store: opening and wiping, device inserts, updates and deletes with their
 * change records, paging through the change history, profiles, failure reporting, damaged session
 * records and the event log. Most tests share one store that StoreTest opens once per suite and
 * wipes before each test, while some open a private store in their own TempDir and the JSON tests
 * use none. Small helpers read collections straight through db(), so tests can check stored
 * documents and change records beside the answers of the Database methods. Change records come
 * either from the device writes or from addChange, which lets a test pick each record's second.
 * GetDeviceChangesAfter is driven by a (timestamp, offset) cursor whose returned next position
 * feeds the following call, and harmDocument deletes a document or rewrites bytes in a
 * collection's dat_ files.
 */
#include "server/store/database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "docstore/data/collection.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "tests/temp_dir.h"

namespace quorvel {
namespace {

using common::json::Array;
using common::json::Object;
using common::json::Value;

// Whole seconds since the epoch from system_clock, which is the unit the store stamps
// Mod_timestamp in; tests take it before and after a call to bound the stamp the call wrote.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A directory holding one test's store.
class TempDir : public testsupport::TempDir {
 public:
  // Path of the store inside this test's directory; reopening the same path reaches the same
  // store.
  std::string Store() const { return File("store"); }
};

// Turns debug mode off for tests that feed failures: dpanic would otherwise
// end the test process.
class DebugOff {
 public:
  // Saves the current gDebug and clears it; the destructor puts the saved value back when the
  // scope ends, including when an ASSERT returns early from the test.
  DebugOff() : saved_(gDebug) { gDebug = false; }
  ~DebugOff() { gDebug = saved_; }

 private:
  // gDebug as it was when this guard was made.
  bool saved_;
};

// Lists a collection's document IDs in the order ForEachDoc visits them; the callback answers true
// for every document.
std::vector<int64_t> idsIn(Database& store, const std::string& name) {
  std::vector<int64_t> ids;
  store.db().Use(name)->ForEachDoc([&](int64_t id, const std::string&) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

std::size_t countIn(Database& store, const std::string& name) {
  return idsIn(store, name).size();
}

// Every document of a collection by ID.
std::map<int64_t, Object> documentsIn(Database& store, const std::string& name) {
  std::map<int64_t, Object> documents;
  auto col = store.db().Use(name);
  // Each ID was just listed, so value() expects every Read to succeed; a document removed between
  // listing and reading would end the test here.
  for (int64_t id : idsIn(store, name))
    documents[id] = col->Read(id).value();
  return documents;
}

// Turns every "changes" document into a Device and keeps those of one serial number, sorted with
// SortDevices so callers see them in the store's own change order.
std::vector<Device> changesOf(Database& store, const std::string& serial) {
  std::vector<Device> changes;
  for (const auto& [id, document] : documentsIn(store, "changes")) {
    Device change;
    EXPECT_TRUE(ConvertMapToType(document, change).has_value());
    // The record ID is taken from the document's key in the collection, so callers can tell a
    // change record's ID from the device record's ID.
    change.id = id;
    if (change.Serial_number == serial) changes.push_back(change);
  }
  SortDevices(changes);
  return changes;
}

// A device with only a serial number, a model and a description copied from the model; the other
// fields keep their defaults so the store's stamping can be checked.
Device newDevice(std::string serial, std::string model = "Vexa Slate Lite 5") {
  Device device;
  device.Serial_number = std::move(serial);
  device.Model = std::move(model);
  device.Description = device.Model;
  return device;
}

// Serial numbers sorted, so a comparison does not depend on the order the store answered in.
std::vector<std::string> serialsOf(const std::vector<Device>& devices) {
  std::vector<std::string> serials;
  for (const Device& device : devices)
    serials.push_back(device.Serial_number);
  std::sort(serials.begin(), serials.end());
  return serials;
}

// IDs in list order, unlike serialsOf, because the paging tests compare order as well as
// membership.
std::vector<int64_t> idsOf(const std::vector<Device>& devices) {
  std::vector<int64_t> ids;
  for (const Device& device : devices)
    ids.push_back(device.id);
  return ids;
}

// One store for the whole suite (opening one creates some sixty files);
// every test starts from a wiped store.
class StoreTest : public ::testing::Test {
 protected:
  // Opens the shared store once; release() hands the raw pointer to store_, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto opened = Database::OpenDatabase(dir_->Store());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = opened->release();
  }
  // The store is deleted before its directory, the reverse of the order they were made in.
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  // Wipe(false) also empties "auth", so no test sees another's session records; per the Wipe test,
  // "initial_timestamp" gets a fresh record.
  void SetUp() override { store_->Wipe(false); }

  Database& store() { return *store_; }

  // Stores a change record stamped with `second` directly, as the device
  // writes would have, and answers its document ID.
  int64_t addChange(int64_t second, const std::string& serial) {
    // Writes straight into "changes" and bypasses InsertDevices, so no device record exists and
    // the test picks the second; records added in one test therefore share or differ in seconds
    // exactly as chosen.
    Device change = newDevice(serial);
    change.Op_type = "added";
    change.Mod_timestamp = second;
    return store().db().Use("changes")->Insert(ConvertTypeToMap(change).value()).value();
  }

  // Shared by every StoreTest test; set only between SetUpTestSuite and TearDownTestSuite.
  static TempDir* dir_;
  static Database* store_;
};

TempDir* StoreTest::dir_ = nullptr;
Database* StoreTest::store_ = nullptr;

// --- Schema and lifecycle ---------------------------------------------------

TEST(StoreLifecycle, FreshStoreThenReopen) {
  // Uses its own directory, since it must watch a store being created from nothing and then
  // reopened.
  TempDir dir;
  const int64_t before = nowSeconds();
  auto opened = Database::OpenDatabase(dir.Store());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  std::unique_ptr<Database> store = std::move(*opened);
  const int64_t after = nowSeconds();

  std::vector<std::string> names = store->db().AllCols();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accounts", "auth", "changes", "consumers", "devices",
                                             "event_log", "initial_timestamp", "last_timestamp",
                                             "nonces", "profiles"}));
  // Each collection must carry exactly the indexes its schema lists; both lists are sorted because
  // AllIndexes need not answer in schema order.
  for (const CollectionSchema& schema : DB_COLLECTIONS()) {
    std::vector<docstore::db::Path> expected;
    for (std::string_view field : schema.indexed_fields)
      expected.push_back({std::string(field)});
    std::vector<docstore::db::Path> indexes =
        store->db().Use(std::string(schema.name))->AllIndexes();
    std::sort(indexes.begin(), indexes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(indexes, expected) << schema.name;
    // Only "initial_timestamp" is filled on creation, with one record stamped between before and
    // after.
    const std::size_t records = schema.name == "initial_timestamp" ? 1 : 0;
    EXPECT_EQ(countIn(*store, std::string(schema.name)), records) << schema.name;
  }
  const int64_t initial = store->GetInitialTimestamp().value();
  EXPECT_GE(initial, before);
  EXPECT_LE(initial, after);
  // Kept to prove reopening does not rewrite the initial timestamp record.
  const std::vector<int64_t> initial_ids = idsIn(*store, "initial_timestamp");

  // Reopening creates only what is missing and keeps the rest.
  std::vector<Device> devices = {newDevice("KEEP")};
  ASSERT_TRUE(store->InsertDevices(devices).has_value());
  // Dropping "profiles" imitates a store made before that collection existed; reopening must
  // recreate it with its index.
  ASSERT_TRUE(store->db().Drop("profiles").has_value());
  store.reset();
  opened = Database::OpenDatabase(dir.Store());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  store = std::move(*opened);
  ASSERT_NE(store->db().Use("profiles"), nullptr);
  EXPECT_EQ(store->db().Use("profiles")->AllIndexes(),
            (std::vector<docstore::db::Path>{{"profile_uuid"}}));
  EXPECT_TRUE(store->GetDevice("KEEP").value().has_value());
  // Same record IDs, so the existing initial timestamp was kept rather than replaced.
  EXPECT_EQ(idsIn(*store, "initial_timestamp"), initial_ids);
}

// One marker document in every collection, so each wipe shows which collections it empties.
TEST_F(StoreTest, WipeEmptiesEverythingButSessionsWhenAsked) {
  for (const CollectionSchema& schema : DB_COLLECTIONS()) {
    ASSERT_TRUE(store().db().Use(std::string(schema.name))->Insert(Object{{"marker", true}}));
  }
  const std::vector<int64_t> old_initial = idsIn(store(), "initial_timestamp");

  // With true, "auth" keeps its document and every other collection is emptied;
  // "initial_timestamp" then holds one new record.
  store().Wipe(true);
  for (const CollectionSchema& schema : DB_COLLECTIONS()) {
    const std::string name(schema.name);
    const std::size_t expected = name == "auth" || name == "initial_timestamp" ? 1 : 0;
    EXPECT_EQ(countIn(store(), name), expected) << name;
  }
  const std::vector<int64_t> new_initial = idsIn(store(), "initial_timestamp");
  ASSERT_EQ(new_initial.size(), 1u);
  // The new initial timestamp record has an ID none of the old records had, so it was written
  // afresh, not kept.
  EXPECT_EQ(std::count(old_initial.begin(), old_initial.end(), new_initial[0]), 0);
  EXPECT_GT(store().GetInitialTimestamp().value(), 0);

  // With false, "auth" is emptied too.
  store().Wipe(false);
  for (const CollectionSchema& schema : DB_COLLECTIONS()) {
    const std::string name(schema.name);
    EXPECT_EQ(countIn(store(), name), name == "initial_timestamp" ? 1u : 0u) << name;
  }
}

// An unknown collection counts as 0 deletions rather than a failure; a second call on an emptied
// collection also answers 0.
TEST_F(StoreTest, DeleteAllInColCountsDeletions) {
  EXPECT_EQ(store().DeleteAllInCol("no_such_collection"), 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(store().db().Use("accounts")->Insert(Object{{"i", i}}));
  EXPECT_EQ(store().DeleteAllInCol("accounts"), 3);
  EXPECT_EQ(countIn(store(), "accounts"), 0u);
  EXPECT_EQ(store().DeleteAllInCol("accounts"), 0);
}

TEST_F(StoreTest, OneServerTokenRecord) {
  ServerToken first{"key-1", "secret-1", "token-1", "access-1", "2030-01-01T00:00:00Z"};
  ServerToken second{"key-2", "secret-2", "token-2", "access-2", "2031-01-01T00:00:00Z"};
  ASSERT_TRUE(store().SetServerToken(first).has_value());
  // The second token replaces the first: "consumers" still holds one document, and it carries the
  // second key.
  ASSERT_TRUE(store().SetServerToken(second).has_value());
  const auto documents = documentsIn(store(), "consumers");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents.begin()->second.at("consumer_key").as_string(), "key-2");
}

// --- Devices ------------------------------------------------------------------

TEST_F(StoreTest, InsertStampsStoresAndRecordsTheChange) {
  // Two devices: one with no Profile_status, one with "assigned", to show which statuses the
  // insert fills in.
  Device plain = newDevice("A");
  Device assigned = newDevice("B");
  assigned.Profile_status = "assigned";
  std::vector<Device> devices = {plain, assigned};
  const int64_t before = nowSeconds();
  ASSERT_TRUE(store().InsertDevices(devices).has_value());
  const int64_t after = nowSeconds();

  // An unset status becomes "empty"; a status the caller set is kept.
  EXPECT_EQ(devices[0].Profile_status, "empty");
  EXPECT_EQ(devices[1].Profile_status, "assigned");
  for (const Device& device : devices) {
    EXPECT_EQ(device.Op_type, "added");
    EXPECT_GE(device.Mod_timestamp, before);
    EXPECT_LE(device.Mod_timestamp, after);
    auto op_date = ParseTimeString(device.Op_date);
    ASSERT_TRUE(op_date.has_value()) << device.Op_date;
    // Op_date is the text form of the same second as Mod_timestamp.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*op_date), device.Mod_timestamp);
    EXPECT_NE(device.id, 0);

    // The stored record, the caller's record and the change record agree.
    auto stored = store().GetDevice(device.Serial_number).value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->id, device.id);
    // Comparing encoded JSON checks every field at once: the caller's list was updated in place
    // with exactly what was stored.
    EXPECT_EQ(common::json::Encode(*stored).value(), common::json::Encode(device).value());
    const auto changes = changesOf(store(), device.Serial_number);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(common::json::Encode(changes[0]).value(), common::json::Encode(device).value());
    // The change record has the same content but its own record ID in "changes".
    EXPECT_NE(changes[0].id, device.id);
  }
}

TEST_F(StoreTest, InsertSkipsSerialNumbersAlreadyStored) {
  std::vector<Device> first = {newDevice("DUP", "first")};
  ASSERT_TRUE(store().InsertDevices(first).has_value());

  // "DUP" clashes with a stored device, and the second "NEW" clashes with the first one in this
  // same call; both are skipped.
  std::vector<Device> again = {newDevice("DUP", "second"), newDevice("NEW"),
                               newDevice("NEW", "twice in one call")};
  ASSERT_TRUE(store().InsertDevices(again).has_value());
  EXPECT_EQ(again[0].id, 0);  // skipped: nothing set, nothing written
  EXPECT_TRUE(again[0].Op_type.empty());
  EXPECT_NE(again[1].id, 0);
  // A serial number already written earlier in the same call counts as stored, so only the first
  // "NEW" gets an ID.
  EXPECT_EQ(again[2].id, 0);

  EXPECT_EQ(store().GetDevice("DUP").value()->Model, "first");
  EXPECT_EQ(countIn(store(), "devices"), 2u);
  EXPECT_EQ(changesOf(store(), "DUP").size(), 1u);
  EXPECT_EQ(changesOf(store(), "NEW").size(), 1u);
}

// Walks one device through insert, three updates, delete and reinsert, counting the change records
// left behind.
TEST_F(StoreTest, EveryUpdateAndDeletionLeavesAChangeRecord) {
  std::vector<Device> devices = {newDevice("X")};
  ASSERT_TRUE(store().InsertDevices(devices).has_value());
  const int64_t id = devices[0].id;

  std::vector<Device> read = {*store().GetDevice("X").value()};
  ASSERT_TRUE(store().UpdateDevices(read).has_value());
  // UpdateDevices records a change even when nothing differs, so two plain updates give two
  // "modified" records.
  ASSERT_TRUE(store().UpdateDevices(read).has_value());  // unchanged, still recorded
  EXPECT_EQ(read[0].Op_type, "modified");
  read[0].Profile_uuid = "P1";
  read[0].Profile_status = "assigned";
  ASSERT_TRUE(store().UpdateDevices(read).has_value());
  auto updated = store().GetDevice("X").value();
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->id, id);
  EXPECT_EQ(updated->Profile_uuid, "P1");
  EXPECT_EQ(updated->Op_type, "modified");

  std::vector<Device> doomed = {*updated};
  ASSERT_TRUE(store().DeleteDevices(doomed).has_value());
  EXPECT_FALSE(store().GetDevice("X").value().has_value());
  // DeviceExists goes by serial number, so a fresh Device with only the serial is enough to ask.
  EXPECT_FALSE(store().DeviceExists(newDevice("X")).value());

  std::vector<std::string> history;
  for (const Device& change : changesOf(store(), "X"))
    history.push_back(change.Op_type);
  std::vector<std::string> kinds = history;
  std::sort(kinds.begin(), kinds.end());
  // Sorted before comparing, as the check is on which kinds were recorded: one add, three updates,
  // one delete.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"added", "deleted", "modified", "modified", "modified"}));
  // The "deleted" record still holds the device's last fields.
  for (const Device& change : changesOf(store(), "X")) {
    if (change.Op_type != "deleted") continue;
    EXPECT_EQ(change.Profile_uuid, "P1");
    EXPECT_EQ(change.Model, "Vexa Slate Lite 5");
  }

  // A deleted serial number can come back under a new record ID.
  std::vector<Device> again = {newDevice("X")};
  ASSERT_TRUE(store().InsertDevices(again).has_value());
  EXPECT_NE(again[0].id, 0);
  EXPECT_NE(again[0].id, id);
  // Six records: the five above plus the "added" of the reinsert; the history of the old record
  // stays.
  EXPECT_EQ(changesOf(store(), "X").size(), 6u);
}

// A device read by one request can be deleted by another request or a
// scheduled deletion before the first one writes it: the write leaves that
// device out (no record written, no change recorded) and goes on with the
// others, and the caller's list ends up holding exactly the devices written.
TEST_F(StoreTest, WritesLeaveOutDevicesDeletedSinceTheyWereRead) {
  // "TWO" is deleted after the list was read, so the update below works on a stale list.
  std::vector<Device> devices = {newDevice("ONE"), newDevice("TWO"), newDevice("THREE")};
  ASSERT_TRUE(store().InsertDevices(devices).has_value());
  std::vector<Device> deleted_meanwhile = {devices[1]};
  ASSERT_TRUE(store().DeleteDevices(deleted_meanwhile).has_value());

  std::vector<Device> update = devices;
  ASSERT_TRUE(store().UpdateDevices(update).has_value());
  // The caller's list shrinks to the devices written, in their original order: "ONE" then "THREE".
  ASSERT_EQ(update.size(), 2u);
  EXPECT_EQ(update[0].Serial_number, "ONE");
  EXPECT_EQ(update[1].Serial_number, "THREE");
  EXPECT_EQ(changesOf(store(), "ONE").size(), 2u);
  // Only the insert and the delete; the stale update wrote no change for "TWO".
  EXPECT_EQ(changesOf(store(), "TWO").size(), 2u);  // added, deleted
  EXPECT_EQ(changesOf(store(), "THREE").size(), 2u);
  EXPECT_FALSE(store().GetDevice("TWO").value().has_value());

  // Deleting a device twice: the second time it is left out, with no second
  // "deleted" record.
  std::vector<Device> doomed = {devices[0]};
  ASSERT_TRUE(store().DeleteDevices(doomed).has_value());
  EXPECT_EQ(doomed.size(), 1u);
  // "ONE" is already gone, so this call deletes only "THREE" and drops "ONE" from the list.
  doomed = {devices[0], devices[2]};
  ASSERT_TRUE(store().DeleteDevices(doomed).has_value());
  ASSERT_EQ(doomed.size(), 1u);
  EXPECT_EQ(doomed[0].Serial_number, "THREE");
  EXPECT_EQ(changesOf(store(), "ONE").size(), 3u);
  EXPECT_EQ(changesOf(store(), "THREE").size(), 3u);
}

// Follows CountDevices through inserts that overlap, a large delete and a wipe, and checks it
// against the collection sizes.
TEST_F(StoreTest, DeviceCountFollowsEveryWriteAndWipe) {
  EXPECT_EQ(store().CountDevices().value(), 0);
  // More devices than one hold of the listing lock writes, with one stored
  // already (skipped) in the second run.
  std::vector<Device> devices;
  for (int i = 0; i < 2500; ++i)
    devices.push_back(newDevice("COUNT" + std::to_string(i)));
  std::vector<Device> first(devices.begin(), devices.begin() + 1200);
  ASSERT_TRUE(store().InsertDevices(first).has_value());
  EXPECT_EQ(store().CountDevices().value(), 1200);
  // Starts at index 1199, so it holds 1301 devices of which the first was stored by the first run:
  // 1200 + 1300 = 2500.
  std::vector<Device> rest(devices.begin() + 1199, devices.end());
  ASSERT_TRUE(store().InsertDevices(rest).has_value());
  EXPECT_EQ(store().CountDevices().value(), 2500);
  EXPECT_EQ(store().CountDocuments("devices").value(), 2500);
  EXPECT_EQ(store().CountDocuments("changes").value(), 2500);

  // Entries 1 to 1000 of rest, all stored devices: 2500 − 1000 = 1500 left.
  std::vector<Device> doomed(rest.begin() + 1, rest.begin() + 1001);
  ASSERT_TRUE(store().DeleteDevices(doomed).has_value());
  EXPECT_EQ(store().CountDevices().value(), 1500);
  store().Wipe(false);
  EXPECT_EQ(store().CountDevices().value(), 0);
  std::vector<Device> again(devices.begin(), devices.begin() + 3);
  ASSERT_TRUE(store().InsertDevices(again).has_value());
  EXPECT_EQ(store().CountDevices().value(), 3);
}

// Runs InsertDevices on another thread and asks for a page and counts from this one while it runs.
TEST_F(StoreTest, ALongInsertionLetsPagesAndCountsThrough) {
  // A page and a count asked for while a long insertion is under way are
  // answered before it ends, and they see whole devices only: every listed
  // device has its change record.
  constexpr int kDevices = 40000;
  std::vector<Device> devices;
  for (int i = 0; i < kDevices; ++i)
    devices.push_back(newDevice("LONG" + std::to_string(i)));
  std::atomic<bool> done = false;
  std::thread inserting([&] {
    ASSERT_TRUE(store().InsertDevices(devices).has_value());
    done = true;
  });
  int64_t seen = 0;
  // Spins until the insertion has stored something or has ended, so the reads below land
  // mid-insertion.
  while (!done && seen == 0)
    seen = store().CountDevices().value();
  const Database::DevicesPage page = store().GetDevicesPage(0, 0, 1000);
  const int64_t counted = store().CountDevices().value();
  // Read before the changes page is taken, so it tells whether the device page and the count came
  // back before the insertion finished.
  const bool ended_before = done;
  // Taken after the device page; since changes are written as devices are, the first 1000 changes
  // cover every device the earlier page could list.
  const Database::ChangesPage changes = store().GetDeviceChangesAfter(0, 0, 1000);
  inserting.join();
  ASSERT_GT(seen, 0);
  // The device page returned while the insertion was still under way.
  EXPECT_FALSE(ended_before) << "the page waited for the whole insertion";
  EXPECT_LT(counted, kDevices);
  EXPECT_FALSE(page.devices.empty());
  // The page holds the first devices written, the changes page (taken later)
  // the first changes: each device listed has its change there.
  std::set<std::string> changed;
  for (const Device& change : changes.changes)
    changed.insert(change.Serial_number);
  for (const Device& device : page.devices)
    EXPECT_TRUE(changed.contains(device.Serial_number)) << device.Serial_number;
  EXPECT_EQ(store().CountDevices().value(), kDevices);
}

// Looks devices up by serial number in a list, one by one and by existence.
TEST_F(StoreTest, DeviceLookups) {
  std::vector<Device> devices = {newDevice("A"), newDevice("B"), newDevice("C")};
  ASSERT_TRUE(store().InsertDevices(devices).has_value());

  struct Case {
    std::vector<std::string> asked;
    std::vector<std::string> found;
  };
  // No serial numbers, a single one, missing ones mixed in, the same one twice and only missing
  // ones; found lists are sorted as serialsOf answers.
  const Case cases[] = {
      {{}, {}},          {{"A"}, {"A"}}, {{"A", "MISSING", "C"}, {"A", "C"}}, {{"B", "B"}, {"B"}},
      {{"MISSING"}, {}},
  };
  for (const Case& c : cases) {
    auto found = store().GetDevices(c.asked);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(serialsOf(*found), c.found) << ::testing::PrintToString(c.asked);
    for (const Device& device : *found)
      EXPECT_NE(device.id, 0);
  }

  EXPECT_EQ(serialsOf(store().GetAllDevices().value()), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(store().GetDevice("B").value()->id, devices[1].id);
  EXPECT_FALSE(store().GetDevice("Z").value().has_value());
  EXPECT_TRUE(store().DeviceExists(newDevice("C")).value());
  // Lookup is exact: "c" does not find "C".
  EXPECT_FALSE(store().DeviceExists(newDevice("c")).value());
}

// Mod_timestamp is stored as a decimal string, yet both an exact text query and an integer range
// query must find it.
TEST_F(StoreTest, ModTimestampIsStoredAsTextAndFoundByBothQueries) {
  std::vector<Device> devices = {newDevice("T")};
  ASSERT_TRUE(store().InsertDevices(devices).has_value());
  const int64_t second = devices[0].Mod_timestamp;
  const std::string text = std::to_string(second);

  for (const char* name : {"devices", "changes"}) {
    const auto documents = documentsIn(store(), name);
    ASSERT_EQ(documents.size(), 1u) << name;
    const auto& [id, document] = *documents.begin();
    // Both collections store the stamp as text, not as a number.
    ASSERT_TRUE(document.at("mod_timestamp").is_string()) << name;
    EXPECT_EQ(document.at("mod_timestamp").as_string(), text);

    auto col = store().db().Use(name);
    // Queries in the store's own form: "in" names the field path, "eq" matches the text and
    // "int-from" / "int-to" bound a numeric range.
    const Value by_text = Object{{"in", Array{"mod_timestamp"}}, {"eq", text}};
    const Value by_range = Object{{"in", Array{"mod_timestamp"}},
                                  {"int-from", static_cast<double>(second - 2)},
                                  {"int-to", static_cast<double>(second + 2)}};
    const Value outside = Object{{"in", Array{"mod_timestamp"}},
                                 {"int-from", static_cast<double>(second + 1)},
                                 {"int-to", static_cast<double>(second + 3)}};
    // Eval answers the set of matching document IDs; here only the one document.
    EXPECT_EQ(store().Eval(*col, by_text).value(), ResultSet{id}) << name;
    EXPECT_EQ(store().Eval(*col, by_range).value(), ResultSet{id}) << name;
    // A range starting one second after the stamp finds nothing.
    EXPECT_TRUE(store().Eval(*col, outside).value().empty()) << name;
  }
}

// Inserts A and B, then updates A, and reads the three change records back by second.
TEST_F(StoreTest, ChangesCarryTheirOwnRecordIds) {
  std::vector<Device> devices = {newDevice("A"), newDevice("B")};
  ASSERT_TRUE(store().InsertDevices(devices).has_value());
  std::vector<Device> read = store().GetDevices({"A"}).value();
  ASSERT_TRUE(store().UpdateDevices(read).has_value());

  std::set<int64_t> change_ids;
  for (int64_t id : idsIn(store(), "changes"))
    change_ids.insert(id);
  std::vector<Device> seen;
  // Both devices were inserted in one call and share one stamp; the update may fall in that second
  // or a later one.
  for (int64_t second : {devices[0].Mod_timestamp, read[0].Mod_timestamp}) {
    const std::vector<Device> at = store().GetDeviceChangesAt(second).value();
    for (const Device& change : at) {
      EXPECT_EQ(change.Mod_timestamp, second);
      seen.push_back(change);
    }
    // If the update fell in the insert's second, the first query already answered all three
    // changes; querying that second again would count them twice.
    if (devices[0].Mod_timestamp == read[0].Mod_timestamp) break;
  }
  // Added A, added B and modified A, whether they came from one second or two.
  ASSERT_EQ(seen.size(), 3u);
  for (const Device& change : seen) {
    EXPECT_TRUE(change_ids.contains(change.id)) << change.id;
    EXPECT_NE(change.id, devices[0].id);
    EXPECT_NE(change.id, devices[1].id);
  }
  // A second long before any write answers an empty list, not a failure.
  EXPECT_TRUE(store().GetDeviceChangesAt(devices[0].Mod_timestamp - 1000).value().empty());
}

// --- Paging through the change history --------------------------------------

struct Position {
  // A change record's second; changes are paged by it first.
  int64_t timestamp;
  // How many changes at timestamp the reader has already taken.
  int64_t offset;
};

// Five changes over two seconds, read two at a time, with each page's next position fed to the
// next call.
TEST_F(StoreTest, ChangesAfterWorkedExample) {
  // a, b, c at second s and d, e at second s + 1, in record-ID order.
  const int64_t s = nowSeconds() - 60;
  std::vector<int64_t> first = {addChange(s, "a"), addChange(s, "b"), addChange(s, "c")};
  std::vector<int64_t> second = {addChange(s + 1, "d"), addChange(s + 1, "e")};
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  const int64_t a = first[0], b = first[1], c = first[2], d = second[0], e = second[1];

  struct Step {
    Position from;
    std::vector<int64_t> page;
    Position next;  // timestamp 0: the current time
    bool more;
  };
  // Trace: from (s, 0) a and b come back, so next is (s, 2). From (s, 2) c ends second s and d
  // starts s + 1, so next is (s + 1, 1), counting only records taken at s + 1. From (s + 1, 1)
  // only e is left and more is false. From (s + 1, 2) nothing is left and next becomes the current
  // time with offset 0.
  const Step steps[] = {
      {{s, 0}, {a, b}, {s, 2}, true},
      {{s, 2}, {c, d}, {s + 1, 1}, true},
      {{s + 1, 1}, {e}, {s + 1, 2}, false},
      {{s + 1, 2}, {}, {0, 0}, false},
  };
  for (const Step& step : steps) {
    const int64_t before = nowSeconds();
    const auto page = store().GetDeviceChangesAfter(step.from.timestamp, step.from.offset, 2);
    const int64_t after = nowSeconds();
    // Labels a failure by the position relative to s, e.g. "1-1".
    const std::string where =
        std::to_string(step.from.timestamp - s) + "-" + std::to_string(step.from.offset);
    // page.error holds a value when the read succeeded; the failure test sees it empty.
    ASSERT_TRUE(page.error.has_value()) << where;
    EXPECT_EQ(idsOf(page.changes), step.page) << where;
    // The exact current time cannot be known, so it is bounded by the seconds read around the
    // call.
    if (step.next.timestamp == 0) {
      EXPECT_GE(page.next_timestamp, before) << where;
      EXPECT_LE(page.next_timestamp, after) << where;
    } else {
      EXPECT_EQ(page.next_timestamp, step.next.timestamp) << where;
    }
    EXPECT_EQ(page.next_offset, step.next.offset) << where;
    EXPECT_EQ(page.more, step.more) << where;
    EXPECT_FALSE(page.changes_null) << where;
  }
}

// Whatever the limit and however changes spread over seconds, walking the pages must return every
// change once, in store order.
TEST_F(StoreTest, PagingVisitsEveryChangeOnceWhateverTheLimit) {
  struct Case {
    std::vector<int> per_second;  // number of change records at s, s+1, ...
    int64_t limit;
  };
  // Covers limits below, equal to and above the number of changes, empty seconds, and a limit that
  // splits a second across pages.
  const Case cases[] = {
      {{7}, 2},          {{7}, 7},          {{7}, 8},       {{3, 2}, 2},
      {{1, 1, 1, 1}, 3}, {{5, 0, 4, 1}, 1}, {{2, 6, 2}, 4}, {{0, 0, 9, 3}, 5},
  };
  for (const Case& c : cases) {
    // Wiped per case, since every case builds its own history.
    store().Wipe(false);
    const std::string name =
        ::testing::PrintToString(c.per_second) + " limit " + std::to_string(c.limit);
    const int64_t s = nowSeconds() - 60;
    std::vector<Device> all;
    for (std::size_t i = 0; i < c.per_second.size(); ++i) {
      for (int k = 0; k < c.per_second[i]; ++k) {
        Device change;
        change.Mod_timestamp = s + static_cast<int64_t>(i);
        // Only the stamp and ID are kept: SortDevices orders by them, giving the order the pages
        // must follow.
        change.id = addChange(change.Mod_timestamp, "S");
        all.push_back(change);
      }
    }
    SortDevices(all);

    // Starting before the first record, as a cursor from an earlier fetch
    // would.
    Position at{s - 3, 0};
    std::vector<int64_t> visited;
    bool more = true;
    // Stops after 100 pages, so a cursor that never advances ends in a failed check instead of an
    // endless loop.
    for (int pages = 0; more && pages < 100; ++pages) {
      const auto page = store().GetDeviceChangesAfter(at.timestamp, at.offset, c.limit);
      ASSERT_TRUE(page.error.has_value()) << name;
      ASSERT_LE(static_cast<int64_t>(page.changes.size()), c.limit) << name;
      if (page.more) {
        // A page that says more follows must be full.
        EXPECT_EQ(static_cast<int64_t>(page.changes.size()), c.limit) << name;
      }
      for (const Device& change : page.changes)
        visited.push_back(change.id);
      more = page.more;
      at = {page.next_timestamp, page.next_offset};
    }
    EXPECT_FALSE(more) << name;
    // Same IDs in the same order: nothing skipped or repeated across page borders.
    EXPECT_EQ(visited, idsOf(all)) << name;

    // Nothing follows the final position.
    const auto last = store().GetDeviceChangesAfter(at.timestamp, at.offset, c.limit);
    // Asked again from the last next position, the store answers an empty page, says no more, and
    // resets the offset.
    EXPECT_TRUE(last.changes.empty()) << name;
    EXPECT_FALSE(last.more) << name;
    EXPECT_EQ(last.next_offset, 0) << name;
  }
}

// Positions at or past the edges of two changes at second s, read with limit 10.
TEST_F(StoreTest, ChangesAfterEdgePositions) {
  const int64_t s = nowSeconds() - 30;
  std::vector<int64_t> ids = {addChange(s, "a"), addChange(s, "b")};
  std::sort(ids.begin(), ids.end());
  // The largest offset must not overflow when the store adds the changes it found to it.
  constexpr int64_t kMaxOffset = std::numeric_limits<int64_t>::max();

  struct Case {
    const char* name;
    Position from;
    std::vector<int64_t> page;
    Position next;  // timestamp 0: the current time
    bool null_page;
  };
  // Offsets past the end, huge or negative still answer both changes with next (s, 2); a later
  // second answers none, but only with a nonzero offset is the page flagged null.
  const Case cases[] = {
      // An offset beyond what was found skips nothing.
      {"offset beyond", {s, 5}, ids, {s, 2}, false},
      {"largest offset", {s, kMaxOffset}, ids, {s, 2}, false},
      {"negative offset counts as 0", {s, -4}, ids, {s, 2}, false},
      // Nothing from the position on.
      {"later second", {s + 5, 0}, {}, {0, 0}, false},
      {"later second with offset", {s + 5, 3}, {}, {0, 0}, true},
      // A position in the future is answered at once.
      {"future", {nowSeconds() + 1'000'000'000, 0}, {}, {0, 0}, false},
  };
  for (const Case& c : cases) {
    const int64_t before = nowSeconds();
    const auto page = store().GetDeviceChangesAfter(c.from.timestamp, c.from.offset, 10);
    const int64_t after = nowSeconds();
    ASSERT_TRUE(page.error.has_value()) << c.name;
    EXPECT_EQ(idsOf(page.changes), c.page) << c.name;
    EXPECT_FALSE(page.more) << c.name;
    // changes_null separates a page marked as null from an empty one; only "later second with
    // offset" is null.
    EXPECT_EQ(page.changes_null, c.null_page) << c.name;
    if (c.next.timestamp == 0) {
      EXPECT_GE(page.next_timestamp, before) << c.name;
      EXPECT_LE(page.next_timestamp, after) << c.name;
    } else {
      EXPECT_EQ(page.next_timestamp, c.next.timestamp) << c.name;
    }
    EXPECT_EQ(page.next_offset, c.next.offset) << c.name;
  }
}

// No changes at all: a successful empty page, not null, with next set to about now and offset 0.
TEST_F(StoreTest, ChangesAfterOnAnEmptyHistory) {
  const int64_t before = nowSeconds();
  const auto page = store().GetDeviceChangesAfter(before - 100, 0, 5);
  ASSERT_TRUE(page.error.has_value());
  EXPECT_TRUE(page.changes.empty());
  EXPECT_FALSE(page.changes_null);
  EXPECT_FALSE(page.more);
  EXPECT_GE(page.next_timestamp, before);
  EXPECT_EQ(page.next_offset, 0);
}

// --- Profiles -----------------------------------------------------------------

Profile fullProfile(std::string uuid) {
  // Sets every profile field to a value, so encoding and storing can be checked on all of them.
  Profile profile;
  profile.Profile_uuid = std::move(uuid);
  profile.Profile_name = "Staff";
  profile.Url = "https://mdm.example.com/enroll";
  profile.Allow_pairing = true;
  profile.Is_supervised = true;
  profile.Is_mandatory = true;
  profile.Is_mdm_removable = true;
  profile.Support_phone_number = "+1 555 0100";
  profile.Support_email_address = "help@example.com";
  profile.Org_magic = "magic";
  profile.Anchor_certs = {"anchor"};
  profile.Supervising_host_certs = {"host"};
  profile.Skip_setup_items = {"Location", "Passcode"};
  profile.Department = "IT";
  profile.Devices = {"S1", "S2"};
  profile.Await_device_configured = true;
  return profile;
}

// Checks which fields the encoder writes and in what order.
TEST(ProfileJson, OmitRules) {
  struct Case {
    const char* name;
    Profile profile;
    const char* json;
  };
  Profile present_empty;
  present_empty.Support_phone_number = "";
  present_empty.Department = "";
  // Unset optional fields are left out, optionals set to "" are written, and
  // Await_device_configured is always written with its capital A.
  const Case cases[] = {
      {"empty profile", Profile{}, R"({"Await_device_configured":false})"},
      {"present empty optionals are written", present_empty,
       R"({"support_phone_number":"","department":"","Await_device_configured":false})"},
      {"every field in order", fullProfile("U1"),
       R"({"profile_uuid":"U1","profile_name":"Staff","url":"https://mdm.example.com/enroll",)"
       R"("allow_pairing":true,"is_supervised":true,"is_mandatory":true,)"
       R"("is_mdm_removable":true,"support_phone_number":"+1 555 0100",)"
       R"("support_email_address":"help@example.com","org_magic":"magic",)"
       R"("anchor_certs":["anchor"],"supervising_host_certs":["host"],)"
       R"("skip_setup_items":["Location","Passcode"],"department":"IT",)"
       R"("devices":["S1","S2"],"Await_device_configured":true})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(common::json::Encode(c.profile).value(), c.json) << c.name;
}

// Decoding accepts keys in any letter case and keeps an empty string apart from null or a missing
// key.
TEST(ProfileJson, OptionalStringsTellAbsentFromEmpty) {
  auto decoded = common::json::DecodeAs<Profile>(
      R"({"Support_Phone_Number":"","department":null,"await_device_configured":true})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // "Support_Phone_Number" still fills Support_phone_number, and "" stays present.
  EXPECT_EQ(decoded->Support_phone_number, std::optional<std::string>(""));
  EXPECT_FALSE(decoded->Department.has_value());
  EXPECT_FALSE(decoded->Support_email_address.has_value());
  EXPECT_TRUE(decoded->Await_device_configured);
}

// SkipSetupItems must hold 14 different entries, each one or more capitalised words run together.
TEST(SkipSetupItems, FourteenDistinctCamelCaseWords) {
  // Each word is one capital followed by lower-case letters; digits, underscores or capital runs
  // do not match.
  const std::regex camel("[A-Z][a-z]+([A-Z][a-z]+)*");
  std::set<std::string_view> distinct(SkipSetupItems.begin(), SkipSetupItems.end());
  EXPECT_EQ(distinct.size(), 14u);
  for (std::string_view item : SkipSetupItems) {
    EXPECT_TRUE(std::regex_match(item.begin(), item.end(), camel)) << item;
  }
}

// A full and a bare profile must read back as they were stored.
TEST_F(StoreTest, ProfilesRoundTrip) {
  const Profile profile = fullProfile("ABCDEF0123456789");
  ASSERT_TRUE(store().InsertProfile(profile).has_value());
  Profile bare;
  bare.Profile_uuid = "BARE";
  ASSERT_TRUE(store().InsertProfile(bare).has_value());

  auto read = store().GetProfile("ABCDEF0123456789");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(common::json::Encode(**read).value(), common::json::Encode(profile).value());
  auto read_bare = store().GetProfile("BARE").value();
  ASSERT_TRUE(read_bare.has_value());
  EXPECT_FALSE(read_bare->Department.has_value());
  EXPECT_FALSE(store().GetProfile("UNKNOWN").value().has_value());
  // An unknown or empty UUID answers no profile rather than a failure.
  EXPECT_FALSE(store().GetProfile("").value().has_value());

  // Uniqueness is not enforced; a lookup still answers one profile.
  ASSERT_TRUE(store().InsertProfile(profile).has_value());
  // Inserting the same UUID again succeeds and leaves two documents; GetProfile still answers a
  // single one.
  EXPECT_TRUE(store().GetProfile("ABCDEF0123456789").value().has_value());
}

// --- Failures -------------------------------------------------------------------

// Missing collections stand in for a store that fails underneath.
TEST(StoreFailures, ReportedNotSwallowed) {
  // Failures below would otherwise stop the process through dpanic while debug mode is on.
  DebugOff debug_off;
  TempDir dir;
  // A private store, so dropping collections does not touch the shared one.
  std::unique_ptr<Database> store = Database::OpenDatabase(dir.Store()).value();

  // With "changes" gone, InsertDevices fails and stores no device, as the count below shows.
  ASSERT_TRUE(store->db().Drop("changes").has_value());
  std::vector<Device> devices = {newDevice("A")};
  EXPECT_FALSE(store->InsertDevices(devices).has_value());
  // Nothing was stored without its change record.
  EXPECT_EQ(countIn(*store, "devices"), 0u);
  // Reading changes at a second fails outright rather than answering an empty list.
  EXPECT_FALSE(store->GetDeviceChangesAt(nowSeconds()).has_value());
  const int64_t before = nowSeconds();
  const auto page = store->GetDeviceChangesAfter(before - 10, 0, 5);
  // The page reports failure through error but still carries an empty list and a usable next
  // position.
  EXPECT_FALSE(page.error.has_value());
  EXPECT_TRUE(page.changes.empty());
  EXPECT_FALSE(page.more);
  EXPECT_GE(page.next_timestamp, before);
  EXPECT_EQ(page.next_offset, 0);

  ASSERT_TRUE(store->db().Drop("devices").has_value());
  // A failed read is not "no devices".
  EXPECT_FALSE(store->GetAllDevices().has_value());
  EXPECT_FALSE(store->GetDevices({"A"}).has_value());
  EXPECT_FALSE(store->GetDevice("A").has_value());
  EXPECT_FALSE(store->DeviceExists(newDevice("A")).has_value());
  // An empty list of serial numbers succeeds even with "devices" gone.
  EXPECT_TRUE(store->GetDevices({}).has_value());  // answered without the store

  ASSERT_TRUE(store->db().Drop("profiles").has_value());
  // Both writing and reading a profile fail once "profiles" is dropped.
  EXPECT_FALSE(store->InsertProfile(fullProfile("U")).has_value());
  EXPECT_FALSE(store->GetProfile("U").has_value());
}

// --- Session records that cannot be read --------------------------------------

// What befalls one stored document: it is deleted (the store then holds no
// document under its ID), or its bytes in the document file are damaged.
enum class Harm { kDeleted, kTextDamaged, kRecordDamaged };

// Harms the one document of collection `name` whose compact text starts with
// `text`. Damage goes through the file itself (layout: docs/STORE_FORMAT.md);
// the store maps its files shared, so it sees the change at once. A test's
// few documents lie at the start of their partition's file.
void harmDocument(Database& store, const std::string& store_dir, const std::string& name,
                  const std::string& text, Harm harm) {
  // Deletion goes through the collection: the one document whose text starts with text is found
  // and removed.
  if (harm == Harm::kDeleted) {
    auto col = store.db().Use(name);
    std::vector<int64_t> ids;
    col->ForEachDoc([&](int64_t id, const std::string& bytes) {
      if (bytes.starts_with(text)) ids.push_back(id);
      return true;
    });
    ASSERT_EQ(ids.size(), 1u) << text;
    ASSERT_TRUE(col->Delete(ids[0]).has_value());
    return;
  }
  // Reads the first 1 MiB of each data file; the existing note on where a test's documents lie
  // explains why that is enough.
  constexpr std::size_t kScanned = 1 << 20;
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(store_dir + "/" + name)) {
    if (!entry.path().filename().string().starts_with("dat_")) continue;
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    std::string head(kScanned, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Trims head to the bytes actually read, since a file shorter than 1 MiB fills only part of
    // it.
    head.resize(static_cast<std::size_t>(file.gcount()));
    // Clears the end-of-file state the short read left, which would otherwise make the seek and
    // write below fail.
    file.clear();
    const std::size_t at = head.find(text);
    if (at == std::string::npos) continue;
    ++found;
    // The header sits DocHeaderLen bytes before the text, and its first byte must show a live
    // document before it is changed.
    const std::size_t header = at - docstore::data::DocHeaderLen;
    ASSERT_EQ(static_cast<uint8_t>(head[header]), docstore::data::kDocLive) << text;
    // A validity byte that is neither live nor deleted, or a text that is no
    // JSON: the ID table still holds the ID either way.
    const bool text_damaged = harm == Harm::kTextDamaged;
    // Text damage overwrites the first byte of the JSON text; record damage overwrites the
    // header's validity byte.
    file.seekp(static_cast<std::streamoff>(text_damaged ? at : header));
    file.put(text_damaged ? '#' : '\x07');
    ASSERT_TRUE(file.flush().good());
  }
  // Across all data files the text must appear exactly once, so the right document was harmed.
  ASSERT_EQ(found, 1) << text;
}

// A nonce check must tell a nonce the store no longer holds (forgotten: it
// may be presented again) from one it cannot read (an error: taking it for
// gone would accept a replayed nonce, or drop an expired one unseen).
TEST(SessionRecordFailures, NonceThatCannotBeReadIsAnErrorNotGone) {
  // Each case uses a fresh store holding two nonces, harms one, then checks a nonce.
  DebugOff debug_off;
  // A fixed second, so the nonces' ages at each check are known exactly.
  const int64_t now = 1700000000;
  struct Case {
    const char* name;
    const char* harmed;  // the stored nonce that is harmed
    Harm harm;
    const char* presented;  // the nonce checked afterwards
    int64_t checked_at;
    bool error;
    bool used;
  };
  // "p" is stored at `now`, "old" one minute short of expiring then; the
  // check at now + 60 makes "old" expire.
  const Case cases[] = {
      {"presented nonce deleted", "p", Harm::kDeleted, "p", now, false, false},
      {"presented nonce's text damaged", "p", Harm::kTextDamaged, "p", now, true, false},
      {"presented nonce's record damaged", "p", Harm::kRecordDamaged, "p", now, true, false},
      {"expiring nonce deleted", "old", Harm::kDeleted, "q", now + 60, false, false},
      {"expiring nonce's record damaged", "old", Harm::kRecordDamaged, "q", now + 60, true, false},
  };
  // SCOPED_TRACE tags every failure below with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::unique_ptr<Database> store = Database::OpenDatabase(dir.Store()).value();
    ASSERT_TRUE(store->InsertNonce(Nonce{"p", now}).has_value());
    // Stored NonceMaxAge − 60 seconds before now, so at now + 60 it reaches NonceMaxAge and the
    // check treats it as expired.
    ASSERT_TRUE(store->InsertNonce(Nonce{"old", now - NonceMaxAge + 60}).has_value());
    // The first check walks the collection; later ones go by what it learnt.
    ASSERT_TRUE(store->UpdateAndCheckNonce(now, "first").error.has_value());

    // The nonce is found by the start of its stored JSON text, the key followed by its value.
    harmDocument(*store, dir.Store(), "nonces", std::string(R"({"nonce":")") + c.harmed + "\"",
                 c.harm);
    const Database::NonceCheck check = store->UpdateAndCheckNonce(c.checked_at, c.presented);
    // Here error holds a value on success, so an empty one means the check reported a failure.
    EXPECT_EQ(!check.error.has_value(), c.error);
    EXPECT_EQ(check.used, c.used);
    // The failure is reported again by the next check, not forgotten.
    if (c.error) {
      // The same check again still fails, so the unreadable record was neither dropped nor marked
      // as handled.
      EXPECT_FALSE(store->UpdateAndCheckNonce(c.checked_at, c.presented).error.has_value());
    }
  }
}

// The record of the last accepted OAuth timestamp: once gone it reads as 0
// and the next update writes a new one; when it is there but cannot be read,
// both the read and the update fail (nothing is written past it).
TEST(SessionRecordFailures, LastTimestampThatCannotBeReadIsAnErrorNotZero) {
  // Stores one timestamp, harms its record, then updates and reads it.
  DebugOff debug_off;
  struct Case {
    Harm harm;
    bool error;
  };
  const Case cases[] = {
      {Harm::kDeleted, false},
      {Harm::kTextDamaged, true},
      {Harm::kRecordDamaged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.harm));
    TempDir dir;
    std::unique_ptr<Database> store = Database::OpenDatabase(dir.Store()).value();
    // A fresh store first takes 1700000000, whose record is then harmed.
    ASSERT_TRUE(store->UpdateLastTimestamp(1700000000).has_value());
    ASSERT_EQ(store->GetLastTimestamp().value_or(-1), 1700000000);
    // The timestamp is stored as text, which is why the searched text quotes the number.
    harmDocument(*store, dir.Store(), "last_timestamp", R"({"timestamp":"1700000000"})", c.harm);

    // After deletion the update succeeds; after either kind of damage it fails.
    EXPECT_EQ(!store->UpdateLastTimestamp(1700000100).has_value(), c.error);
    const auto read = store->GetLastTimestamp();
    EXPECT_EQ(!read.has_value(), c.error);
    if (!c.error) {
      // The update wrote one new record, and the read answers its value.
      EXPECT_EQ(read.value_or(-1), 1700000100);
      EXPECT_EQ(countIn(*store, "last_timestamp"), 1u);
    }
  }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// --- Event log ----------------------------------------------------------------

TEST_F(StoreTest, LogEntriesReadBackInLoggingOrderAndHugeOnesAreSkipped) {
  // Three entries with the same Date, so only the logging order can put them in the expected
  // sequence.
  for (const char* type : {"Configuration", "Account", "Stop Server"}) {
    LogEntry entry;
    entry.Type = type;
    entry.Date = "2024-03-05T14:07:09Z";  // one second for all: order comes from logging
    entry.Info = std::string("x");
    ASSERT_TRUE(store().InsertLogEntry(entry).has_value());
  }
  // An entry just over 5 MiB is not stored, and that is not an error.
  LogEntry huge;
  huge.Type = "Add devices";
  // 5 << 20 bytes of Info alone is 5 MiB, so with its other fields the entry is just over that.
  huge.Info = std::string(5u << 20, 'a');
  // The oversized entry is left out, yet the call still succeeds.
  ASSERT_TRUE(store().InsertLogEntry(huge).has_value());

  // Only the three small entries come back, in the order they were logged.
  std::vector<LogEntry> entries = store().GetAllLogEntries().value();
  std::vector<std::string> types;
  for (const LogEntry& entry : entries)
    types.push_back(entry.Type);
  // The encoding uses lower-case keys and writes Info as text.
  EXPECT_EQ(types, (std::vector<std::string>{"Configuration", "Account", "Stop Server"}));
  EXPECT_EQ(*common::json::Encode(entries[1]),
            R"({"type":"Account","date":"2024-03-05T14:07:09Z","info":"x"})");
}

}  // namespace
}  // namespace quorvel
