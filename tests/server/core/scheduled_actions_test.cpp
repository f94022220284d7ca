/*
 * Checks the scheduled device actions at three levels. First, how ConcurrentAction::ActionType
 * picks a list or random kind and rewrites its batch settings, and how batchRange cuts a list into
 * per-event batches. Next, the four event functions, run directly against a fresh Server on a
 * temporary store, with results read back from the store and its log. Last, the ScheduledAction
 * run loop, driven through a recording event function: start, stop, delay, interval, event limit
 * and jumps of the process-wide simulator clock. The server lifecycle that starts and stops these
 * runs is covered too.
 */
#include "server/core/scheduled_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/base/debug.h"
#include "server/base/sim_clock.h"
#include "server/core/server.h"
#include "server/devices/generator.h"
#include "tests/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A device with only a serial number set; family, model and OS keep their defaults, so an event
// function must fill them in.
Device withSerial(const std::string& serial) {
  Device device;
  device.Serial_number = serial;
  return device;
}

// Serials run SN1..SNn from 1, so a batch can be read off its serials: with 2 per event, event 1
// holds SN3 and SN4.
std::vector<Device> listOf(int n) {
  std::vector<Device> devices;
  for (int i = 1; i <= n; ++i)
    devices.push_back(withSerial("SN" + std::to_string(i)));
  return devices;
}

// --- ActionType: the kind and the batch rules -------------------------------

struct KindCase {
  const char* name;
  int listed;  // length of Device_list
  // per_event, max_events and types are written to the action before ActionType runs; the want_
  // fields are what ActionType must leave in those same fields.
  int64_t per_event;
  int64_t max_events;
  std::vector<std::string> types;
  ActionKind kind;
  int64_t want_per_event;
  int64_t want_max_events;
  std::vector<std::string> want_types;
  std::vector<std::size_t> want_batches;  // list actions: batch sizes of events 0..max-1
};

// The device types a random action is given when it has none configured, in this order.
const std::vector<std::string> kDefaults = {"CORLA", "VEXA", "TESSIN", "MIREL"};
// The largest int64_t: the cases expect a limit, batch size or event number this large to be
// handled like any other value past the list.
constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();

// ActionType both returns the kind and rewrites Devices_per_event, Max_event_count and
// Device_types. For example, 10 devices at 3 per event with no limit become 4 events (3, 3, 3,
// then the 1 left over).
TEST(ActionTypeTest, DecidesTheKindAndAdjustsTheBatches) {
  const KindCase cases[] = {
      {"no limit runs to the end", 10, 3, 0, {}, ActionKind::kList, 3, 4, {}, {3, 3, 3, 1}},
      {"a limit that fits stays", 10, 3, 3, {}, ActionKind::kList, 3, 3, {}, {3, 3, 3}},
      {"an exact fit stays", 10, 5, 2, {}, ActionKind::kList, 5, 2, {}, {5, 5}},
      {"a limit past the end is cut", 10, 3, 5, {}, ActionKind::kList, 3, 4, {}, {3, 3, 3, 1}},
      {"a huge limit is cut", 10, 3, kHuge, {}, ActionKind::kList, 3, 4, {}, {3, 3, 3, 1}},
      {"negative limit", 10, 3, -1, {}, ActionKind::kList, 3, 4, {}, {3, 3, 3, 1}},
      {"per event 0: the whole list", 10, 0, 0, {}, ActionKind::kList, 10, 1, {}, {10}},
      {"negative per event", 10, -4, 2, {}, ActionKind::kList, 10, 1, {}, {10}},
      {"per event past the list", 10, 15, 0, {}, ActionKind::kList, 10, 1, {}, {10}},
      {"one device", 1, 1, 0, {}, ActionKind::kList, 1, 1, {}, {1}},
      {"types of a list stay", 2, 1, 0, {"Vexa"}, ActionKind::kList, 1, 2, {"Vexa"}, {1, 1}},
      {"random, no types: defaults, at least one",
       0,
       0,
       0,
       {},
       ActionKind::kRandom,
       1,
       0,
       kDefaults,
       {}},
      {"random keeps its limit", 0, -3, 7, {}, ActionKind::kRandom, 1, 7, kDefaults, {}},
      {"random keeps its types",
       0,
       4,
       -1,
       {"Vexa", "lab"},
       ActionKind::kRandom,
       4,
       -1,
       {"Vexa", "lab"},
       {}},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrentAction action;
    action.Device_list = listOf(c.listed);
    action.Devices_per_event = c.per_event;
    action.Max_event_count = c.max_events;
    action.Device_types = c.types;
    // Called first because it rewrites the fields the following checks read.
    EXPECT_EQ(action.ActionType(), c.kind);
    EXPECT_EQ(action.Devices_per_event, c.want_per_event);
    EXPECT_EQ(action.Max_event_count, c.want_max_events);
    EXPECT_EQ(action.Device_types, c.want_types);
    // A random action has no list to split, so its batch sizes are not checked.
    if (c.kind != ActionKind::kList) continue;
    std::vector<std::size_t> sizes;
    std::size_t next = 0;
    for (int64_t i = 0; i < action.Max_event_count; ++i) {
      const BatchRange range = batchRange(action.Device_list.size(), action.Devices_per_event, i);
      // Each batch must begin where the previous one ended, so no device is skipped or taken
      // twice.
      EXPECT_EQ(range.begin, next) << "event " << i;  // batches follow each other
      next = range.end;
      sizes.push_back(range.end - range.begin);
    }
    EXPECT_EQ(sizes, c.want_batches);
  }
}

