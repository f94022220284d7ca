#include "server/base/sim_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The clock is process-wide and only moves forward: every test moves it on
// from wherever it stands.

TEST(SimClockTest, ParsesDurationsOfOneUnit) {
  struct Case {
    const char* text;
    std::optional<std::chrono::seconds> want;  // nothing: refused
  };
  const Case cases[] = {
      {"1s", 1s},
      {"90s", 90s},
      {"5m", 300s},
      {"25h", 25h},
      {"8d", 8 * 24h},
      {"007s", 7s},
      {"0s", {}},
      {"-5s", {}},
      {"+5s", {}},
      {"5", {}},
      {"h", {}},
      {"", {}},
      {"1.5h", {}},
      {"5 s", {}},
      {"5S", {}},
      {"5w", {}},
      {"2h30m", {}},
      {"s5", {}},
      {"36600d", 36600 * 24h},
      {"36601d", {}},
      {"99999999999999999999999d", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = sim_clock::ParseDuration(c.text);
    EXPECT_EQ(parsed.has_value(), c.want.has_value());
    if (parsed && c.want) {
      EXPECT_EQ(*parsed, *c.want);
    }
    if (!parsed) {
      EXPECT_NE(parsed.error().message.find(c.text), std::string::npos);
    }
  }
}

TEST(SimClockTest, AdvanceMovesNowAndTheOffsetAndTheHelpersFollow) {
  const TimePoint before = sim_clock::Now();
  const auto offset_before = sim_clock::Offset();
  auto jump = sim_clock::Advance(25h);
  ASSERT_TRUE(jump.has_value());
  EXPECT_GE(jump->from, before);
  EXPECT_EQ(jump->to - jump->from, 25h);
  EXPECT_EQ(sim_clock::Offset() - offset_before, 25h);
  EXPECT_GE(sim_clock::Now(), jump->to);
  EXPECT_LT(sim_clock::Now(), jump->to + 5s);
  // The time helpers read the same clock.
  EXPECT_GE(CurrentUnixTime(), UnixSeconds(jump->to));
  auto shown = ParseTimeString(CurrentTimeString());
  ASSERT_TRUE(shown.has_value());
  EXPECT_GE(*shown + 1s, jump->to);
}

TEST(SimClockTest, RefusesToGoBackOrNowhereAndStaysWhereItWas) {
  ASSERT_TRUE(sim_clock::Advance(1h).has_value());
  const auto offset = sim_clock::Offset();
  EXPECT_FALSE(sim_clock::Advance(0s).has_value());
  EXPECT_FALSE(sim_clock::Advance(-1s).has_value());
  auto back = sim_clock::MoveTo(sim_clock::Now() - 2s);
  ASSERT_FALSE(back.has_value());
  EXPECT_NE(back.error().message.find("never goes back"), std::string::npos);
  EXPECT_FALSE(sim_clock::Advance(sim_clock::kLongestMove + 1s).has_value());
  EXPECT_EQ(sim_clock::Offset(), offset);
}

TEST(SimClockTest, SetMovesToTheTimeAndWithinTheCurrentSecondStays) {
  const TimePoint target =
      std::chrono::floor<std::chrono::seconds>(sim_clock::Now()) + std::chrono::hours(7 * 24);
  auto jump = sim_clock::MoveTo(target);
  ASSERT_TRUE(jump.has_value());
  EXPECT_EQ(jump->to, target);
  EXPECT_EQ(UnixSeconds(sim_clock::Now()), UnixSeconds(target));  // within the second
  const auto offset = sim_clock::Offset();
  // The start of the current second: allowed, and the clock does not step
  // back by the part of the second that has passed.
  auto same = sim_clock::MoveTo(std::chrono::floor<std::chrono::seconds>(sim_clock::Now()));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->from, same->to);
  EXPECT_EQ(sim_clock::Offset(), offset);
}

TEST(SimClockTest, StartAtSetsTheClockEitherWay) {
  EXPECT_FALSE(sim_clock::StartAt(TimePoint::max()).has_value());
  EXPECT_FALSE(sim_clock::StartAt(TimePoint::min()).has_value());
  const TimePoint past = TimePoint(std::chrono::seconds(1'600'000'000));
  ASSERT_TRUE(sim_clock::StartAt(past).has_value());
  EXPECT_LT(sim_clock::OffsetSeconds(), 0);
  EXPECT_GE(sim_clock::Now(), past);
  EXPECT_LT(sim_clock::Now(), past + 5s);
}

}  // namespace
}  // namespace quorvel
