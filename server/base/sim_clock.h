// The simulator clock: the one source of "now" for the whole program. It runs
// at the real rate from an offset to the system clock, 0 at start, and only
// ever moves forward: a control request jumps it ahead (to see 24-hour
// sessions, 7-day cursors or a day of scheduled churn in seconds), and
// -clock_start sets where it starts.
//
// Everything that dates or ages something reads it: time strings, log entry
// dates, store timestamps, session and token expiry, nonce age, cursors,
// Retry-After periods and the scheduled actions' due times. Elapsed-time
// measurements (how long an exchange took, client time-outs) stay on the
// steady clock: they measure real durations, not dates.
//
// Thread safety: Now and Offset are lock-free (one atomic offset) and may be
// called from any thread at any rate. Moves are serialised by the clock's own
// mutex, which is held only for the read-check-store of the offset and never
// while anything else is locked or called.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "server/base/utility.h"

namespace quorvel::sim_clock {

// The simulator's current time.
TimePoint Now();
// How far the simulator's time is ahead of the system clock (negative after a
// -clock_start in the past).
std::chrono::nanoseconds Offset();
// The offset in whole seconds, rounded toward zero, as GET /clock shows it.
int64_t OffsetSeconds();

// One move of the clock: its time just before and just after.
struct Jump {
  TimePoint from;
  TimePoint to;
};

// The longest single move, and the latest time the clock may reach: far
// beyond any test, well inside what a TimePoint can hold (year 2262).
inline constexpr std::chrono::seconds kLongestMove{int64_t{100} * 366 * 24 * 3600};

// Moves the clock `by` forward. A duration that is not positive, or that would
// carry the clock past kLongestMove from the system time, is an error and
// leaves the clock where it is.
common::Result<Jump> Advance(std::chrono::nanoseconds by);
// Moves the clock forward to `to`. A time in an earlier second than the
// simulator's current time is an error (the clock never goes back); a time in
// the current second leaves the clock where it is.
common::Result<Jump> MoveTo(TimePoint to);
// Sets where the clock stands now, in either direction: for start-up only,
// before anything has read the clock. A time more than kLongestMove away from
// the system time is an error and leaves the clock where it is.
common::Status StartAt(TimePoint start);

// A duration as the control route and client take it: a positive whole number
// followed by one unit, s, m, h or d ("90s", "25h", "8d").
common::Result<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace quorvel::sim_clock
