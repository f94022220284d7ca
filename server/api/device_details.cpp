#include "server/api/device_details.h"

#include <utility>

#include "server/api/error_answer.h"
#include "server/base/debug.h"
#include "server/core/pipeline.h"

namespace quorvel {

HandlerResult handleDeviceDetails(Server& server, Request& request) {
  HandlerAnswer result;
  Device_Details_Request details_request;
  if (!readRequestBody(request, details_request)) {
    return errorAnswer(400, "MALFORMED_REQUEST_BODY");
  }
  if (details_request.Serials.empty()) {
    dlog("Device id required for 'Device Details'. Error response sent.");
    return errorAnswer(400, "DEVICE_ID_REQUIRED");
  }

  auto devices = server.db().GetDevices(details_request.Serials);
  if (!devices) {
    return common::Fail(devices.error());
  }

  const int64_t version = getServerProtocolVersion(request);
  if (version < 0) {
    dlog("Error parsing protocol version from request headers");
    return result;
  }

  // Every device found was asked for: the store matches serial numbers
  // exactly.
  Device_Details_Response response;
  for (Device& device : *devices) {
    if (version < 2) {
      device.OS.clear();
      device.Device_family.clear();
    }
    // Change bookkeeping is for sync, not for details.
    device.Op_type.clear();
    device.Op_date.clear();
    device.Mod_timestamp = 0;
    device.Response_status = "SUCCESS";
    std::string serial = device.Serial_number;
    response.Devices.insert_or_assign(std::move(serial), std::move(device));
  }
  // An unknown serial number listed twice keeps its one NOT_FOUND entry.
  for (const std::string& serial : details_request.Serials) {
    auto [entry, added] = response.Devices.try_emplace(serial);
    if (added) entry->second.Response_status = "NOT_FOUND";
  }
  result.body = std::move(response);
  return result;
}

}  // namespace quorvel
