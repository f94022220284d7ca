/*
 * Serves the "/clock" control route: a POST body is decoded into a ClockMoveRequest, checked and
 * turned into a deferred move, which Server::MoveClock runs. Any request that reaches the end,
 * moved or not, is answered with the clock state as JSON. moveOf only parses; the clock changes
 * only when the server calls the returned function, so a rejected body leaves it untouched.
 */
#include "server/control/clock_handlers.h"

#include <utility>

#include "server/base/sim_clock.h"
#include "server/control/json_answer.h"
#include "server/core/pipeline.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

// The move a request asks for, or the reason it asks for none that can be
// made.
common::Result<std::function<common::Result<sim_clock::Jump>()>> moveOf(const Request& request) {
  ClockMoveRequest move;
  if (auto decoded = readRequestBody(request, move); !decoded)
    return common::Fail("the body is not a clock move: " + decoded.error().message);
  // Equal presence covers both invalid cases: both keys given, or neither.
  if (move.Advance.has_value() == move.Set.has_value())
    return common::Fail("give exactly one of \"advance\" (e.g. \"25h\") and \"set\" (a time)");
  if (move.Advance) {
    auto duration = sim_clock::ParseDuration(*move.Advance);
    if (!duration) return common::Fail(duration.error());
    // The parsed duration is captured by value so the move can run later, inside MoveClock.
    return [by = *duration] { return sim_clock::Advance(by); };
  }
  auto time = ParseTimeString(*move.Set);
  if (!time) return common::Fail(time.error());
  return [to = *time] { return sim_clock::MoveTo(to); };
}

void writeState(ResponseWriter& response) {
  WriteJsonAnswer(response, CurrentClockState());
}

}  // namespace

ClockState CurrentClockState() {
  return {.Now = FormatTime(sim_clock::Now()), .Offset_seconds = sim_clock::OffsetSeconds()};
}

void handleClock(Server& server, ResponseWriter& response, Request& request) {
  if (request.method() == http::verb::post) {
    auto move = moveOf(request);
    if (!move) {
      WritePlainError(response, http::status::bad_request, move.error().message);
      return;
    }
    if (auto jumped = server.MoveClock(*move); !jumped) {
      WritePlainError(response, http::status::bad_request, jumped.error().message);
      return;
    }
  }
  writeState(response);
}

}  // namespace quorvel
