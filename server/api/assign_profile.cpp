/*
 * Validates a profile-assignment request and applies it to the stored devices. The handler decodes
 * the body, runs checkAssignReqErrors, looks up the profile, then loads the named devices, stamps
 * them with the profile and writes them back before building the per-serial answer. Each store
 * failure returns at once through common::Fail.
 */
#include "server/api/assign_profile.h"

#include <utility>

#include "server/api/error_answer.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/core/pipeline.h"
#include "server/devices/device.h"

namespace quorvel {

CheckResult checkAssignReqErrors(const Assign_Profile_Request& request) {
  CheckResult result;
  // An empty array passes: the answer then simply lists no device.
  if (!request.Devices) {
    dlog("Device id is required for 'Assign Profile'. Error response sent.");
    result = {.status = 400, .code = "DEVICE_ID_REQUIRED"};
  }
  // Checked second, so its code replaces DEVICE_ID_REQUIRED when both fail; e.g. an empty body
  // answers PROFILE_UUID_REQUIRED.
  if (request.Prof_uuid.empty()) {
    dlog("Profile uuid is required for 'Assign Profile'. Error response sent.");
    result = {.status = 400, .code = "PROFILE_UUID_REQUIRED"};
  }
  return result;
}

HandlerResult handleAssignProfile(Server& server, Request& request) {
  HandlerAnswer result;
  Assign_Profile_Request assign_request;
  if (!readRequestBody(request, assign_request)) {
    return errorAnswer(400, "MALFORMED_REQUEST_BODY");
  }
  if (CheckResult checked = checkAssignReqErrors(assign_request); checked.status != 0) {
    return errorAnswer(checked.status, std::move(checked.code));
  }

  auto profile = server.db().GetProfile(assign_request.Prof_uuid);
  if (!profile) {
    return common::Fail(profile.error());
  }
  // The outer value is the store call, the inner one the profile; an empty inner value means no
  // profile has that UUID.
  if (!*profile) {
    return errorAnswer(404, "PROFILE_NOT_FOUND");
  }
  const std::string& uuid = (*profile)->Profile_uuid;

  const std::vector<std::string>& serials = *assign_request.Devices;
  auto devices = server.db().GetDevices(serials);
  if (!devices) {
    return common::Fail(devices.error());
  }
  // One timestamp for the whole batch, so every device this request updates carries the same
  // assign time.
  const std::string now = CurrentTimeString();
  for (Device& device : *devices) {
    device.Profile_uuid = uuid;
    device.Profile_status = "assigned";
    device.Profile_assign_time = now;
  }
  if (auto updated = server.db().UpdateDevices(*devices); !updated) {
    return common::Fail(updated.error());
  }

  const auto found = DevicesBySerialNumber(*devices);
  Assign_Profile_Response response;
  response.Profile_uuid = uuid;
  // The requested serials are walked, not the found devices, so an unknown serial shows as
  // NOT_ACCESSIBLE; a serial sent twice becomes one map key.
  for (const std::string& serial : serials)
    response.DeviceStatuses[serial] = found.contains(serial) ? "SUCCESS" : "NOT_ACCESSIBLE";
  result.body = std::move(response);
  return result;
}

}  // namespace quorvel
