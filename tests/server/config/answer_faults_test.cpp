/*
 * Checks the scripted-answer fields of a response entry (delay_ms, fault and dribble_ms) and the
 * per-route latency table. It checks that these decode from configuration JSON into an answer
 * shape, that bad values are refused at load with a message naming the list and entry index, and
 * that the latency table is looked up by path and replaced whole on merge. Each test first builds
 * a Configuration with NewConfigurationWithData, then calls DecodeAnswerShape, RouteLatencyFor,
 * DrawDelay or the fault-name functions on it. The fixture turns gDebug off around every test so
 * refusals come back as error values. The replay check depends on reseeding common::random before
 * each run of draws.
 */
#include "server/config/answer_faults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/random.h"
#include "server/base/debug.h"
#include "server/config/configuration.h"

namespace quorvel {
namespace {

using ::testing::HasSubstr;

// Refusals must come back as errors, so debug mode (whose dpanic would end
// the process) is off.
class AnswerFaultsTest : public ::testing::Test {
 protected:
  // Saving the value before clearing it lets TearDown put back whatever the process had, so later
  // tests in the same binary see gDebug unchanged.
  void SetUp() override {
    saved_debug_ = gDebug;
    gDebug = false;
  }
  void TearDown() override { gDebug = saved_debug_; }

