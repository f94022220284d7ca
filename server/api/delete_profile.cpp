/*
 * Reads the stored devices for the requested serial numbers, clears their profile fields in memory
 * and writes them all back in one update. It then answers each requested serial from the set of
 * devices that was read.
 */
#include "server/api/delete_profile.h"

#include <utility>

#include "server/api/error_answer.h"
#include "server/base/debug.h"
#include "server/core/pipeline.h"
#include "server/devices/device.h"

namespace quorvel {

HandlerResult handleDeleteProfile(Server& server, Request& request) {
  HandlerAnswer result;
  Delete_Profile_Request delete_request;
  if (!readRequestBody(request, delete_request)) {
    return errorAnswer(400, "MALFORMED_REQUEST_BODY");
  }
  // No profile UUID is needed: removal clears whatever profile a device has.
  if (delete_request.Serials.empty()) {
    dlog("Device id is required for 'Delete Profile'.");
    return errorAnswer(400, "DEVICE_ID_REQUIRED");
  }

  // The devices read here decide the answer: a requested serial that is missing from them is
  // answered NOT_ACCESSIBLE.
  auto devices = server.db().GetDevices(delete_request.Serials);
  if (!devices) {
    return common::Fail(devices.error());
  }
  for (Device& device : *devices) {
    device.Profile_status = "removed";
    device.Profile_uuid.clear();
    device.Profile_assign_time.clear();
  }
  // If the update fails, the whole request fails with no per-serial answers.
  if (auto updated = server.db().UpdateDevices(*devices); !updated) {
    return common::Fail(updated.error());
  }

  const auto found = DevicesBySerialNumber(*devices);
  Delete_Profile_Response response;
  for (const std::string& serial : delete_request.Serials)
    response.Response[serial] = found.contains(serial) ? "SUCCESS" : "NOT_ACCESSIBLE";
  result.body = std::move(response);
  return result;
}

}  // namespace quorvel