// With 5 devices and 2 per event, event 2 covers 4..5 (cut to the list's end) and event 3 would
// begin at 6, so it is empty. A batch size of 0, a negative event or an event far past the end
// also gives the empty 0..0.
TEST(BatchRangeTest, IsEmptyPastTheListAndForNoBatchSize) {
  struct Case {
    std::size_t n;
    int64_t per_event, event;
    std::size_t begin, end;
  } cases[] = {
      {5, 2, 0, 0, 2}, {5, 2, 2, 4, 5},  {5, 2, 3, 0, 0},     {5, 0, 0, 0, 0},
      {0, 1, 0, 0, 0}, {5, 2, -1, 0, 0}, {5, kHuge, 0, 0, 5}, {5, 2, kHuge, 0, 0},
  };
  for (const Case& c : cases) {
    const BatchRange range = batchRange(c.n, c.per_event, c.event);
    EXPECT_EQ(range.begin, c.begin) << c.n << " " << c.per_event << " " << c.event;
    EXPECT_EQ(range.end, c.end) << c.n << " " << c.per_event << " " << c.event;
  }
}

// --- The events and the runs, on a server with a temporary store -----------

class ScheduledActionsTest : public ::testing::Test {
 protected:
  // Store failures must not end the test process; runs race with the test.
  ScheduledActionsTest() { gDebug = false; }

  // A new server per test on its own store in the temporary directory, with authentication left
  // on. A failed assertion here ends SetUp and gtest then skips the test body.
  void SetUp() override {
    auto created = Server::NewServer(
        ServerSettings{.store_path = dir_.File("store"), .output_path = "", .disable_auth = false});
    ASSERT_TRUE(created.has_value()) << created.error().message;
    server_ = std::move(*created);
  }

  // A set, so the checks ignore store order; a failed read records a test failure and yields an
  // empty set.
  std::set<std::string> storedSerials() {
    std::set<std::string> serials;
    auto devices = server_->db().GetAllDevices();
    EXPECT_TRUE(devices.has_value());
    if (devices) {
      for (const Device& device : *devices)
        serials.insert(device.Serial_number);
    }
    return serials;
  }

  std::vector<Device> storedDevices() {
    auto devices = server_->db().GetAllDevices();
    EXPECT_TRUE(devices.has_value());
    return devices ? *devices : std::vector<Device>{};
  }

  // A fatal assertion here ends only this helper, not the calling test.
  void store(std::vector<Device> devices) {
    ASSERT_TRUE(server_->db().InsertDevices(devices).has_value());
  }

  // The device lists of the logged entries of `type`, oldest first.
  std::vector<std::vector<Device>> logged(const std::string& type) {
    std::vector<std::vector<Device>> found;
    auto entries = server_->db().GetAllLogEntries();
    EXPECT_TRUE(entries.has_value());
    if (!entries) return found;
    for (const LogEntry& entry : *entries) {
      // Entries of other types are skipped, so the result holds only the entries written by one
      // event function.
      if (entry.Type != type) continue;
      // Entries read back from the store hold generic JSON.
      std::vector<Device> devices;
      // The stored Info is encoded back to text and decoded as a device list, so an entry whose
      // Info is not a device list fails here.
      auto text = entry.Info.Encode();
      EXPECT_TRUE(text && common::json::Decode(*text, devices).has_value())
          << type << " without a device list";
      found.push_back(std::move(devices));
    }
    return found;
  }

  // Keeps the list's order, unlike storedSerials, so batches can be compared in sequence.
  static std::vector<std::string> serialsOf(const std::vector<Device>& devices) {
    std::vector<std::string> serials;
    for (const Device& device : devices)
      serials.push_back(device.Serial_number);
    return serials;
  }

  // Declared before server_, so server_ is destroyed first and the store's directory outlives the
  // server.
  testsupport::TempDir dir_;
  std::unique_ptr<Server> server_;
};

