// DELETE /profile/devices: takes enrollment profiles off devices.
//
// Thread safety: handleDeleteProfile may run on many request threads at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "server/core/server.h"

namespace quorvel {

// The request body: {"devices": [serial, ...]}. An empty list is written as
// [] (request filters leave it so).
struct Delete_Profile_Request {
  std::vector<std::string> Serials;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("devices", &Delete_Profile_Request::Serials));
};

// The answer: {"devices": {serial: status, ...}} ("SUCCESS" or
// "NOT_ACCESSIBLE").
struct Delete_Profile_Response {
  std::map<std::string, std::string> Response;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("devices", &Delete_Profile_Response::Response));
};

// Clears whatever profile each stored device named carries (profile_status
// "removed", profile_uuid and profile_assign_time emptied; also a device
// without a profile) and answers each requested serial number once. No
// profile UUID is taken and no profile record changes.
// A body that does not decode answers 400 "MALFORMED_REQUEST_BODY"; an empty
// list 400 "DEVICE_ID_REQUIRED". A store failure is the handler's error.
HandlerResult handleDeleteProfile(Server& server, Request& request);

}  // namespace quorvel
