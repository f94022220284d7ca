// POST /devices/sync ("Sync"): the change records written since a cursor
// (every insertion, modification and deletion of a device), page by page.
//
// Thread safety: the handler runs on many request threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "server/api/fetch.h"
#include "server/core/server.h"
#include "server/devices/device.h"

namespace quorvel {

// The request body of sync has the layout of fetch's.
using SyncRequest = FetchRequest;

struct SyncResponse {
  std::string Cursor;
  // The page as one JSON list of the change records' answer forms (as in
  // FetchResponse). Null (rather than []) only when the cursor skips records
  // and no change record at all exists from its second on.
  common::json::RawJson Devices;
  bool More_to_follow = false;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("cursor", &SyncResponse::Cursor, common::json::kOmitEmpty),
      common::json::Field("devices", &SyncResponse::Devices),
      common::json::Field("more_to_follow", &SyncResponse::More_to_follow));
};

// Answers: 400 "MALFORMED_REQUEST_BODY", 400 "CURSOR_REQUIRED", 400
// "INVALID_CURSOR", 400 "EXPIRED_CURSOR" (older than seven days), or the
// page; a store failure is the handler's error.
HandlerResult handleSync(Server& server, Request& request);

}  // namespace quorvel
