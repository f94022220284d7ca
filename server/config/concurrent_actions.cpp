/*
 * Settles a scheduled action's kind and batch settings, bounds a random insertion's batch size,
 * and maps an event number to its slice of a device list. ActionType rewrites the record's fields
 * in place, and batchRange works from the per-event size and event number such a record holds.
 */
#include "server/config/concurrent_actions.h"

#include <algorithm>
#include <string>

#include "server/devices/generator.h"

namespace quorvel {

ActionKind ConcurrentAction::ActionType() {
  const auto n = static_cast<int64_t>(Device_list.size());
  if (n == 0) {
    if (Devices_per_event < 1) Devices_per_event = 1;
    if (Device_types.empty()) Device_types = _defaultDeviceTypes;
    return ActionKind::kRandom;
  }
  if (Devices_per_event < 1 || Devices_per_event > n) Devices_per_event = n;
  // Max_event_count * Devices_per_event <= n, written so that a large limit
  // cannot overflow.
  const bool limit_fits = Max_event_count >= 1 && Max_event_count <= n / Devices_per_event;
  // Ceiling division: 10 listed devices at 3 per event give 4 events, and the last event takes one
  // device.
  if (!limit_fits) Max_event_count = (n + Devices_per_event - 1) / Devices_per_event;
  return ActionKind::kList;
}

common::Status checkDeviceInsertion(const ConcurrentAction& insertion) {
  if (!insertion.Device_list.empty() || insertion.Devices_per_event <= kMaxGeneratedDevices) {
    return common::Ok();
  }
  return common::Fail("device_insertions: devices_per_event " +
                      std::to_string(insertion.Devices_per_event) + " is more than the " +
                      std::to_string(kMaxGeneratedDevices) + " devices one event can generate");
}

BatchRange batchRange(std::size_t n, int64_t per_event, int64_t event_count) {
  if (per_event < 1 || event_count < 0) return {};
  const auto size = static_cast<int64_t>(n);
  // event_count * per_event < n, without overflow.
  if (size == 0 || event_count > (size - 1) / per_event) return {};
  const int64_t begin = event_count * per_event;
  // The inner min stops begin + per_event from overflowing when per_event is huge.
  const int64_t end = std::min(begin + std::min(per_event, size), size);
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

}  // namespace quorvel
