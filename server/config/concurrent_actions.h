// Scheduled device insertions and deletions: after an initial delay an action
// fires once or at a fixed interval, and each event inserts or deletes a
// batch of devices, from its configured list or at random.
//
// This header holds the action record as configuration files give it, its
// decoding and the rules that read it (the kind of action, the batch of an
// event, the check of an insertion). Running the actions, with everything a
// run needs while it lasts, is the core's: server/core/scheduled_actions.h.
//
// Thread safety: plain values; the owner guards a shared record. While a run
// is active its events fill in the listed devices of the live record, so a
// reader on another thread takes them through the run
// (ScheduledAction::DeviceListSnapshot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "server/devices/device.h"

namespace quorvel {

// The device types of random insertions that configure none, and the
// families given to listed devices that have none.
inline const std::vector<std::string> _defaultDeviceTypes = {"CORLA", "VEXA", "TESSIN", "MIREL"};

// The two kinds of action.
enum class ActionKind {
  kList,    // works through Device_list, a batch per event
  kRandom,  // inserts generated devices or deletes stored ones at random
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