 private:
  bool saved_debug_ = true;
};

// One scripted entry's fields, decoded from the JSON a configuration holds.
TEST_F(AnswerFaultsTest, DecodesEntryFields) {
  // A nullopt delay means the entry carries no delay_ms member at all, which must decode to no
  // delay rather than a zero range.
  struct Case {
    std::string entry;  // the entry's members beside "response" and "count"
    std::optional<DelayRange> delay;
    AnswerFault fault;
    int64_t dribble_ms;
  };
  // A single number becomes a range with equal ends, and 600000 is accepted as the top edge. A
  // fault may be combined with a delay, and "dribble" without dribble_ms takes kDefaultDribbleMs.
  const std::vector<Case> cases = {
      {"", std::nullopt, AnswerFault::kNone, 0},
      {R"("delay_ms": 0)", DelayRange{0, 0}, AnswerFault::kNone, 0},
      {R"("delay_ms": 40000)", DelayRange{40000, 40000}, AnswerFault::kNone, 0},
      {R"("delay_ms": [50, 400])", DelayRange{50, 400}, AnswerFault::kNone, 0},
      {R"("delay_ms": [7, 7])", DelayRange{7, 7}, AnswerFault::kNone, 0},
      {R"("delay_ms": 600000)", DelayRange{600000, 600000}, AnswerFault::kNone, 0},
      {R"("fault": "reset")", std::nullopt, AnswerFault::kReset, 0},
      {R"("fault": "close")", std::nullopt, AnswerFault::kClose, 0},
      {R"("fault": "no_answer")", std::nullopt, AnswerFault::kNoAnswer, 0},
      {R"("fault": "truncate", "delay_ms": 300)", DelayRange{300, 300}, AnswerFault::kTruncate, 0},
      {R"("fault": "dribble")", std::nullopt, AnswerFault::kDribble, kDefaultDribbleMs},
      {R"("fault": "dribble", "dribble_ms": 1500)", std::nullopt, AnswerFault::kDribble, 1500},
  };
  for (const Case& c : cases) {
    // For the reset case the text becomes {"get_session_responses": [{"response":
    // "expected_response", "count": 1, "fault": "reset"}]}; an empty entry adds no comma, so the
    // document stays valid JSON.
    const std::string text = R"({"get_session_responses": [{"response": "expected_response",)"
                             R"( "count": 1)" +
                             (c.entry.empty() ? "" : ", " + c.entry) + "}]}";
    auto configuration = NewConfigurationWithData(text);
    // The streamed message is only evaluated when the assertion fails, so error() is read only
    // when there is an error.
    ASSERT_TRUE(configuration.has_value()) << c.entry << ": " << configuration.error().message;
    // Every document built above holds exactly one entry in one list, so front() is that entry.
    const Response& entry = configuration->Session_responses->front();
    // Loading keeps the raw fields on the Response; turning them into a range, fault and dribble
    // time is this separate call.
    auto shape = DecodeAnswerShape(entry.Delay_ms, entry.Fault, entry.Dribble_ms);
    ASSERT_TRUE(shape.has_value()) << c.entry;
    EXPECT_EQ(shape->delay.has_value(), c.delay.has_value()) << c.entry;
    // Bounds are compared only when both sides hold a delay, since a difference in presence has
    // already been reported just above.
    if (shape->delay && c.delay) {
      EXPECT_EQ(shape->delay->min_ms, c.delay->min_ms) << c.entry;
      EXPECT_EQ(shape->delay->max_ms, c.delay->max_ms) << c.entry;
    }
    EXPECT_EQ(shape->fault, c.fault) << c.entry;
    EXPECT_EQ(shape->dribble_ms, c.dribble_ms) << c.entry;
  }
}

// Bad fields are refused at load, naming the list, the entry's place and
// what is wrong.
TEST_F(AnswerFaultsTest, RefusesBadEntriesNamingThem) {
  struct Case {
    std::string configuration;
    std::string message;
  };
  // Messages are matched as substrings, so a case may give only the start of the text, as the
  // reset-with-dribble case does. The first case shows that entry indexes count from zero.
  const std::vector<Case> cases = {
      {R"({"post_server_devices_responses": [{"response": "expected_response", "count": 1},
           {"response": "expected_response", "count": 1, "fault": "boom"}]})",
       "post_server_devices_responses[1]: unknown fault \"boom\""},
      {R"({"get_session_responses": [{"response": "bad_request", "fault": "Reset"}]})",
       "get_session_responses[0]: unknown fault \"Reset\""},
      {R"({"get_account_responses": [{"response": "x", "delay_ms": -1}]})",
       "get_account_responses[0]: delay_ms must not be negative"},
      {R"({"post_devices_sync_responses": [{"response": "x", "delay_ms": [400, 50]}]})",
       "post_devices_sync_responses[0]: delay_ms [min, max] is reversed"},
      {R"({"post_devices_sync_responses": [{"response": "x", "delay_ms": [-5, 50]}]})",
       "post_devices_sync_responses[0]: delay_ms min must not be negative"},
      {R"({"post_devices_responses": [{"response": "x", "delay_ms": 600001}]})",
       "post_devices_responses[0]: delay_ms must be at most 600000"},
      {R"({"post_devices_responses": [{"response": "x", "delay_ms": [0, 700000]}]})",
       "post_devices_responses[0]: delay_ms max must be at most 600000"},
      {R"({"post_devices_disown_responses": [{"response": "x", "delay_ms": [1, 2, 3]}]})",
       "post_devices_disown_responses[0]: delay_ms must be a number or [min, max]"},
      {R"({"post_profile_responses": [{"response": "x", "delay_ms": "100"}]})",
       "post_profile_responses[0]: delay_ms must be a number or [min, max]"},
      {R"({"get_profile_responses": [{"response": "x", "delay_ms": 1.5}]})",
       "get_profile_responses[0]: delay_ms must be whole milliseconds"},
      {R"({"put_profile_devices_responses": [{"response": "x", "dribble_ms": 500}]})",
       "put_profile_devices_responses[0]: dribble_ms goes with \"fault\": \"dribble\" only"},
      {R"({"delete_profile_devices_responses": [{"response": "x", "fault": "reset",
           "dribble_ms": 500}]})",
       "delete_profile_devices_responses[0]: dribble_ms goes with"},
      {R"({"get_session_responses": [{"response": "x", "fault": "dribble", "dribble_ms": 0}]})",
       "get_session_responses[0]: dribble_ms must be from 1 to 600000"},
      {R"({"latency": {"/nowhere": {"delay_ms": 10}}})", "latency[\"/nowhere\"]: not an API route"},
      {R"({"latency": {"/server/devices": {"delay_ms": [400, 50]}}})",
       "latency[\"/server/devices\"]: delay_ms [min, max] is reversed"},
      {R"({"latency": {"/server/devices": {}}})",
       "latency[\"/server/devices\"]: delay_ms is missing"},
  };
  // Every document here must fail as a whole, leaving no configuration at all.
  for (const Case& c : cases) {
    auto configuration = NewConfigurationWithData(c.configuration);
    ASSERT_FALSE(configuration.has_value()) << c.configuration;
    EXPECT_THAT(configuration.error().message, HasSubstr(c.message)) << c.configuration;
  }
}