// A scheduled action around `record`, as the server builds them, for calling
// an event function directly on it.
std::unique_ptr<ScheduledAction> scheduled(Server& server,
                                           const std::shared_ptr<ConcurrentAction>& record) {
  // The event function is empty: these tests call the event functions themselves and never Start
  // such an action.
  return std::make_unique<ScheduledAction>(server, record, ActionFunc{});
}

// True when modelsFor lists `model` among the models of `family`.
bool isModelOf(const std::string& model, const std::string& family) {
  auto models = modelsFor(family);
  return std::find(models.begin(), models.end(), model) != models.end();
}

TEST_F(ScheduledActionsTest, ListInsertionFillsInTheDevicesInTheLiveRecord) {
  auto record = std::make_shared<ConcurrentAction>();
  Device bare;  // no family, model or serial number
  Device tablet = withSerial("TAB1");
  tablet.Device_family = "Vexa";
  tablet.Model = "X";
  Device computer = withSerial("COMP1");
  computer.Device_family = "Tessin";
  record->Device_list = {bare, tablet, computer};
  // Devices_per_event is left at 0, so ActionType makes the whole three-device list one batch and
  // event 0 takes all of it.
  ASSERT_EQ(record->ActionType(), ActionKind::kList);
  auto action = scheduled(*server_, record);

  insertDevicesFromList(*server_, *action, 0);

  // A reference into the record itself: the event function fills the devices in place, not a copy.
  const std::vector<Device>& live = record->Device_list;
  EXPECT_EQ(serialsOf(action->DeviceListSnapshot()), serialsOf(live));
  // The bare device gets a generated serial of 18 upper-case hex digits and a default family.
  EXPECT_TRUE(std::regex_match(live[0].Serial_number, std::regex("[0-9A-F]{18}")))
      << live[0].Serial_number;
  EXPECT_NE(std::find(kDefaults.begin(), kDefaults.end(), live[0].Device_family), kDefaults.end())
      << live[0].Device_family;
  EXPECT_TRUE(isModelOf(live[0].Model, live[0].Device_family)) << live[0].Model;
  EXPECT_EQ(live[0].OS, osType(live[0].Device_family));
  EXPECT_EQ(live[1].Device_family, "Vexa");
  EXPECT_NE(live[1].Model, "X");  // a configured model is replaced
  EXPECT_TRUE(isModelOf(live[1].Model, "vexa")) << live[1].Model;
  EXPECT_EQ(live[1].OS, "Orvis");
  EXPECT_EQ(live[2].Serial_number, "COMP1");
  EXPECT_EQ(live[2].OS, "Kalder");

  // Each filled-in device must have been stored exactly as the live list shows it.
  std::map<std::string, Device> stored = DevicesBySerialNumber(storedDevices());
  ASSERT_EQ(stored.size(), 3u);
  for (const Device& device : live) {
    SCOPED_TRACE(device.Serial_number);
    ASSERT_EQ(stored.count(device.Serial_number), 1u);
    EXPECT_EQ(stored[device.Serial_number].Model, device.Model);
    EXPECT_EQ(stored[device.Serial_number].OS, device.OS);
    EXPECT_EQ(stored[device.Serial_number].Device_family, device.Device_family);
  }
  auto entries = logged("Insert from device list");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(serialsOf(entries[0]), serialsOf(live));
  EXPECT_EQ(entries[0][0].Op_type, "added");  // the batch as the store stamped it
}

// 5 devices at 2 per event give 3 events (2, 2, 1) once ActionType runs.
TEST_F(ScheduledActionsTest, ListEventsTakeTheirOwnBatchAndNeverInsertTwice) {
  auto record = std::make_shared<ConcurrentAction>();
  record->Device_list = listOf(5);
  record->Devices_per_event = 2;
  ASSERT_EQ(record->ActionType(), ActionKind::kList);
  ASSERT_EQ(record->Max_event_count, 3);
  auto action = scheduled(*server_, record);

  // Event 1 takes only its own batch, SN3 and SN4, regardless of what event 0 did.
  insertDevicesFromList(*server_, *action, 1);
  EXPECT_EQ(storedSerials(), (std::set<std::string>{"SN3", "SN4"}));
  insertDevicesFromList(*server_, *action, 2);
  EXPECT_EQ(storedSerials(), (std::set<std::string>{"SN3", "SN4", "SN5"}));
  // A restarted run works through the list again; stored devices stay as
  // they are.
  insertDevicesFromList(*server_, *action, 1);
  insertDevicesFromList(*server_, *action, 0);
  EXPECT_EQ(storedDevices().size(), 5u);
  auto entries = logged("Insert from device list");
  // Each call writes a log entry, the repeat of event 1 included; the second entry is event 2's
  // batch.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(serialsOf(entries[1]), (std::vector<std::string>{"SN5"}));
}

