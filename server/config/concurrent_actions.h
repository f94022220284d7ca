// Scheduled device insertions and deletions: after an initial delay an action
// fires once or at a fixed interval, and each event inserts or deletes a
// batch of devices, from its configured list or at random.
//
// This header holds the action record: the configured part, as configuration
// files give it, and the run-time state of its runs (the server reference,
// the event function, the event counter, the stop signal and the running
// flag). The run-time state lives behind a copyable handle, a shared_ptr
// member with no row in the field table, so that the record stays copyable:
// the JSON decoder works on copies of records, and copies share one state.
// Starting, stopping and the events themselves are in
// server/core/scheduled_actions.h.
//
// Thread safety: the configured fields are plain values; the owner guards a
// shared record. ActionState guards its own fields (see there); while a run
// is active its events write the listed devices of the live record, so a
// reader on another thread takes them with DeviceListSnapshot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "server/base/utility.h"
#include "server/devices/device.h"

namespace quorvel {

class Server;
struct ConcurrentAction;

// The device types of random insertions that configure none, and the
// families given to listed devices that have none.
inline const std::vector<std::string> _defaultDeviceTypes = {"CORLA", "VEXA", "TESSIN", "MIREL"};

// What one event does, given the server, the live action and the number of
// events run before it in the current run (which picks the batch).
using ActionFunc = std::function<void(Server& s, ConcurrentAction& action, int64_t event_count)>;

// The two kinds of action.
enum class ActionKind {
  kList,    // works through Device_list, a batch per event
  kRandom,  // inserts generated devices or deletes stored ones at random
};

// The run-time state of one action, shared by the copies of its record.
struct ActionState {
  // Set while the action is idle, before a run starts; read by the run.
  Server* s = nullptr;
  ActionFunc actionFunc;

  // Guards the fields below. The run's own thread and the stopping side both
  // use them. Never held while an event runs.
  mutable std::mutex mu;
  std::condition_variable wake;  // signalled when stop_requested is set
  bool has_stop_chan = false;    // a run is active (the stop signal can be sent)
  bool stop_requested = false;   // the stop signal, taken by the run
  bool is_running = false;
  int64_t event_count = 0;
  // When Start started the run, on the simulator clock: the initial delay
  // counts from here, so a jump right after Start is measured from it too.
  TimePoint run_start{};
  // Set when the simulator clock jumps (NotifyClockMoved), taken by the run:
  // events that fell due in the jump fire at once.
  bool clock_moved = false;
  // Jumps told to the run, and the last of them it has caught up with (its
  // due events fired, nothing due now); caught_up is signalled when the
  // latter grows or the run ends, so a jump can wait for its events.
  uint64_t clock_generation = 0;
  uint64_t caught_up_generation = 0;
  std::condition_variable caught_up;
  // The run's thread: joinable from Start until a Stop or the next Start
  // joins it (a run that ended by itself leaves it joinable, finished).
  std::thread thread;

  // Guards the fields of the live record's listed devices while an event
  // fills them in. Taken after mu is released, never together with it.
  mutable std::mutex list_mu;

  // The date of the event in progress when it is not now: an event that fell
  // due during a clock jump is dated when it was due. Written and read only
  // on the run's own thread.
  std::optional<TimePoint> event_date;

  ActionState() = default;
  ActionState(const ActionState&) = delete;
  ActionState& operator=(const ActionState&) = delete;
  // Ends a run left active (stop signal, then join), so that no run
  // outlives its state. REQUIRES: not called on the run's own thread.
  ~ActionState();

  bool isRunning() const;
  int64_t eventCount() const;
  // Whether a run is active (the stop signal can be sent).
  bool hasStopChan() const;
};

// One scheduled insertion or deletion. Every field is left out of the JSON
// when empty.
struct ConcurrentAction {
  int64_t Interval_in_seconds = 0;        // between events; 0 or less fires once
  int64_t Initial_delay_in_seconds = 0;   // before anything else
  int64_t Devices_per_event = 0;          // batch size
  int64_t Max_event_count = 0;            // events of a repeating action; 0 or less: no limit
  std::vector<Device> Device_list;        // when not empty, the action works through it
  std::vector<std::string> Device_types;  // types of randomly generated devices

  // The run-time state; no row in the field table. Set by the server when it
  // builds its action list from a configuration; null in decoded records.
  std::shared_ptr<ActionState> run;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("interval_in_seconds", &ConcurrentAction::Interval_in_seconds,
                          common::json::kOmitEmpty),
      common::json::Field("initial_delay_in_seconds", &ConcurrentAction::Initial_delay_in_seconds,
                          common::json::kOmitEmpty),
      common::json::Field("devices_per_event", &ConcurrentAction::Devices_per_event,
                          common::json::kOmitEmpty),
      common::json::Field("max_event_count", &ConcurrentAction::Max_event_count,
                          common::json::kOmitEmpty),
      common::json::Field("device_list", &ConcurrentAction::Device_list, common::json::kOmitEmpty),
      common::json::Field("device_types", &ConcurrentAction::Device_types,
                          common::json::kOmitEmpty));

  // Decides the kind of the action and adjusts its batch settings, with n
  // the length of Device_list:
  //  - n == 0: random. Devices_per_event below 1 becomes 1; an empty
  //    Device_types becomes _defaultDeviceTypes; Max_event_count stays.
  //  - otherwise: list. Devices_per_event below 1 or above n becomes n; then,
  //    unless Max_event_count is at least 1 and Max_event_count batches fit
  //    in the list, Max_event_count becomes the number of batches the list
  //    makes (n / Devices_per_event rounded up), so a run never passes the
  //    end of the list.
  // REQUIRES: no run is active.
  ActionKind ActionType();

  // A copy of the listed devices, safe to take while a run fills them in.
  std::vector<Device> DeviceListSnapshot() const;
};

// Whether a scheduled insertion can run as configured: an insertion of
// random devices asks for at most kMaxGeneratedDevices an event (a listed
// insertion never takes more than its list). The error names the key and
// the count, e.g. "device_insertions: devices_per_event 2147483647 is more
// than the 1000000 devices one event can generate".
common::Status checkDeviceInsertion(const ConcurrentAction& insertion);

// The positions [begin, end) of event `event_count`'s batch in a list of n
// devices with `per_event` devices per event: begin = event_count * per_event,
// end the smaller of begin + per_event and n; empty past the end of the list
// or when per_event is below 1.
struct BatchRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};
BatchRange batchRange(std::size_t n, int64_t per_event, int64_t event_count);

}  // namespace quorvel
