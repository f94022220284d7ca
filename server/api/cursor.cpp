/*
 * Encodes and decodes listing cursors and derives page sizes. decodeCursor reverses encodeCursor:
 * it decodes the Base64, splits the text at its first dash and parses each piece with parsePiece,
 * whose error quotes the whole decoded text.
 */
#include "server/api/cursor.h"

#include "common/base64.h"
#include "common/decimal.h"
#include "common/text_format.h"
#include "server/base/utility.h"

namespace quorvel {
namespace {

common::Result<int64_t> parsePiece(std::string_view piece, std::string_view decoded) {
  const auto value = common::ParseDecimal(piece);
  if (!value) {
    return common::Fail(common::Sprintf("cursor %q: %q is not a decimal integer", decoded, piece));
  }
  return *value;
}

}  // namespace

std::string encodeCursor(int64_t timestamp, int64_t offset) {
  return common::Base64Encode(common::Sprintf("%d-%d", timestamp, offset));
}

common::Result<CursorPosition> decodeCursor(std::string_view text) {
  const auto decoded = common::Base64Decode(text);
  if (!decoded) return common::Fail(common::Sprintf("cursor %q is not Base64", text));
  const std::string_view whole = *decoded;
  // With no dash, substr(0, npos) takes the whole text as the timestamp; e.g. "1700-3" gives
  // timestamp 1700 and offset 3, "1700" gives offset 0.
  const std::size_t dash = whole.find('-');
  CursorPosition position;
  auto timestamp = parsePiece(whole.substr(0, dash), whole);
  if (!timestamp) return common::Fail(timestamp.error());
  position.timestamp = *timestamp;
  if (dash == std::string_view::npos) return position;
  std::string_view rest = whole.substr(dash + 1);
  auto offset = parsePiece(rest.substr(0, rest.find('-')), whole);
  if (!offset) return common::Fail(offset.error());
  position.offset = *offset;
  return position;
}

bool isCursorExpired(int64_t timestamp) {
  // 128-bit: a far-past timestamp must not wrap around.
  return static_cast<__int128>(CurrentUnixTime()) - timestamp > kCursorLifetime;
}

int64_t normalizedPageSize(int64_t limit) {
  // e.g. a limit of 0 or 5000 gives 100, while 1000 is kept as it is.
  return limit < 1 || limit > kMaxPageSize ? kDefaultPageSize : limit;
}

}  // namespace quorvel
