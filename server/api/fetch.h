// POST /server/devices ("Fetch"): the organisation's current devices, page by
// page in the listing order, each page with the cursor of the next one.
//
// Thread safety: the handler runs on many request threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/raw_json.h"
#include "common/json/record.h"
#include "server/core/server.h"
#include "server/devices/device.h"

namespace quorvel {

// The request body of fetch, and of sync (same layout).
struct FetchRequest {
  std::string Cursor;  // from an earlier answer; empty for the first fetch
  int64_t Limit = 0;   // wanted page size

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("cursor", &FetchRequest::Cursor, common::json::kOmitEmpty),
      common::json::Field("limit", &FetchRequest::Limit, common::json::kOmitEmpty));
};

struct FetchResponse {
  std::string Cursor;
  // The page as one JSON list of the devices' answer forms, rendered from the
  // stored records once and sent and logged as it is.
  common::json::RawJson Devices;
  std::string Fetched_until;  // the cursor's second as a time string
  bool More_to_follow = false;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("cursor", &FetchResponse::Cursor),
                      common::json::Field("devices", &FetchResponse::Devices),
                      common::json::Field("fetched_until", &FetchResponse::Fetched_until),
                      common::json::Field("more_to_follow", &FetchResponse::More_to_follow));
};

// Answers: 400 "MALFORMED_REQUEST_BODY", 400 "INVALID_CURSOR", 400
// "EXHAUSTED_CURSOR" (a cursor was sent and nothing follows it), or the page.
// A limit outside 1 to 1000 gives pages of 100. The cursor's age is not
// checked.
HandlerResult handleFetch(Server& server, Request& request);

}  // namespace quorvel