// Two events of 3 give 6 generated devices, all of the one configured type.
TEST_F(ScheduledActionsTest, RandomInsertionGeneratesItsBatchOfItsTypes) {
  auto record = std::make_shared<ConcurrentAction>();
  record->Devices_per_event = 3;
  record->Device_types = {"VEXA"};
  ASSERT_EQ(record->ActionType(), ActionKind::kRandom);
  auto action = scheduled(*server_, record);

  insertRandomDevices(*server_, *action, 0);
  insertRandomDevices(*server_, *action, 1);

  const std::vector<Device> stored = storedDevices();
  ASSERT_EQ(stored.size(), 6u);
  for (const Device& device : stored) {
    // The configured type is kept exactly as written, in upper case.
    EXPECT_EQ(device.Device_family, "VEXA");
    EXPECT_EQ(device.OS, "Orvis");
    EXPECT_TRUE(std::regex_match(device.Serial_number, std::regex("[0-9A-F]{18}")));
  }
  auto entries = logged("Insert generated devices");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].size(), 3u);
}

// 4 listed at 3 per event gives batches [A, NOT-STORED, C] and [D]; B is never listed and must
// survive both events.
TEST_F(ScheduledActionsTest, ListDeletionRemovesTheStoredDevicesOfItsBatch) {
  store({withSerial("A"), withSerial("B"), withSerial("C"), withSerial("D")});
  auto record = std::make_shared<ConcurrentAction>();
  record->Device_list = {withSerial("A"), withSerial("NOT-STORED"), withSerial("C"),
                         withSerial("D")};
  record->Devices_per_event = 3;
  ASSERT_EQ(record->ActionType(), ActionKind::kList);
  auto action = scheduled(*server_, record);

  deleteFromDeviceList(*server_, *action, 0);

  EXPECT_EQ(storedSerials(), (std::set<std::string>{"B", "D"}));
  auto entries = logged("Delete devices from list");
  ASSERT_EQ(entries.size(), 1u);
  // The batch as configured, the serial number that was not stored included.
  EXPECT_EQ(serialsOf(entries[0]), (std::vector<std::string>{"A", "NOT-STORED", "C"}));
  // Unlike the insertion log, the entries of a deletion keep Op_type empty.
  EXPECT_TRUE(entries[0][0].Op_type.empty());

  deleteFromDeviceList(*server_, *action, 1);
  EXPECT_EQ(storedSerials(), (std::set<std::string>{"B"}));
}

// Each case deletes min(stored, asked): asking for more than are stored deletes all of them, and
// an empty store deletes none.
TEST_F(ScheduledActionsTest, RandomDeletionTakesDistinctStoredDevices) {
  struct Case {
    int stored;
    int64_t asked;
    std::size_t deleted;
  } cases[] = {{2, 3, 2}, {0, 3, 0}, {6, 2, 2}, {5, 5, 5}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " stored, " + std::to_string(c.asked) + " asked");
    std::vector<Device> devices;
    for (int i = 0; i < c.stored; ++i)
      devices.push_back(withSerial("R" + std::to_string(round) + "-" + std::to_string(i)));
    store(devices);
    const std::set<std::string> before = storedSerials();
    auto record = std::make_shared<ConcurrentAction>();
    record->Devices_per_event = c.asked;
    ASSERT_EQ(record->ActionType(), ActionKind::kRandom);

    deleteRandomDevices(*server_, *scheduled(*server_, record), 0);

    auto entries = logged("Delete random devices");
    // Entries accumulate over the rounds, one per event, even a round that found nothing to
    // delete.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(round + 1));
    const std::vector<Device>& victims = entries.back();
    EXPECT_EQ(victims.size(), c.deleted);
    std::set<std::string> expected = before;
    for (const Device& victim : victims)
      EXPECT_EQ(expected.erase(victim.Serial_number), 1u);
    EXPECT_EQ(storedSerials(), expected);
    // Deleted one at a time so the next round starts from an empty store.
    for (const Device& device : storedDevices()) {  // empty the store for the next case
      std::vector<Device> one = {device};
      ASSERT_TRUE(server_->db().DeleteDevices(one).has_value());
    }
    ++round;
  }
}

// A recording event function: counts events, remembers their numbers and can
// hold an event until released.
struct Recorder {
  // Guards every field below; changed is notified whenever in_event or numbers change.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int64_t> numbers;
  std::vector<std::optional<TimePoint>> dates;  // each event's date when not now
  bool holding = false;                         // events wait while this is set
  bool in_event = false;                        // an event is waiting

