// How one answer travels to its client when a script or a route's latency
// says so: after a delay, and perhaps broken by a network fault (a reset, a
// close without answer, no answer at all, half a body, or the answer
// dribbled out in small pieces). The pipeline chooses the delivery and hands
// it to the HTTP layer with ShapeAnswer; the connection carries it out on its
// own timers, so that a delayed or dribbled answer holds no thread.
//
// Delays are wall-clock time (steady timers), not simulator-clock time.
//
// Thread safety: ShapeAnswer and AnswerShapingScope work on the calling
// thread's own slot; the rest are pure functions (ChooseDelivery draws from
// the process-wide random source, which guards itself).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "server/config/answer_faults.h"

namespace quorvel {

struct AnswerDelivery {
  std::chrono::milliseconds delay{0};      // before anything is sent (or broken)
  AnswerFault fault = AnswerFault::kNone;  // what happens instead of a plain write
  std::chrono::milliseconds dribble{0};    // how long a kDribble lasts

  bool plain() const { return delay.count() == 0 && fault == AnswerFault::kNone; }
};

// The delivery of one answer: a scripted entry's own delay (drawn now when
// it is a range), else the route's background latency; the entry's fault.
AnswerDelivery ChooseDelivery(const AnswerShape& scripted, std::optional<DelayRange> route_latency);

// Called from inside a route handler: the request's answer goes out as
// `delivery` says instead of at once. Outside a handler it does nothing.
void ShapeAnswer(const AnswerDelivery& delivery);

// The HTTP layer's side: opened around a handler's run, it collects what
// the handler asked for with ShapeAnswer (plain when nothing).
class AnswerShapingScope {
 public:
  AnswerShapingScope();
  ~AnswerShapingScope();
  AnswerShapingScope(const AnswerShapingScope&) = delete;
  AnswerShapingScope& operator=(const AnswerShapingScope&) = delete;

  const AnswerDelivery& delivery() const { return delivery_; }

 private:
  AnswerDelivery delivery_;
  AnswerDelivery* outer_;
};

// How a dribbled answer of `bytes` bytes is cut: the size of each piece, in
// order, and the pause between two pieces, so that the first piece goes at
// once and the last when `over` has passed. A piece every
// kDribbleStep or so, at least two pieces, never an empty one (an answer of
// one byte is one piece).
struct DribblePlan {
  std::vector<std::size_t> pieces;
  std::chrono::milliseconds pause{0};
};
inline constexpr std::chrono::milliseconds kDribbleStep{100};
DribblePlan PlanDribble(std::size_t bytes, std::chrono::milliseconds over);

}  // namespace quorvel
