// The control route "/clock": reads and moves the simulator clock. Like every
// control route it bypasses the API pipeline and is guarded by the control
// token. Errors use the plain-text error reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/record.h"
#include "server/core/server.h"

namespace quorvel {

// The answer of "/clock": the simulator's time and how far it is ahead of the
// system clock, in whole seconds.
struct ClockState {
  std::string Now;
  int64_t Offset_seconds = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("now", &ClockState::Now),
                      common::json::Field("offset_seconds", &ClockState::Offset_seconds));
};

// A move of the clock: exactly one of the two.
struct ClockMoveRequest {
  std::optional<std::string> Advance;  // a duration: "90s", "25h", "8d"
  std::optional<std::string> Set;      // a time string, not before the simulator's time

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("advance", &ClockMoveRequest::Advance),
                      common::json::Field("set", &ClockMoveRequest::Set));
};

// The clock as "/clock" shows it now.
ClockState CurrentClockState();

// "/clock": POST with {"advance": DURATION} or {"set": TIME} moves the clock
// forward (Server::MoveClock) and answers the new state; any other method
// answers the state. A body that cannot be read, that asks for both moves or
// for neither, or a move backwards or too far: 400 with the reason, and the
// clock stays where it was.
void handleClock(Server& server, ResponseWriter& response, Request& request);

}  // namespace quorvel