// Lookup is by exact path. A route absent from the table gives nullopt, not a zero delay.
TEST_F(AnswerFaultsTest, RouteLatencyIsFoundByPathAndMergedWhole) {
  auto base = NewConfigurationWithData(
      R"({"latency": {"/server/devices": {"delay_ms": [50, 400]}, "/session": {"delay_ms": 20}}})");
  ASSERT_TRUE(base.has_value()) << base.error().message;
  auto fetch = RouteLatencyFor(*base, "/server/devices");
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(fetch->min_ms, 50);
  EXPECT_EQ(fetch->max_ms, 400);
  EXPECT_FALSE(RouteLatencyFor(*base, "/devices/sync").has_value());

  // A later file's table replaces the whole table; one without leaves it.
  auto other = NewConfigurationWithData(R"({"latency": {"/devices/sync": {"delay_ms": 5}}})");
  ASSERT_TRUE(other.has_value());
  // Merging works on a copy so that base keeps its own table for comparison.
  Configuration merged = *base;
  // A later document without a "latency" key leaves the earlier table in place.
  merged.MergeConfiguration(*NewConfigurationWithData("{}"));
  EXPECT_TRUE(RouteLatencyFor(merged, "/session").has_value());
  merged.MergeConfiguration(*other);
  // /session is gone because the later table replaced the whole map instead of being added to it.
  EXPECT_FALSE(RouteLatencyFor(merged, "/session").has_value());
  EXPECT_EQ(RouteLatencyFor(merged, "/devices/sync")->min_ms, 5);
}

// A configuration without the new fields encodes as before: nothing is added.
TEST_F(AnswerFaultsTest, EntriesWithoutTheFieldsEncodeAsBefore) {
  // The exact text shows that no delay_ms, fault or dribble_ms keys are written when they were not
  // given.
  auto configuration = NewConfigurationWithData(
      R"({"get_session_responses": [{"response": "bad_request", "count": 2}]})");
  ASSERT_TRUE(configuration.has_value());
  auto text = common::json::Encode(*configuration);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"get_session_responses":[{"response":"bad_request","count":2}]})");
}

// A random delay stays inside its range, reaches both ends, and replays with
// the same seed.
TEST_F(AnswerFaultsTest, RandomDelaysStayInRangeAndReplay) {
  // The range is inclusive, so it holds four values; 200 draws give each of them many chances to
  // appear.
  const DelayRange range{.min_ms = 10, .max_ms = 13};
  // Seeding before the first run of draws makes the sequence reproducible for the second run.
  common::random::Seed(42);
  std::vector<int64_t> first;
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const int64_t ms = DrawDelay(range).count();
    ASSERT_GE(ms, 10);
    ASSERT_LE(ms, 13);
    first.push_back(ms);
    seen.insert(ms);
  }
  // Seeing both 10 and 13 shows that each end of the range can be drawn.
  EXPECT_EQ(seen, (std::set<int64_t>{10, 11, 12, 13}));
  // The same seed must restart the same sequence, draw for draw, which the second loop checks by
  // index.
  common::random::Seed(42);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(DrawDelay(range).count(), first[i]) << i;
}

// Every fault other than kNone must map to a name and back to itself.
TEST_F(AnswerFaultsTest, FaultNamesRoundTrip) {
  for (AnswerFault fault : {AnswerFault::kReset, AnswerFault::kClose, AnswerFault::kNoAnswer,
                            AnswerFault::kTruncate, AnswerFault::kDribble}) {
    EXPECT_EQ(AnswerFaultNamed(AnswerFaultName(fault)), fault);
  }
  // The empty name maps to a present kNone. A wrong-case name gives nullopt, matching the "Reset"
  // refusal at load.
  EXPECT_EQ(AnswerFaultNamed(""), AnswerFault::kNone);
  EXPECT_FALSE(AnswerFaultNamed("RESET").has_value());
}

}  // namespace
}  // namespace quorvel
