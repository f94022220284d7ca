// POST /devices: the current record of each device the MDM server names.
//
// Thread safety: handleDeviceDetails may run on many request threads at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "server/core/server.h"
#include "server/devices/device.h"

namespace quorvel {

// The request body: {"devices": [serial, ...]}. An empty list is written as
// [] (request filters leave it so).
struct Device_Details_Request {
  std::vector<std::string> Serials;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("devices", &Device_Details_Request::Serials));
};

// The answer: {"devices": {serial: device, ...}}, serial numbers in ascending
// order.
struct Device_Details_Response {
  std::map<std::string, Device> Devices;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("devices", &Device_Details_Response::Devices));
};

// Answers every requested serial number once: a stored device with
// "response_status" "SUCCESS" ("os" and "device_family" only for protocol
// version 2 and above; never "op_type", "op_date" or "mod_timestamp"), or an
// empty device with "response_status" "NOT_FOUND".
// A body that does not decode answers 400 "MALFORMED_REQUEST_BODY"; an empty
// list 400 "DEVICE_ID_REQUIRED". An unreadable protocol version answers
// status 0 with no body; a store failure is the handler's error.
HandlerResult handleDeviceDetails(Server& server, Request& request);

}  // namespace quorvel
