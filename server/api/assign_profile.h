// PUT /profile/devices: assigns a defined enrollment profile to devices.
//
// Thread safety: handleAssignProfile may run on many request threads at once;
// checkAssignReqErrors is pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "server/api/define_profile.h"
#include "server/core/server.h"

namespace quorvel {

// The request body. "devices" absent (or null) is told apart from an empty
// array: only the first is refused.
struct Assign_Profile_Request {
  std::string Prof_uuid;
  std::optional<std::vector<std::string>> Devices;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("profile_uuid", &Assign_Profile_Request::Prof_uuid),
                      common::json::Field("devices", &Assign_Profile_Request::Devices));
};

// The answer: the profile's UUID and {serial: status, ...} ("SUCCESS" or
// "NOT_ACCESSIBLE"). An empty map is written as {}.
struct Assign_Profile_Response {
  std::string Profile_uuid;
  std::map<std::string, std::string> DeviceStatuses;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("profile_uuid", &Assign_Profile_Response::Profile_uuid),
                      common::json::Field("devices", &Assign_Profile_Response::DeviceStatuses));
};

// Both checks, in order, each logging its line when it fails; the code of the
// LAST failing one is the result: "devices" absent ("DEVICE_ID_REQUIRED"),
// "profile_uuid" empty or absent ("PROFILE_UUID_REQUIRED").
CheckResult checkAssignReqErrors(const Assign_Profile_Request& request);

// Gives every stored device named the profile (profile_status "assigned",
// profile_uuid, profile_assign_time now), whatever it carried before, and
// answers each requested serial number once. Neither the profile record nor
// its "devices" list changes.
// A body that does not decode answers 400 "MALFORMED_REQUEST_BODY"; a failed
// check 400 with checkAssignReqErrors's code; an unknown profile 404
// "PROFILE_NOT_FOUND". A store failure is the handler's error.
HandlerResult handleAssignProfile(Server& server, Request& request);

}  // namespace quorvel
