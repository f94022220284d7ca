// The request filters of the API routes whose requests carry a device list:
// each takes the serial numbers a scripted response answers for out of the
// request body, so that the handler answers only for the rest.
//
// All five follow the same steps and differ only in the request record they
// decode and the list field they rewrite:
//   1. decode the body as the record; on failure log "Invalid request" and
//      return no request;
//   2. drop every entry of the list equal (exact comparison) to one of the
//      given serial numbers, keeping the order; an emptied list is an empty
//      list (written [], except that Profile leaves an empty "devices" out),
//      and an absent list (Assign_Profile_Request's) stays absent;
//   3. make the compact JSON of the whole record the request body, so keys the
//      record does not know are dropped and the other fields are written by
//      their own rules;
//   4. return the request (Content-Length is left as it was).
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/core/http_server.h"

namespace quorvel {

// A request filter, as RemoveDevicesFunc (server.h) holds it.
using RequestFilter = std::optional<Request> (*)(const Request& request,
                                                 const std::vector<std::string>& serials);

// POST /devices: Device_Details_Request, list Serials.
extern const RequestFilter deviceDetailsRemoveDevicesListFromRequest;
// POST /devices/disown: Disown_Request, list Serials.
extern const RequestFilter disownRemoveDevicesListFromRequest;
// POST /profile: Profile, list Devices.
extern const RequestFilter defineProfileRemoveDevicesListFromRequest;
// PUT /profile/devices: Assign_Profile_Request, list Devices.
extern const RequestFilter assignProfileRemoveDevicesListFromRequest;
// DELETE /profile/devices: Delete_Profile_Request, list Serials.
extern const RequestFilter deleteProfileRemoveDevicesListFromRequest;

}  // namespace quorvel
