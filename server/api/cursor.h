// Listing cursors: the position (timestamp, offset) that fetch and sync hand
// out with every page and take back with the next request. The timestamp is
// in seconds since the Unix epoch; the offset counts the records of exactly
// that second already handed out, in the listing order. The text is the
// standard Base64 of "<timestamp>-<offset>"; one encoding serves both routes.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvel {

// The default page size, and the largest accepted one; a limit outside 1 to
// kMaxPageSize gets the default.
inline constexpr int64_t kDefaultPageSize = 100;
inline constexpr int64_t kMaxPageSize = 1000;
// A sync cursor expires this many seconds after its timestamp.
inline constexpr int64_t kCursorLifetime = 7 * 24 * 60 * 60;

struct CursorPosition {
  int64_t timestamp = 0;
  int64_t offset = 0;
};

std::string encodeCursor(int64_t timestamp, int64_t offset);
// The position a cursor holds. Errors: text that is not Base64, a first piece
// (before "-") or second piece that is not a signed decimal integer. A text
// without "-" has offset 0; pieces after the second are ignored.
common::Result<CursorPosition> decodeCursor(std::string_view text);
// True when `timestamp` lies more than kCursorLifetime seconds before now.
bool isCursorExpired(int64_t timestamp);
// The page size to use for a requested limit.
int64_t normalizedPageSize(int64_t limit);

}  // namespace quorvel
