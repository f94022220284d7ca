// What the server knows of a logged event beyond its event-log entry: the
// route, method, status and answer time of an API exchange, and whether a
// script, a Retry-After period or a scheduled action produced it. The live
// view and the metrics read these; the stored entry keeps its own format.
//
// Thread safety: plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/utility.h"
#include "server/config/answer_faults.h"

namespace quorvel {

// What made an event stand out.
enum class EventMark : uint8_t {
  kNone,
  kScripted,            // answered, wholly or for some devices, by a configured script
  kRetryAfter,          // a 429 of a scripted Retry-After period
  kScheduledInsertion,  // devices inserted by the configuration's scheduled insertion
  kScheduledDeletion,   // devices deleted by the configuration's scheduled deletion
  kClock,               // the simulator clock jumped
  kFault,               // a scripted network fault broke the answer
  kDelayed,             // the answer went out kLongDelayMs or more late
};

// The mark as the live view and the metrics name it ("" for kNone).
std::string_view EventMarkName(EventMark mark);

struct EventFacts {
  std::string route{};   // an API exchange's route path; "" for any other event
  std::string method{};  // the request's method; "" for any other event
  int status = 0;  // the answer's status; 0 for any other event and for a fault that sends none
  std::chrono::nanoseconds duration{0};  // from the request's arrival to its answer
  EventMark mark = EventMark::kNone;
  // The entry's date when it is not now: a scheduled event that fell due
  // during a clock jump is dated when it was due.
  std::optional<TimePoint> date{};
  AnswerFault fault = AnswerFault::kNone;  // how a script broke the answer

  bool isExchange() const { return status != 0 || fault != AnswerFault::kNone; }
};

}  // namespace quorvel
