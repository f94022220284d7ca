// Running the scheduled device insertions and deletions. The configured record
// (ConcurrentAction) is in server/config/concurrent_actions.h; a
// ScheduledAction is one of them set in motion: the live record, the server it
// works on, its event function and the state of its runs.
//
// A run is a thread of its own: it waits the initial delay, then runs one
// event, or one event per interval until it is stopped or, with a limit,
// until Max_event_count events have run. Delays and intervals are measured on
// the simulator clock, so a jump of the clock brings due events forward. All waiting is on the
// state's condition variable, so a stop ends a waiting run at once, in the initial delay as between
// ticks; a stop that arrives during an event waits for the event to finish. No event starts after
// Stop has returned.
//
// Thread safety: Start and Stop of one action must not run concurrently with
// each other (the Server serialises them under its lifecycle lock); they may
// run concurrently with the action's own run. The other methods may be called
// from any thread. The event operations may run on any thread; they use the
// store and the event log, both safe to share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/base/utility.h"
#include "server/config/concurrent_actions.h"
#include "server/devices/device.h"

namespace quorvel {

class Server;
class ScheduledAction;

// What one event does, given the server, the scheduled action (whose live
// record it works on) and the number of events run before it in the current
// run (which picks the batch).
using ActionFunc = std::function<void(Server& s, ScheduledAction& action, int64_t event_count)>;

inline constexpr int64_t kMaxCatchUpEvents = 1000;

// The state of one action's runs.
struct ActionState {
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
};

// One configured insertion or deletion set in motion, and the owner of its
// runs. The Server holds one per action of the running configuration and
// shares it with whoever must outlast a lock on the list (a clock move that
// waits for a catch-up, a reader of the listed devices).
class ScheduledAction {
 public:
  // `record` is the live record (its kind already decided by ActionType):
  // the server passes a handle that shares the configuration holding it, so
  // the record lives as long as this action.
  ScheduledAction(Server& s, std::shared_ptr<ConcurrentAction> record, ActionFunc actionFunc);
  // Ends a run left active, so that no run outlives its action.
  // REQUIRES: not called on the run's own thread.
  ~ScheduledAction();
  ScheduledAction(const ScheduledAction&) = delete;
  ScheduledAction& operator=(const ScheduledAction&) = delete;

  // Starts a run on a new thread unless one is active (then does nothing).
  // The run starts with event_count 0. A finished earlier run's thread is
  // joined first. REQUIRES: the server outlives the run (Stop ends it).
  void Start();
  // Ends the active run, if any: clears is_running, sends the stop signal and
  // waits for the run's thread to end (after the event in progress, if any).
  // Also joins the thread of a run that ended by itself.
  void Stop();
  // Tells the run, if any, that the simulator clock jumped: the events the
  // jump passed fire at once, in order, each dated its due time, at most
  // kMaxCatchUpEvents per jump (the rest are skipped and counted in the debug
  // log; the run goes on from the new time). A limit of events still holds,
  // and a stop still ends the run between two of them.
  void NotifyClockMoved();
  // Waits until the run has caught up with every jump told to it (the events
  // due by now have fired) or has ended (also by a Stop meanwhile), but no
  // longer than `limit`. Returns false when the limit passed first.
  bool WaitForCatchUp(std::chrono::nanoseconds limit);

  // The live record. Its settings do not change while a run is active; its
  // listed devices are filled in by events under lockDeviceList.
  ConcurrentAction& record() const { return *record_; }
  // A copy of the listed devices, safe to take while a run fills them in.
  std::vector<Device> DeviceListSnapshot() const;
  // The lock over the live record's listed devices, for the events that fill
  // them in or copy them. An event takes no other lock under it;
  // Server::CopyRunningConfiguration takes it under the lifecycle lock and
  // the scripted-count lock under it.
  std::unique_lock<std::mutex> lockDeviceList() const;
  // The date of the event in progress when it is not now (an event that fell
  // due in a clock jump). REQUIRES: called on the run's own thread, by its
  // event.
  std::optional<TimePoint> eventDate() const { return state_.event_date; }

  bool isRunning() const;
  int64_t eventCount() const;
  // Whether a run is active (the stop signal can be sent).
  bool hasStopChan() const;
  // Whether a run's thread is left to be joined.
  bool hasThread() const;

 private:
  // The body of a run, on the run's own thread.
  void schedule();
  // Runs one event, dated `date` when given, otherwise now. Returns false
  // when the run has reached its limit of events and ended.
  bool runEvent(std::optional<TimePoint> date);
  // After a jump: the events due up to now, from `due` on; returns the next
  // due time still ahead, or nothing when the run has ended.
  std::optional<TimePoint> catchUp(TimePoint due, TimePoint::duration interval);

  // Constant after construction.
  Server& s_;
  const std::shared_ptr<ConcurrentAction> record_;
  const ActionFunc actionFunc_;

  // Guarded by its own locks (see there).
  ActionState state_;
};

// The four events. `action` gives the live record (its settings do not change
// while a run is active) and `event_count` is the number of events run before
// this one, which picks the batch of a list action: the listed devices at
// positions event_count * Devices_per_event up to the smaller of the next
// multiple and the list's length. Store failures are ignored; each event logs
// one entry whose information is the list of devices concerned.

// Fills in the batch's listed devices (a default family when they have none,
// a model of the family, its OS, a serial number when they have none) in the
// live record, so that the filled-in values stay in the configuration, then
// inserts them (serial numbers already stored are skipped) and logs "Insert
// from device list" with the batch as stored.
void insertDevicesFromList(Server& s, ScheduledAction& action, int64_t event_count);
// Generates Devices_per_event devices of Device_types (none when the
// generator fails), inserts them and logs "Insert generated devices".
void insertRandomDevices(Server& s, ScheduledAction& action, int64_t event_count);
// Deletes the stored devices whose serial numbers the batch lists (others are
// passed over) and logs "Delete devices from list" with the batch as
// configured.
void deleteFromDeviceList(Server& s, ScheduledAction& action, int64_t event_count);
// Deletes the smaller of Devices_per_event and the number of stored devices,
// chosen at random, distinct, and logs "Delete random devices" with them (an
// empty list when the store holds none). A store read failure goes to dpanic
// and the debug log, and the event goes on with what was read.
void deleteRandomDevices(Server& s, ScheduledAction& action, int64_t event_count);

}  // namespace quorvel
