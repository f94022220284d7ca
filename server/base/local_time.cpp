/*
 * Turns a count of Unix seconds into local-zone RFC 3339 text with whole seconds, adding "Z" for a
 * zero offset or a signed hh:mm offset taken from tm_gmtoff; yields nothing when localtime_r
 * cannot place it.
 */
#include "server/base/local_time.h"

#include <cstdio>
#include <ctime>

namespace quorvel {

std::optional<std::string> FormatLocalSeconds(int64_t seconds) {
  const auto since_epoch = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&since_epoch, &local) == nullptr) return std::nullopt;
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(text, length);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long magnitude = offset < 0 ? -offset : offset;
  // Example: an offset of -19800 gives magnitude 19800, so 19800/3600 = 5 hours and 19800/60%60 =
  // 30 minutes, written "-05:30".
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                magnitude / 60 % 60);
  return out + text;
}

}  // namespace quorvel
