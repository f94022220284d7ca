#include "server/core/scheduled_actions.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/random.h"
#include "server/base/debug.h"
#include "server/base/sim_clock.h"
#include "server/core/server.h"
#include "server/devices/generator.h"

namespace quorvel {
namespace {

// Due times are on the simulator clock, which runs at the real rate between
// jumps: a run sleeps on a real-time timer for what is left until its next
// due time, and a jump (NotifyClockMoved) wakes it to measure again.
using SimDuration = TimePoint::duration;

// What ended a wait for a due time.
enum class Wake {
  kDue,         // the time came as the clock ran
  kClockMoved,  // a jump carried the clock to or past it
  kStopped,     // the stop signal came first
};

// The longest real sleep of one wait: a guard against any missed wake-up, far
// shorter than any period that matters and cheap enough to repeat.
constexpr auto kLongestSleep = std::chrono::seconds(60);

Wake waitForDue(ActionState& state, TimePoint due) {
  std::unique_lock lock(state.mu);
  bool moved = false;
  while (true) {
    if (state.stop_requested) return Wake::kStopped;
    moved = moved || state.clock_moved;
    state.clock_moved = false;
    const SimDuration left = due - sim_clock::Now();
    if (left <= SimDuration::zero()) return moved ? Wake::kClockMoved : Wake::kDue;
    // A jump that did not reach the due time changes nothing: only one that
    // does makes the events it passed catch up. Nothing is due now: the run
    // has caught up with every jump so far.
    moved = false;
    if (state.caught_up_generation != state.clock_generation) {
      state.caught_up_generation = state.clock_generation;
      state.caught_up.notify_all();
    }
    state.wake.wait_for(lock, std::min<SimDuration>(left, kLongestSleep),
                        [&state] { return state.stop_requested || state.clock_moved; });
  }
}

SimDuration seconds(int64_t count) {
  // A hundred years is beyond any sensible setting and keeps the due times'
  // arithmetic from overflowing.
  constexpr int64_t kLongest = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<int64_t>(count, 0, kLongest));
}

bool clockMovedPending(ActionState& state) {
  std::lock_guard lock(state.mu);
  return state.clock_moved;
}

bool stopRequested(ActionState& state) {
  std::lock_guard lock(state.mu);
  return state.stop_requested;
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

void logDevices(Server& s, const ScheduledAction& action, const char* type,
                std::vector<Device> devices, EventMark mark) {
  LogEntry entry;
  entry.Type = type;
  entry.Info = std::move(devices);
  s.LogEvent(std::move(entry), {.mark = mark, .date = action.eventDate()});
}

}  // namespace

ScheduledAction::ScheduledAction(Server& s, std::shared_ptr<ConcurrentAction> record,
                                 ActionFunc actionFunc)
    : s_(s), record_(std::move(record)), actionFunc_(std::move(actionFunc)) {}

ScheduledAction::~ScheduledAction() {
  Stop();
}

bool ScheduledAction::isRunning() const {
  std::lock_guard lock(state_.mu);
  return state_.is_running;
}

int64_t ScheduledAction::eventCount() const {
  std::lock_guard lock(state_.mu);
  return state_.event_count;
}

bool ScheduledAction::hasStopChan() const {
  std::lock_guard lock(state_.mu);
  return state_.has_stop_chan;
}

bool ScheduledAction::hasThread() const {
  std::lock_guard lock(state_.mu);
  return state_.thread.joinable();
}

std::unique_lock<std::mutex> ScheduledAction::lockDeviceList() const {
  return std::unique_lock(state_.list_mu);
}

std::vector<Device> ScheduledAction::DeviceListSnapshot() const {
  auto lock = lockDeviceList();
  return record_->Device_list;
}

void ScheduledAction::Start() {
  ActionState& state = state_;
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
  state.run_start = sim_clock::Now();
  state.thread = std::thread(&ScheduledAction::schedule, this);
}

void ScheduledAction::Stop() {
  ActionState& state = state_;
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

bool ScheduledAction::runEvent(std::optional<TimePoint> date) {
  ActionState& state = state_;
  state.event_date = date;
  actionFunc_(s_, *this, currentEventCount(state));
  state.event_date.reset();
  std::lock_guard lock(state.mu);
  ++state.event_count;
  if (record_->Max_event_count >= 1 && state.event_count >= record_->Max_event_count &&
      state.is_running) {
    state.is_running = false;
    state.has_stop_chan = false;
    return false;
  }
  return true;
}

// The events due up to now fire at once, in order, each dated its due time,
// at most kMaxCatchUpEvents of them; the rest are skipped and the grid goes on
// from now. `due` is the first due time passed.
std::optional<TimePoint> ScheduledAction::catchUp(TimePoint due, SimDuration interval) {
  ActionState& state = state_;
  const TimePoint now = sim_clock::Now();
  int64_t fired = 0;
  while (due <= now && fired < kMaxCatchUpEvents) {
    if (stopRequested(state)) return std::nullopt;
    if (!runEvent(due)) return std::nullopt;
    ++fired;
    due += interval;
  }
  if (due <= now) {
    const int64_t skipped = (now - due) / interval + 1;
    dlog("Scheduled action: %d due events fired after the clock jump, %d more skipped", fired,
         skipped);
    due += skipped * interval;
  }
  return due;
}

void ScheduledAction::schedule() {
  ActionState& state = state_;
  const ConcurrentAction& action = *record_;
  // However the run ends, a jump waiting for it to catch up goes on.
  struct EndSignal {
    ActionState& state;
    ~EndSignal() {
      std::lock_guard lock(state.mu);
      state.caught_up.notify_all();
    }
  } end_signal{state};
  TimePoint run_start;
  {
    std::lock_guard lock(state.mu);
    run_start = state.run_start;
  }
  const TimePoint delay_end = run_start + seconds(action.Initial_delay_in_seconds);
  const Wake first = waitForDue(state, delay_end);
  if (first == Wake::kStopped) return;

  if (action.Interval_in_seconds <= 0) {
    state.event_date =
        first == Wake::kClockMoved ? std::optional<TimePoint>(delay_end) : std::nullopt;
    actionFunc_(s_, *this, currentEventCount(state));
    state.event_date.reset();
    std::lock_guard lock(state.mu);
    state.is_running = false;
    ++state.event_count;
    state.has_stop_chan = false;
    return;
  }

  const SimDuration interval = seconds(action.Interval_in_seconds);
  TimePoint tick = delay_end + interval;
  // A jump that ended the initial delay may have passed ticks as well: the
  // first wait takes them as that jump's.
  bool jumped = first == Wake::kClockMoved;
  while (true) {
    Wake wake = waitForDue(state, tick);
    if (wake == Wake::kStopped) return;
    if (jumped && wake == Wake::kDue) wake = Wake::kClockMoved;
    jumped = false;
    if (wake == Wake::kClockMoved) {
      std::optional<TimePoint> next = catchUp(tick, interval);
      if (!next) return;
      tick = *next;
      continue;
    }
    if (!runEvent(std::nullopt)) return;
    // An event that overran its interval: one missed tick fires at once and
    // the others are dropped, so the ticks stay on their grid. Unless the
    // clock jumped meanwhile: then the next wait catches up with every tick
    // the jump passed.
    tick += interval;
    const TimePoint now = sim_clock::Now();
    if (tick < now && !clockMovedPending(state)) tick += ((now - tick) / interval) * interval;
  }
}

void ScheduledAction::NotifyClockMoved() {
  ActionState& state = state_;
  {
    std::lock_guard lock(state.mu);
    state.clock_moved = true;
    ++state.clock_generation;
  }
  state.wake.notify_all();
}

bool ScheduledAction::WaitForCatchUp(std::chrono::nanoseconds limit) {
  ActionState& state = state_;
  std::unique_lock lock(state.mu);
  return state.caught_up.wait_for(lock, limit, [&state] {
    return !state.has_stop_chan || state.caught_up_generation == state.clock_generation;
  });
}

void insertDevicesFromList(Server& s, ScheduledAction& action, int64_t event_count) {
  ConcurrentAction& record = action.record();
  const BatchRange range =
      batchRange(record.Device_list.size(), record.Devices_per_event, event_count);
  std::vector<Device> batch;
  {
    auto lock = action.lockDeviceList();
    for (std::size_t i = range.begin; i < range.end; ++i) {
      Device& device = record.Device_list[i];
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
  logDevices(s, action, "Insert from device list", std::move(batch),
             EventMark::kScheduledInsertion);
}

void insertRandomDevices(Server& s, ScheduledAction& action, int64_t) {
  const ConcurrentAction& record = action.record();
  // Stored a batch at a time, so that each store write stays short and the
  // listing requests in between see the event's devices arrive in steps. A
  // count the configuration could not have passed generates nothing.
  std::vector<Device> devices;
  (void)GenerateInBatches(record.Devices_per_event, record.Device_types,
                          [&](std::vector<Device>&& batch) {
                            (void)s.db().InsertDevices(batch);
                            devices.insert(devices.end(), std::make_move_iterator(batch.begin()),
                                           std::make_move_iterator(batch.end()));
                            return common::Ok();
                          });
  logDevices(s, action, "Insert generated devices", std::move(devices),
             EventMark::kScheduledInsertion);
}

void deleteFromDeviceList(Server& s, ScheduledAction& action, int64_t event_count) {
  std::vector<Device> batch;
  {
    auto lock = action.lockDeviceList();
    batch = batchOf(action.record(), event_count);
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
  logDevices(s, action, "Delete devices from list", std::move(batch),
             EventMark::kScheduledDeletion);
}

void deleteRandomDevices(Server& s, ScheduledAction& action, int64_t) {
  std::vector<Device> stored;
  if (auto all = s.db().GetAllDevices(); !all) {
    dpanic(all.error());
    dlog("Random delete: %v", all.error());
  } else {
    stored = std::move(*all);
  }
  const auto total = static_cast<int64_t>(stored.size());
  const int64_t wanted = std::min(total, std::max<int64_t>(action.record().Devices_per_event, 0));
  std::set<int64_t> chosen;
  while (static_cast<int64_t>(chosen.size()) < wanted)
    chosen.insert(common::random::Intn(total));
  std::vector<Device> victims;
  victims.reserve(chosen.size());
  for (int64_t position : chosen)
    victims.push_back(std::move(stored[position]));
  if (!victims.empty()) (void)s.db().DeleteDevices(victims);
  logDevices(s, action, "Delete random devices", std::move(victims), EventMark::kScheduledDeletion);
}

}  // namespace quorvel
