// Running the scheduled device insertions and deletions (the action record
// and its run-time state are in server/config/concurrent_actions.h).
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
// run concurrently with the action's own run. The event operations may run
// on any thread; they use the store and the event log, both safe to share.
#pragma once

#include <chrono>
#include <cstdint>

#include "server/config/concurrent_actions.h"

namespace quorvel {

class Server;

// Starts a run on a new thread unless one is active (then does nothing).
// The run starts with event_count 0. A finished earlier run's thread is
// joined first. REQUIRES: action.run is set, with its server and event
// function; the action and its server outlive the run (Stop ends it).
void Start(ConcurrentAction& action);
// Ends the active run, if any: clears is_running, sends the stop signal and
// waits for the run's thread to end (after the event in progress, if any).
// Also joins the thread of a run that ended by itself. Does nothing for an
// action without run-time state.
void Stop(ConcurrentAction& action);
// The body of a run, on the run's own thread.
void schedule(ConcurrentAction& action);
// Tells the action's run, if any, that the simulator clock jumped: the
// events the jump passed fire at once, in order, each dated its due time,
// at most kMaxCatchUpEvents per jump (the rest are skipped and counted in the
// debug log; the run goes on from the new time). A limit of events still
// holds, and a stop still ends the run between two of them.
void NotifyClockMoved(ConcurrentAction& action);
// Waits until the run of the action whose state this is has caught up with
// every jump told to it (the events due by now have fired) or has ended
// (also by a Stop meanwhile), but no longer than `limit`. Returns false when
// the limit passed first. Takes the state, which outlives the action record,
// so the caller need not keep the record alive while it waits.
bool WaitForCatchUp(ActionState& state, std::chrono::nanoseconds limit);
inline constexpr int64_t kMaxCatchUpEvents = 1000;

// The four events. `action` is the live record (its settings do not change
// while a run is active) and `event_count` the number of events run before
// this one, which picks the batch of a list action: the listed devices at
// positions event_count * Devices_per_event up to the smaller of the next
// multiple and the list's length. Store failures are ignored; each event logs
// one entry whose information is the list of devices concerned.

// Fills in the batch's listed devices (a default family when they have none,
// a model of the family, its OS, a serial number when they have none) in the
// live record, so that the filled-in values stay in the configuration, then
// inserts them (serial numbers already stored are skipped) and logs "Insert
// from device list" with the batch as stored.
void insertDevicesFromList(Server& s, ConcurrentAction& action, int64_t event_count);
// Generates Devices_per_event devices of Device_types (none when the
// generator fails), inserts them and logs "Insert generated devices".
void insertRandomDevices(Server& s, ConcurrentAction& action, int64_t event_count);
// Deletes the stored devices whose serial numbers the batch lists (others are
// passed over) and logs "Delete devices from list" with the batch as
// configured.
void deleteFromDeviceList(Server& s, ConcurrentAction& action, int64_t event_count);
// Deletes the smaller of Devices_per_event and the number of stored devices,
// chosen at random, distinct, and logs "Delete random devices" with them (an
// empty list when the store holds none). A store read failure goes to dpanic
// and the debug log, and the event goes on with what was read.
void deleteRandomDevices(Server& s, ConcurrentAction& action, int64_t event_count);

}  // namespace quorvel
