// Scheduled device insertions and deletions: after an initial delay an action
// fires once or at a fixed interval, and each event inserts or deletes a
// batch of devices, from its configured list or at random.
//
// For now this header holds the configured part of an action, as
// configuration files give it. The run-time state (the server reference, the
// event counter, the action function, the stop signal and the running flag)
// and the scheduling join later. That state will live behind a copyable
// handle, a shared_ptr member with no row in the field table, so that the
// record stays copyable: the JSON decoder works on copies of records.
//
// Thread safety: plain values; the owner guards a shared record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "server/devices/device.h"

namespace quorvel {

// One scheduled insertion or deletion. Every field is left out of the JSON
// when empty.
struct ConcurrentAction {
  int64_t Interval_in_seconds = 0;        // between events; 0 or less fires once
  int64_t Initial_delay_in_seconds = 0;   // before anything else
  int64_t Devices_per_event = 0;          // batch size
  int64_t Max_event_count = 0;            // events of a repeating action; 0 or less: no limit
  std::vector<Device> Device_list;        // when not empty, the action works through it
  std::vector<std::string> Device_types;  // types of randomly generated devices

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
};

}  // namespace quorvel
