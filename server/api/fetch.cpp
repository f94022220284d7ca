#include "server/api/fetch.h"

#include <string>
#include <utility>

#include "server/api/cursor.h"
#include "server/api/error_answer.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/core/pipeline.h"

namespace quorvel {
namespace {

// Fetch lists devices as they are now: what the store records about the last
// change, and the fields only device details show, are left out.
void clearFetchOnlyFields(Device& device) {
  device.Response_status.clear();
  device.Op_type.clear();
  device.Op_date.clear();
  device.Mod_timestamp = 0;
  device.OS.clear();
  device.Device_family.clear();
}

}  // namespace

HandlerResult handleFetch(Server& server, Request& request) {
  FetchRequest fetch;
  if (!readRequestBody(request, fetch)) return errorAnswer(400, "MALFORMED_REQUEST_BODY");

  CursorPosition position;
  const bool has_cursor = !fetch.Cursor.empty();
  if (has_cursor) {
    auto decoded = decodeCursor(fetch.Cursor);
    if (!decoded) {
      dlog("%v", decoded.error());
      return errorAnswer(400, "INVALID_CURSOR");
    }
    position = *decoded;
  }
  const int64_t limit = normalizedPageSize(fetch.Limit);

  Database::DevicesPage page =
      server.db().GetDevicesPage(position.timestamp, position.offset, limit);
  if (has_cursor && page.devices.empty()) return errorAnswer(400, "EXHAUSTED_CURSOR");

  for (Device& device : page.devices)
    clearFetchOnlyFields(device);
  const int64_t next_timestamp = page.next_timestamp;

  FetchResponse answer;
  answer.Cursor = encodeCursor(next_timestamp, page.next_offset);
  answer.Devices = std::move(page.devices);
  answer.Fetched_until = FormatTime(std::chrono::system_clock::from_time_t(next_timestamp));
  answer.More_to_follow = page.more;

  return HandlerAnswer{.body = std::move(answer)};
}

}  // namespace quorvel