  // Marks in_event and wakes waiters, blocks while holding is set, then records the event number
  // and eventDate. This lets a test hold an event open while it calls Stop.
  ActionFunc func() {
    return [this](Server&, ScheduledAction& action, int64_t event_count) {
      std::unique_lock lock(mu);
      in_event = true;
      changed.notify_all();
      changed.wait(lock, [this] { return !holding; });
      in_event = false;
      numbers.push_back(event_count);
      dates.push_back(action.eventDate());
      changed.notify_all();
    };
  }
  // True once at least `count` events are recorded; false if `within` passes first.
  bool waitForEvents(std::size_t count, std::chrono::seconds within = 20s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, within, [&] { return numbers.size() >= count; });
  }
  std::vector<int64_t> seen() {
    std::lock_guard lock(mu);
    return numbers;
  }
  std::vector<std::optional<TimePoint>> seenDates() {
    std::lock_guard lock(mu);
    return dates;
  }
};

// Polls `done` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds within = 20s) {
  // Checks `done` first, then the deadline, sleeping 10 ms between polls; false only when the
  // deadline passes with `done` still false.
  const auto deadline = Clock::now() + within;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class RunTest : public ScheduledActionsTest {
 protected:
  // max_events 0 sets no limit; an interval of 0 makes a one-time action.
  std::unique_ptr<ScheduledAction> action(int64_t delay, int64_t interval, int64_t max_events = 0) {
    auto record = std::make_shared<ConcurrentAction>();
    record->Initial_delay_in_seconds = delay;
    record->Interval_in_seconds = interval;
    record->Max_event_count = max_events;
    return std::make_unique<ScheduledAction>(*server_, record, recorder_.func());
  }

  Recorder recorder_;
};

TEST_F(RunTest, StopInTheInitialDelayReturnsAtOnceAndNothingFires) {
  for (int64_t interval : {0, 1}) {
    SCOPED_TRACE("interval " + std::to_string(interval));
    // A 600 s delay that Stop must cut short; the 10 s bound shows Stop did not wait it out.
    auto waiting = action(/*delay=*/600, interval);
    waiting->Start();
    EXPECT_TRUE(waiting->isRunning());
    EXPECT_TRUE(waiting->hasStopChan());
    const auto before = Clock::now();
    waiting->Stop();
    EXPECT_LT(Clock::now() - before, 10s);
    EXPECT_FALSE(waiting->isRunning());
    // After Stop no stop channel or thread is left behind.
    EXPECT_FALSE(waiting->hasStopChan());
    EXPECT_FALSE(waiting->hasThread());
  }
  EXPECT_TRUE(recorder_.seen().empty());
}

TEST_F(RunTest, OneTimeActionFiresOnceAndStartsAgainFromEventZero) {
  auto once = action(/*delay=*/0, /*interval=*/0);
  once->Start();
  ASSERT_TRUE(recorder_.waitForEvents(1));
  // A one-time run ends on its own after its event, dropping its stop channel without a Stop.
  ASSERT_TRUE(eventually([&] { return !once->hasStopChan(); }));
  EXPECT_FALSE(once->isRunning());
  EXPECT_EQ(once->eventCount(), 1);

  once->Start();  // idle again: a new run, counting from 0
  ASSERT_TRUE(recorder_.waitForEvents(2));
  ASSERT_TRUE(eventually([&] { return !once->hasStopChan(); }));
  EXPECT_EQ(recorder_.seen(), (std::vector<int64_t>{0, 0}));
  once->Stop();
}

TEST_F(RunTest, LimitedRepeatingActionEndsAfterItsLastEvent) {
  auto limited = action(/*delay=*/0, /*interval=*/1, /*max_events=*/2);
  limited->Start();
  // Nothing yet, since with interval 1 the first event comes one second after Start.
  EXPECT_TRUE(recorder_.seen().empty());  // the first tick is one interval away
  ASSERT_TRUE(recorder_.waitForEvents(2));
  ASSERT_TRUE(eventually([&] { return !limited->hasStopChan(); }));
  EXPECT_FALSE(limited->isRunning());
  EXPECT_EQ(limited->eventCount(), 2);
  EXPECT_EQ(recorder_.seen(), (std::vector<int64_t>{0, 1}));
  limited->Start();  // a finished run's thread is joined before a new one starts
  limited->Stop();
}

TEST_F(RunTest, StopDuringAnEventWaitsForItAndNoEventFollows) {
  for (int64_t interval : {0, 1}) {
    SCOPED_TRACE("interval " + std::to_string(interval));
    const std::size_t done_before = recorder_.seen().size();
    // Holding makes the first event block inside the recorder, so Stop is called while it is in
    // progress.
    auto busy = action(/*delay=*/0, interval);
    {
      std::lock_guard lock(recorder_.mu);
      recorder_.holding = true;
    }
    busy->Start();
    {
      std::unique_lock lock(recorder_.mu);
      ASSERT_TRUE(recorder_.changed.wait_for(lock, 20s, [&] { return recorder_.in_event; }));
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      busy->Stop();
      stopped = true;
    });
    // 200 ms is enough for Stop to return if it did not wait for the event.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped.load());  // the event is still in progress
    {
      std::lock_guard lock(recorder_.mu);
      recorder_.holding = false;
      recorder_.changed.notify_all();
    }
    stopper.join();
    EXPECT_EQ(recorder_.seen().size(), done_before + 1);  // the event finished first
    // 1.5 intervals (1500 ms for interval 1, none for a one-time action), so a repeating run would
    // have ticked again.
    std::this_thread::sleep_for(interval * 1500ms);       // a tick would have come by now
    EXPECT_EQ(recorder_.seen().size(), done_before + 1);
  }
}

