#include "server/core/scheduled_actions.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/random.h"
#include "server/base/debug.h"
#include "server/core/server.h"
#include "server/devices/generator.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `deadline` unless the stop signal comes first. Returns false
// when the run was stopped.
bool waitUntil(ActionState& state, Clock::time_point deadline) {
  std::unique_lock lock(state.mu);
  return !state.wake.wait_until(lock, deadline, [&state] { return state.stop_requested; });
}

Clock::duration seconds(int64_t count) {
  // A hundred years is beyond any sensible setting and keeps the steady
  // clock's arithmetic from overflowing.
  constexpr int64_t kLongest = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<int64_t>(count, 0, kLongest));
}

int64_t currentEventCount(ActionState& state) {
  std::lock_guard lock(state.mu);
  return state.event_count;
}

// The batch of event `event_count`, copied from the live list.
std::vector<Device> batchOf(const ConcurrentAction& action, int64_t event_count) {
  const BatchRange range =
      batchRange(action.Device_list.size(), action.Devices_per_event, event_count);
  return {action.Device_list.begin() + static_cast<std::ptrdiff_t>(range.begin),
          action.Device_list.begin() + static_cast<std::ptrdiff_t>(range.end)};
}

// The lock over the live record's listed devices; none for a record without
// run-time state (one that no run can touch).
std::unique_lock<std::mutex> lockDeviceList(const ConcurrentAction& action) {
  if (!action.run) return {};
  return std::unique_lock(action.run->list_mu);
}

void logDevices(Server& s, const char* type, std::vector<Device> devices, EventMark mark) {
  LogEntry entry;
  entry.Type = type;
  entry.Info = std::move(devices);
  s.LogEvent(std::move(entry), {.mark = mark});
}

}  // namespace

void Start(ConcurrentAction& action) {
  ActionState& state = *action.run;
  std::thread finished;
  {
    std::lock_guard lock(state.mu);
    if (state.has_stop_chan) return;
    finished = std::move(state.thread);
  }
  // A run that ended by itself has dropped its stop signal and touches the
  // state no more; its thread is at most about to return.
  if (finished.joinable()) finished.join();
  std::lock_guard lock(state.mu);
  state.has_stop_chan = true;
  state.stop_requested = false;
  state.is_running = true;
  state.event_count = 0;
  state.thread = std::thread(schedule, std::ref(action));
}

void Stop(ConcurrentAction& action) {
  if (!action.run) return;
  ActionState& state = *action.run;
  std::thread thread;
  {
    std::lock_guard lock(state.mu);
    if (state.has_stop_chan) {
      state.is_running = false;
      state.stop_requested = true;
      state.has_stop_chan = false;
    }
    thread = std::move(state.thread);
  }
  state.wake.notify_all();
  // The run takes the signal only while it waits, so an event in progress
  // finishes first.
  if (thread.joinable()) thread.join();
}

void schedule(ConcurrentAction& action) {
  ActionState& state = *action.run;
  const Clock::time_point delay_end = Clock::now() + seconds(action.Initial_delay_in_seconds);
  if (!waitUntil(state, delay_end)) return;

  if (action.Interval_in_seconds <= 0) {
    state.actionFunc(*state.s, action, currentEventCount(state));
    std::lock_guard lock(state.mu);
    state.is_running = false;
    ++state.event_count;
    state.has_stop_chan = false;
    return;
  }

  const Clock::duration interval = seconds(action.Interval_in_seconds);
  Clock::time_point tick = delay_end + interval;
  while (waitUntil(state, tick)) {
    state.actionFunc(*state.s, action, currentEventCount(state));
    {
      std::lock_guard lock(state.mu);
      ++state.event_count;
      if (action.Max_event_count >= 1 && state.event_count >= action.Max_event_count &&
          state.is_running) {
        state.is_running = false;
        state.has_stop_chan = false;
        return;
      }
    }
    // An event that overran its interval: one missed tick fires at once and
    // the others are dropped, so the ticks stay on their grid.
    tick += interval;
    const Clock::time_point now = Clock::now();
    if (tick < now) tick += ((now - tick) / interval) * interval;
  }
}

void insertDevicesFromList(Server& s, ConcurrentAction& action, int64_t event_count) {
  const BatchRange range =
      batchRange(action.Device_list.size(), action.Devices_per_event, event_count);
  std::vector<Device> batch;
  {
    auto lock = lockDeviceList(action);
    for (std::size_t i = range.begin; i < range.end; ++i) {
      Device& device = action.Device_list[i];
      if (device.Device_family.empty())
        device.Device_family = randomDeviceType(_defaultDeviceTypes);
      device.Model = randomModel(device.Device_family);
      device.OS = osType(device.Device_family);
      // A failing secure source leaves the serial number empty.
      if (device.Serial_number.empty()) {
        if (auto serial = GenerateIdentifier(9)) device.Serial_number = std::move(*serial);
      }
      batch.push_back(device);
    }
  }
  // Store failures have gone to dpanic inside InsertDevices; the run goes on.
  (void)s.db().InsertDevices(batch);
  logDevices(s, "Insert from device list", std::move(batch), EventMark::kScheduledInsertion);
}

void insertRandomDevices(Server& s, ConcurrentAction& action, int64_t) {
  // Stored a batch at a time, so that each store write stays short and the
  // listing requests in between see the event's devices arrive in steps. A
  // count the configuration could not have passed generates nothing.
  std::vector<Device> devices;
  (void)GenerateInBatches(action.Devices_per_event, action.Device_types,
                          [&](std::vector<Device>&& batch) {
                            (void)s.db().InsertDevices(batch);
                            devices.insert(devices.end(), std::make_move_iterator(batch.begin()),
                                           std::make_move_iterator(batch.end()));
                            return common::Ok();
                          });
  logDevices(s, "Insert generated devices", std::move(devices), EventMark::kScheduledInsertion);
}

void deleteFromDeviceList(Server& s, ConcurrentAction& action, int64_t event_count) {
  std::vector<Device> batch;
  {
    auto lock = lockDeviceList(action);
    batch = batchOf(action, event_count);
  }
  std::vector<std::string> serials;
  serials.reserve(batch.size());
  for (const Device& device : batch)
    serials.push_back(device.Serial_number);
  if (!serials.empty()) {
    if (auto stored = s.db().GetDevices(serials); stored && !stored->empty()) {
      (void)s.db().DeleteDevices(*stored);
    }
  }
  logDevices(s, "Delete devices from list", std::move(batch), EventMark::kScheduledDeletion);
}

void deleteRandomDevices(Server& s, ConcurrentAction& action, int64_t) {
  std::vector<Device> stored;
  if (auto all = s.db().GetAllDevices(); !all) {
    dpanic(all.error());
    dlog("Random delete: %v", all.error());
  } else {
    stored = std::move(*all);
  }
  const auto total = static_cast<int64_t>(stored.size());
  const int64_t wanted = std::min(total, std::max<int64_t>(action.Devices_per_event, 0));
  std::set<int64_t> chosen;
  while (static_cast<int64_t>(chosen.size()) < wanted)
    chosen.insert(common::random::Intn(total));
  std::vector<Device> victims;
  victims.reserve(chosen.size());
  for (int64_t position : chosen)
    victims.push_back(std::move(stored[position]));
  if (!victims.empty()) (void)s.db().DeleteDevices(victims);
  logDevices(s, "Delete random devices", std::move(victims), EventMark::kScheduledDeletion);
}

}  // namespace quorvel
