/*
 * Decides how one answer is delivered, carries that decision from a route handler to the HTTP
 * layer through a per-thread slot, and cuts a dribbled answer into pieces. AnswerShapingScope
 * points the slot at its own delivery while it lives and restores the outer pointer when it ends,
 * so nested scopes stack and ShapeAnswer always writes into the innermost one.
 */
#include "server/core/answer_delivery.h"

#include <algorithm>

namespace quorvel {
namespace {

// The delivery the handler running on this thread asked for.
thread_local AnswerDelivery* t_delivery = nullptr;

}  // namespace

AnswerDelivery ChooseDelivery(const AnswerShape& scripted,
                              std::optional<DelayRange> route_latency) {
  AnswerDelivery delivery;
  // A scripted delay wins; the route's latency applies only when the entry has none.
  if (scripted.delay) {
    delivery.delay = DrawDelay(*scripted.delay);
  } else if (route_latency) {
    delivery.delay = DrawDelay(*route_latency);
  }
  delivery.fault = scripted.fault;
  if (scripted.fault == AnswerFault::kDribble)
    delivery.dribble = std::chrono::milliseconds(scripted.dribble_ms);
  return delivery;
}

void ShapeAnswer(const AnswerDelivery& delivery) {
  if (t_delivery != nullptr) *t_delivery = delivery;
}

AnswerShapingScope::AnswerShapingScope() : outer_(t_delivery) {
  t_delivery = &delivery_;
}

AnswerShapingScope::~AnswerShapingScope() {
  t_delivery = outer_;
}

DribblePlan PlanDribble(std::size_t bytes, std::chrono::milliseconds over) {
  DribblePlan plan;
  if (bytes == 0) return plan;
  // Example: 350 bytes over 300 ms gives 3 steps and a count of 4, so the pieces are 88, 88, 87
  // and 87 with a 100 ms pause.
  const auto steps = static_cast<std::size_t>(std::max<int64_t>(over / kDribbleStep, 1));
  const std::size_t count = std::clamp<std::size_t>(steps + 1, 1, bytes);
  const std::size_t base = bytes / count;
  std::size_t rest = bytes % count;
  for (std::size_t i = 0; i < count; ++i) {
    plan.pieces.push_back(base + (rest > 0 ? 1 : 0));
    if (rest > 0) --rest;
  }
  if (count > 1) plan.pause = over / static_cast<int64_t>(count - 1);
  return plan;
}

}  // namespace quorvel