// --- Jumps of the simulator clock ---------------------------------------
//
// The clock only moves forward; each test moves it further on, so the tests
// need no order among themselves.

void jump(ScheduledAction& action, std::chrono::seconds by) {
  // A fatal assertion here ends only this helper. NotifyClockMoved is what lets the waiting run
  // see the new time.
  ASSERT_TRUE(sim_clock::Advance(by).has_value());
  action.NotifyClockMoved();
}

TEST_F(RunTest, AJumpFiresThePassedEventsAtOnceInOrderEachDatedWhenDue) {
  // Due at 1 h, 2 h, 3 h and so on after Start; a jump of 3 h 30 min passes three of them.
  auto hourly = action(/*delay=*/0, /*interval=*/3600);
  const TimePoint started = sim_clock::Now();
  hourly->Start();
  jump(*hourly, 3h + 30min);
  // A jump can wait for its events: once caught up, all three have run.
  ASSERT_TRUE(hourly->WaitForCatchUp(20s));
  EXPECT_EQ(recorder_.seen().size(), 3u);
  std::this_thread::sleep_for(300ms);  // a fourth would be due at 4 h
  EXPECT_EQ(recorder_.seen(), (std::vector<int64_t>{0, 1, 2}));
  const auto dates = recorder_.seenDates();
  ASSERT_EQ(dates.size(), 3u);
  for (std::size_t i = 0; i < dates.size(); ++i) {
    ASSERT_TRUE(dates[i].has_value());
    const auto due = *dates[i] - started;
    // Each event is dated at its own due time, not at the time of the jump, within a 5 s margin.
    EXPECT_GE(due, std::chrono::hours(i + 1));
    EXPECT_LT(due, std::chrono::hours(i + 1) + 5s);
    if (i > 0) {
      EXPECT_EQ(*dates[i] - *dates[i - 1], 1h);
    }
  }
  hourly->Stop();
}

TEST_F(RunTest, AJumpShortOfTheDueTimeFiresNothing) {
  auto hourly = action(/*delay=*/0, /*interval=*/3600);
  hourly->Start();
  // 59 min is short of the first due time at 1 h; adding 2 min reaches 61 min, so one event fires.
  jump(*hourly, 59min);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(recorder_.seen().empty());
  jump(*hourly, 2min);  // now past the first due time
  ASSERT_TRUE(recorder_.waitForEvents(1));
  EXPECT_TRUE(recorder_.seenDates().front().has_value());
  hourly->Stop();
}

TEST_F(RunTest, AJumpPastTheInitialDelayFiresAOneTimeActionDatedWhenDue) {
  auto once = action(/*delay=*/600, /*interval=*/0);
  const TimePoint started = sim_clock::Now();
  once->Start();
  // The jump of 1 h passes the 600 s delay, and the event is dated at 600 s rather than at 1 h.
  jump(*once, 1h);
  ASSERT_TRUE(recorder_.waitForEvents(1));
  ASSERT_TRUE(recorder_.seenDates().front().has_value());
  const auto due = *recorder_.seenDates().front() - started;
  EXPECT_GE(due, 600s);
  EXPECT_LT(due, 605s);
  once->Stop();
}

