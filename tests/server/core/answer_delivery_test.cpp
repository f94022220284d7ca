#include "server/core/answer_delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <vector>

namespace quorvel {
namespace {

using std::chrono::milliseconds;

// A dribble sends every byte exactly once, never an empty piece, and its
// pauses add up to the time asked for.
TEST(AnswerDeliveryTest, DribblePlansCoverTheAnswerOverItsTime) {
  struct Case {
    std::size_t bytes;
    milliseconds over;
    std::size_t pieces;
    milliseconds pause;
  };
  const std::vector<Case> cases = {
      {1000, milliseconds(2000), 21, milliseconds(100)},
      {1000, milliseconds(1050), 11, milliseconds(105)},
      {5, milliseconds(2000), 5, milliseconds(500)},  // fewer bytes than steps
      {1, milliseconds(2000), 1, milliseconds(0)},
      {300, milliseconds(1), 2, milliseconds(1)},  // shorter than a step: still two pieces
      {0, milliseconds(2000), 0, milliseconds(0)},
  };
  for (const Case& c : cases) {
    const DribblePlan plan = PlanDribble(c.bytes, c.over);
    EXPECT_EQ(plan.pieces.size(), c.pieces) << c.bytes << " over " << c.over.count();
    EXPECT_EQ(plan.pause, c.pause) << c.bytes << " over " << c.over.count();
    EXPECT_EQ(std::accumulate(plan.pieces.begin(), plan.pieces.end(), std::size_t{0}), c.bytes);
    for (std::size_t piece : plan.pieces)
      EXPECT_GT(piece, 0u);
    if (plan.pieces.size() > 1) {
      EXPECT_LE(plan.pause * static_cast<int64_t>(plan.pieces.size() - 1), c.over);
    }
  }
}

// The entry's own delay wins over the route's latency; the fault comes from
// the entry alone.
TEST(AnswerDeliveryTest, EntryDelayComesBeforeRouteLatency) {
  struct Case {
    AnswerShape scripted;
    std::optional<DelayRange> latency;
    milliseconds delay;
    AnswerFault fault;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, milliseconds(0), AnswerFault::kNone},
      {{}, DelayRange{30, 30}, milliseconds(30), AnswerFault::kNone},
      {{.delay = DelayRange{5, 5}}, DelayRange{30, 30}, milliseconds(5), AnswerFault::kNone},
      {{.fault = AnswerFault::kReset}, DelayRange{30, 30}, milliseconds(30), AnswerFault::kReset},
      {{.delay = DelayRange{0, 0}, .fault = AnswerFault::kClose},
       DelayRange{30, 30},
       milliseconds(0),
       AnswerFault::kClose},
  };
  for (const Case& c : cases) {
    const AnswerDelivery delivery = ChooseDelivery(c.scripted, c.latency);
    EXPECT_EQ(delivery.delay, c.delay);
    EXPECT_EQ(delivery.fault, c.fault);
  }
  const AnswerDelivery dribble =
      ChooseDelivery({.fault = AnswerFault::kDribble, .dribble_ms = 700}, std::nullopt);
  EXPECT_EQ(dribble.dribble, milliseconds(700));
  EXPECT_FALSE(dribble.plain());
}

// What a handler asks for reaches the scope around it; outside a scope it
// goes nowhere, and scopes nest.
TEST(AnswerDeliveryTest, ShapingReachesTheInnermostScope) {
  ShapeAnswer({.delay = milliseconds(9)});  // no scope: ignored
  AnswerShapingScope outer;
  EXPECT_TRUE(outer.delivery().plain());
  {
    AnswerShapingScope inner;
    ShapeAnswer({.delay = milliseconds(5), .fault = AnswerFault::kTruncate});
    EXPECT_EQ(inner.delivery().delay, milliseconds(5));
    EXPECT_EQ(inner.delivery().fault, AnswerFault::kTruncate);
  }
  EXPECT_TRUE(outer.delivery().plain());
  ShapeAnswer({.fault = AnswerFault::kReset});
  EXPECT_EQ(outer.delivery().fault, AnswerFault::kReset);
}

}  // namespace
}  // namespace quorvel
