// POST /devices/disown: releases the named devices from the organisation.
// They are deleted from the store, which records a "deleted" change for each
// that sync reports.
//
// Thread safety: handleDisown may run on many request threads at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "server/core/server.h"

namespace quorvel {

// The request body: {"devices": [serial, ...]}. An empty list is written as
// [] (request filters leave it so).
struct Disown_Request {
  std::vector<std::string> Serials;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("devices", &Disown_Request::Serials));
};

// The answer: {"devices": {serial: status, ...}}, serial numbers in
// ascending order.
struct Disown_Response {
  std::map<std::string, std::string> Disown_status;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("devices", &Disown_Response::Disown_status));
};

// Deletes every stored device named and answers each requested serial number
// once: "SUCCESS" when it was deleted, "NOT_ACCESSIBLE" when no device has
// it. A body that does not decode answers 400 "MALFORMED_REQUEST_BODY"; an
// empty list 400 "DEVICE_ID_REQUIRED". A store failure is the handler's
// error; devices deleted before it stay deleted.
HandlerResult handleDisown(Server& server, Request& request);

}  // namespace quorvel
