// The time format of the simulator's own texts in the local zone, for any
// whole second the C library can place (also beyond what a clock's time
// point holds, as the report's far Retry-After ends need).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// `seconds` since the epoch as "2024-05-01T09:30:00+02:00" ("...Z" where the
// local zone is UTC); nothing when the C library cannot place it.
std::optional<std::string> FormatLocalSeconds(int64_t seconds);

}  // namespace quorvel