TEST_F(RunTest, AJumpKeepsToTheActionsLimitOfEvents) {
  auto limited = action(/*delay=*/0, /*interval=*/3600, /*max_events=*/2);
  limited->Start();
  // Ten due times are passed, but the limit of 2 ends the run after events 0 and 1.
  jump(*limited, 10h);
  ASSERT_TRUE(recorder_.waitForEvents(2));
  ASSERT_TRUE(eventually([&] { return !limited->hasStopChan(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder_.seen(), (std::vector<int64_t>{0, 1}));
  limited->Stop();
}

TEST_F(RunTest, AJumpFiresAtMostAThousandEventsAndGoesOnFromTheNewTime) {
  auto every_second = action(/*delay=*/0, /*interval=*/1);
  every_second->Start();
  // 5000 due times are passed; only kMaxCatchUpEvents of them run and the rest are skipped.
  jump(*every_second, 5000s);
  ASSERT_TRUE(recorder_.waitForEvents(kMaxCatchUpEvents));
  // The skipped ones never run: the next events are the real ticks after
  // the jump, dated now, about one a second.
  ASSERT_TRUE(recorder_.waitForEvents(kMaxCatchUpEvents + 1));
  every_second->Stop();
  const auto dates = recorder_.seenDates();
  // About one real tick a second follows after the catch-up; the 30 allows for slow stopping.
  EXPECT_LT(dates.size(), static_cast<std::size_t>(kMaxCatchUpEvents) + 30);
  for (int64_t i = 0; i < kMaxCatchUpEvents; ++i) {
    ASSERT_TRUE(dates[i].has_value()) << i;
    if (i > 0) {
      EXPECT_EQ(*dates[i] - *dates[i - 1], 1s);
    }
  }
  // The first event after the catch-up has no date of its own, since it is a real tick.
  EXPECT_FALSE(dates[kMaxCatchUpEvents].has_value());
}

TEST_F(RunTest, StopEndsACatchUpBetweenTwoEvents) {
  auto every_second = action(/*delay=*/0, /*interval=*/1);
  {
    std::lock_guard lock(recorder_.mu);
    recorder_.holding = true;
  }
  every_second->Start();
  // A jump of 500 s starts a catch-up whose first event is held in the recorder.
  jump(*every_second, 500s);
  {
    std::unique_lock lock(recorder_.mu);
    ASSERT_TRUE(recorder_.changed.wait_for(lock, 20s, [&] { return recorder_.in_event; }));
  }
  std::thread stopper([&] { every_second->Stop(); });
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(recorder_.mu);
    recorder_.holding = false;
    recorder_.changed.notify_all();
  }
  stopper.join();
  // Stop is checked between catch-up events, so none of the remaining 499 runs.
  EXPECT_EQ(recorder_.seen().size(), 1u);  // the event in progress, and no more
}

// --- The server's lifecycle ----------------------------------------------

TEST_F(ScheduledActionsTest, SetConfigurationRunsTheInsertionAndFillsInTheLiveConfiguration) {
  auto configuration = std::make_shared<Configuration>(NewConfiguration());
  configuration->Device_insertions.emplace();
  // One bare device to be filled in and one already named KEEP.
  configuration->Device_insertions->Device_list = {Device{}, withSerial("KEEP")};
  ASSERT_TRUE(server_->SetConfiguration(configuration).has_value());
  ASSERT_TRUE(eventually([&] { return storedDevices().size() == 2; }));
  // The filled-in serial number reached the configuration the server keeps.
  const auto actions = server_->ScheduledActions();
  ASSERT_EQ(actions.size(), 1u);
  // The action's record is the very object the server's configuration holds, so filled-in devices
  // are visible there.
  EXPECT_EQ(&actions[0]->record(), &*server_->GetConfiguration()->Device_insertions);
  const std::vector<Device> live = actions[0]->DeviceListSnapshot();
  ASSERT_EQ(live.size(), 2u);
  // The stored serials are the generated serial from the live list plus KEEP.
  EXPECT_EQ(storedSerials(), (std::set<std::string>{live[0].Serial_number, "KEEP"}));

  // Applying the same configuration again runs the list again: nothing new.
  ASSERT_TRUE(server_->SetConfiguration(configuration).has_value());
  // A second log entry shows the list ran again; the store still holds 2 devices.
  ASSERT_TRUE(eventually([&] { return logged("Insert from device list").size() == 2; }));
  EXPECT_EQ(storedDevices().size(), 2u);
}

TEST_F(ScheduledActionsTest, AReaderOfTheLiveListNeverSeesAHalfFilledDevice) {
  // A jump fires the events of a list insertion back to back, each filling in
  // one bare device, while another thread copies the list over and over.
  constexpr std::size_t kListed = 100;
  auto configuration = std::make_shared<Configuration>(NewConfiguration());
  configuration->Device_insertions.emplace();
  configuration->Device_insertions->Device_list.resize(kListed);
  configuration->Device_insertions->Devices_per_event = 1;
  // 100 devices at 1 per event, one event a second; a jump of 200 s passes every due time.
  configuration->Device_insertions->Interval_in_seconds = 1;
  ASSERT_TRUE(server_->SetConfiguration(configuration).has_value());
  const auto actions = server_->ScheduledActions();
  ASSERT_EQ(actions.size(), 1u);

  auto filledIn = [](const Device& device) {
    return std::array<bool, 4>{!device.Serial_number.empty(), !device.Device_family.empty(),
                               !device.Model.empty(), !device.OS.empty()};
  };
  std::atomic<bool> done{false};
  int half_filled = 0;
  std::thread reader([&] {
    while (!done) {
      for (const Device& device : actions[0]->DeviceListSnapshot()) {
        const auto parts = filledIn(device);
        // Counting 1, 2 or 3 filled fields (not 0 or 4) catches a device copied while half filled.
        if (std::count(parts.begin(), parts.end(), true) % 4 != 0) ++half_filled;
      }
    }
  });
  // The store count checked just after shows all 100 events have run once MoveClock returns.
  const bool moved =
      server_->MoveClock([] { return sim_clock::Advance(std::chrono::seconds(2 * kListed)); })
          .has_value();
  done = true;
  reader.join();
  ASSERT_TRUE(moved);

  EXPECT_EQ(half_filled, 0);
  EXPECT_EQ(storedDevices().size(), kListed);
  for (const Device& device : actions[0]->DeviceListSnapshot()) {
    const auto parts = filledIn(device);
    EXPECT_EQ(std::count(parts.begin(), parts.end(), true), 4) << device.Serial_number;
  }
}

TEST_F(ScheduledActionsTest, StopAndNewConfigurationEndTheRunsInTheirDelay) {
  auto waiting = std::make_shared<Configuration>(NewConfiguration());
  waiting->Device_insertions.emplace();
  waiting->Device_insertions->Initial_delay_in_seconds = 600;
  waiting->Device_deletions.emplace();
  waiting->Device_deletions->Initial_delay_in_seconds = 600;
  waiting->Device_deletions->Interval_in_seconds = 5;
  ASSERT_TRUE(server_->SetConfiguration(waiting).has_value());
  const auto actions = server_->ScheduledActions();
  ASSERT_EQ(actions.size(), 2u);  // the insertion first, then the deletion
  ScheduledAction& insertion = *actions[0];
  ScheduledAction& deletion = *actions[1];
  EXPECT_EQ(&insertion.record(), &*waiting->Device_insertions);
  EXPECT_EQ(&deletion.record(), &*waiting->Device_deletions);
  EXPECT_TRUE(insertion.isRunning());
  EXPECT_TRUE(deletion.isRunning());

  const auto before = Clock::now();
  // Stop and Start act on every action of the configuration at once.
  server_->Stop();
  EXPECT_FALSE(insertion.isRunning());
  EXPECT_FALSE(deletion.isRunning());
  server_->Start();
  EXPECT_TRUE(insertion.isRunning());
  EXPECT_TRUE(deletion.isRunning());

  ASSERT_TRUE(
      server_->SetConfiguration(std::make_shared<Configuration>(NewConfiguration())).has_value());
  // A new configuration without actions ends both runs and the server then lists no actions.
  EXPECT_FALSE(insertion.hasStopChan());
  EXPECT_FALSE(deletion.hasStopChan());
  EXPECT_TRUE(server_->ScheduledActions().empty());
  EXPECT_LT(Clock::now() - before, 10s);
  // A replaced action kept by its holder keeps its configuration too.
  waiting.reset();
  EXPECT_EQ(insertion.record().Initial_delay_in_seconds, 600);
  EXPECT_EQ(deletion.record().Interval_in_seconds, 5);
}

TEST_F(ScheduledActionsTest, ExitAndTheDestructorEndTheRuns) {
  auto waiting = std::make_shared<Configuration>(NewConfiguration());
  waiting->Device_insertions.emplace();
  waiting->Device_insertions->Initial_delay_in_seconds = 600;
  waiting->Device_insertions->Interval_in_seconds = 1;
  ASSERT_TRUE(server_->SetConfiguration(waiting).has_value());
  const auto actions = server_->ScheduledActions();
  ASSERT_EQ(actions.size(), 1u);
  const auto before = Clock::now();
  // After Exit, Start leaves the actions stopped.
  ASSERT_TRUE(server_->Exit());
  EXPECT_FALSE(actions[0]->hasStopChan());
  server_->Start();  // after Exit the actions stay stopped
  EXPECT_FALSE(actions[0]->hasStopChan());
  // Destroying the server must not wait out the 600 s delay.
  server_.reset();
  EXPECT_LT(Clock::now() - before, 10s);

  // A server destroyed with its actions running ends them first.
  auto again = Server::NewServer(
      ServerSettings{.store_path = dir_.File("other"), .output_path = "", .disable_auth = false});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  auto running = std::make_shared<Configuration>(NewConfiguration());
  running->Device_insertions.emplace();
  running->Device_insertions->Initial_delay_in_seconds = 600;
  ASSERT_TRUE((*again)->SetConfiguration(running).has_value());
  // The returned actions outlive the server, so their state can be read after it is destroyed.
  const auto kept = (*again)->ScheduledActions();
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(kept[0]->hasStopChan());
  // Destroys the server itself while its action is still running.
  again->reset();
  EXPECT_FALSE(kept[0]->hasStopChan());
  EXPECT_FALSE(kept[0]->hasThread());
}

}  // namespace
}  // namespace quorvel
