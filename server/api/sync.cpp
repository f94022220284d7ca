/*
 * Checks a required sync cursor and its age, then reads one page of change records after the
 * cursor's timestamp and offset. It answers that page with the cursor for the next page, and keeps
 * op_type and op_date in the records.
 */
#include "server/api/sync.h"

#include <string>
#include <utility>

#include "server/api/cursor.h"
#include "server/api/error_answer.h"
#include "server/base/debug.h"
#include "server/core/pipeline.h"

namespace quorvel {
namespace {

// A change record keeps what was done and when (op_type, op_date); the
// store's own timestamp and the fields only device details show go.
constexpr DeviceFieldSet kSyncOmits = {"response_status", "mod_timestamp", "os", "device_family"};

}  // namespace

HandlerResult handleSync(Server& server, Request& request) {
  SyncRequest sync;
  if (!readRequestBody(request, sync)) return errorAnswer(400, "MALFORMED_REQUEST_BODY");
  if (sync.Cursor.empty()) return errorAnswer(400, "CURSOR_REQUIRED");
  auto position = decodeCursor(sync.Cursor);
  // The cursor must decode before its age can be judged, so an undecodable cursor answers
  // INVALID_CURSOR, never EXPIRED_CURSOR.
  if (!position) return errorAnswer(400, "INVALID_CURSOR");
  const int64_t limit = normalizedPageSize(sync.Limit);
  if (isCursorExpired(position->timestamp)) return errorAnswer(400, "EXPIRED_CURSOR");

  Database::ChangesPage page =
      server.db().GetDeviceChangesAfter(position->timestamp, position->offset, limit, kSyncOmits);
  // page.error carries the store's failure. When it holds one, the handler returns that error
  // instead of a page.
  if (!page.error) return common::Fail(page.error.error());

  SyncResponse answer;
  answer.Cursor = encodeCursor(page.next_timestamp, page.next_offset);
  // When changes_null is set, Devices stays default, but the cursor and more_to_follow are still
  // filled in.
  if (!page.changes_null)
    answer.Devices = {.text = std::move(page.text),
                      .indented = std::move(page.indented),
                      .indented_depth = Database::kPageTextDepth};
  answer.More_to_follow = page.more;
  return HandlerAnswer{.body = std::move(answer)};
}

}  // namespace quorvel
