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
constexpr DeviceFieldSet kFetchOmits = {"response_status", "op_type", "op_date",
                                        "mod_timestamp",   "os",      "device_family"};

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
      server.db().GetDevicesPage(position.timestamp, position.offset, limit, kFetchOmits);
  // A page that could not be read is the empty page of an empty store.
  if (page.text.empty()) page.text = page.indented = "[]";
  if (has_cursor && page.text == "[]") return errorAnswer(400, "EXHAUSTED_CURSOR");
  const int64_t next_timestamp = page.next_timestamp;

  FetchResponse answer;
  answer.Cursor = encodeCursor(next_timestamp, page.next_offset);
  answer.Devices = {.text = std::move(page.text),
                    .indented = std::move(page.indented),
                    .indented_depth = Database::kPageTextDepth};
  answer.Fetched_until = FormatTime(std::chrono::system_clock::from_time_t(next_timestamp));
  answer.More_to_follow = page.more;

  return HandlerAnswer{.body = std::move(answer)};
}

}  // namespace quorvel
