#include "server/api/disown.h"

#include <utility>

#include "server/api/error_answer.h"
#include "server/base/debug.h"
#include "server/core/pipeline.h"
#include "server/devices/device.h"

namespace quorvel {

HandlerResult handleDisown(Server& server, Request& request) {
  HandlerAnswer result;
  Disown_Request disown_request;
  if (!readRequestBody(request, disown_request)) {
    return errorAnswer(400, "MALFORMED_REQUEST_BODY");
  }
  if (disown_request.Serials.empty()) {
    return errorAnswer(400, "DEVICE_ID_REQUIRED");
  }

  auto devices = server.db().GetDevices(disown_request.Serials);
  if (!devices) {
    return common::Fail(devices.error());
  }
  if (auto deleted = server.db().DeleteDevices(*devices); !deleted) {
    return common::Fail(deleted.error());
  }
  // Only the devices this request removed: one deleted meanwhile by another
  // request or a scheduled action is not this request's success.
  const auto found = DevicesBySerialNumber(*devices);

  Disown_Response response;
  for (const std::string& serial : disown_request.Serials)
    response.Disown_status[serial] = found.contains(serial) ? "SUCCESS" : "NOT_ACCESSIBLE";
  result.body = std::move(response);
  return result;
}

}  // namespace quorvel
