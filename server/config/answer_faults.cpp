/*
 * Decodes and checks the latency and fault fields of scripted entries and route latencies, and
 * draws delays. readMilliseconds and readDelay turn a delay_ms JSON value into an optional
 * DelayRange. DecodeAnswerShape adds the fault name and the dribble length. checkAnswerShapes runs
 * these over every scripted list and latency entry when a configuration loads, so RouteLatencyFor
 * can later reread a latency without reporting errors.
 */
#include "server/config/answer_faults.h"

#include <array>
#include <cmath>
#include <utility>

#include "common/random.h"
#include "server/config/configuration.h"

namespace quorvel {
namespace {

struct FaultRow {
  AnswerFault fault;
  std::string_view name;
};
constexpr std::array<FaultRow, 5> kFaults = {{
    {AnswerFault::kReset, "reset"},
    {AnswerFault::kClose, "close"},
    {AnswerFault::kNoAnswer, "no_answer"},
    {AnswerFault::kTruncate, "truncate"},
    {AnswerFault::kDribble, "dribble"},
}};
// Must name the same faults as kFaults, because the unknown-fault error shows it as the set of
// valid names.
constexpr std::string_view kFaultList = "reset, close, no_answer, truncate, dribble";

// Built once for the range messages; with kLongestDelayMs at 600000 they read "at most 600000 (10
// minutes)".
const std::string kLongest = std::to_string(kLongestDelayMs);

// One bound of a delay: a whole number of milliseconds from 0 to the longest.
common::Result<int64_t> readMilliseconds(const common::json::Value& value, std::string_view what) {
  if (!value.is_number()) return common::Fail(std::string(what) + " must be a number");
  // The value is read as a double, so the checks below catch fractions and out-of-range values
  // before the cast to int64_t.
  const double ms = value.to_number<double>();
  if (ms < 0) return common::Fail(std::string(what) + " must not be negative");
  if (ms > static_cast<double>(kLongestDelayMs))
    return common::Fail(std::string(what) + " must be at most " + kLongest + " (10 minutes)");
  // Comes after the range check, so 1.5 fails as not whole, while 700000.5 fails as too large.
  if (ms != std::floor(ms)) return common::Fail(std::string(what) + " must be whole milliseconds");
  return static_cast<int64_t>(ms);
}

common::Result<std::optional<DelayRange>> readDelay(const common::json::Value& delay_ms) {
  // Null stands for an absent key and gives an empty optional, not an error.
  if (delay_ms.is_null()) return std::optional<DelayRange>();
  if (delay_ms.is_array()) {
    const common::json::Array& bounds = delay_ms.as_array();
    if (bounds.size() != 2) return common::Fail("delay_ms must be a number or [min, max]");
    auto min = readMilliseconds(bounds[0], "delay_ms min");
    if (!min) return common::Fail(std::move(min.error()));
    auto max = readMilliseconds(bounds[1], "delay_ms max");
    if (!max) return common::Fail(std::move(max.error()));
    // Equal bounds pass and give a fixed delay, so [200, 200] behaves like 200.
    if (*max < *min) return common::Fail("delay_ms [min, max] is reversed (max below min)");
    return std::optional<DelayRange>(DelayRange{.min_ms = *min, .max_ms = *max});
  }
  if (!delay_ms.is_number()) return common::Fail("delay_ms must be a number or [min, max]");
  auto fixed = readMilliseconds(delay_ms, "delay_ms");
  if (!fixed) return common::Fail(std::move(fixed.error()));
  // A single number becomes a range with equal ends, which DrawDelay treats as fixed.
  return std::optional<DelayRange>(DelayRange{.min_ms = *fixed, .max_ms = *fixed});
}

}  // namespace

std::string_view AnswerFaultName(AnswerFault fault) {
  for (const FaultRow& row : kFaults)
    if (row.fault == fault) return row.name;
  return "";
}

std::optional<AnswerFault> AnswerFaultNamed(std::string_view name) {
  // An empty name decodes to kNone rather than failing, so entries without a fault pass.
  if (name.empty()) return AnswerFault::kNone;
  for (const FaultRow& row : kFaults)
    if (row.name == name) return row.fault;
  return std::nullopt;
}

bool SendsNoAnswer(AnswerFault fault) {
  return fault == AnswerFault::kReset || fault == AnswerFault::kClose ||
         fault == AnswerFault::kNoAnswer;
}

common::Result<AnswerShape> DecodeAnswerShape(const common::json::Value& delay_ms,
                                              std::string_view fault,
                                              const std::optional<int64_t>& dribble_ms) {
  AnswerShape shape;
  auto delay = readDelay(delay_ms);
  if (!delay) return common::Fail(std::move(delay.error()));
  shape.delay = *delay;
  const std::optional<AnswerFault> named = AnswerFaultNamed(fault);
  if (!named) {
    return common::Fail("unknown fault \"" + std::string(fault) + "\" (one of " +
                        std::string(kFaultList) + ")");
  }
  shape.fault = *named;
  // dribble_ms is checked only when it is given. It is an error next to any other fault, and so is
  // 0 or more than 600000.
  if (dribble_ms) {
    if (shape.fault != AnswerFault::kDribble)
      return common::Fail("dribble_ms goes with \"fault\": \"dribble\" only");
    if (*dribble_ms <= 0 || *dribble_ms > kLongestDelayMs)
      return common::Fail("dribble_ms must be from 1 to " + kLongest + " (10 minutes)");
  }
  // A dribble without dribble_ms lasts kDefaultDribbleMs (2000). For other faults dribble_ms stays
  // 0.
  if (shape.fault == AnswerFault::kDribble)
    shape.dribble_ms = dribble_ms.value_or(kDefaultDribbleMs);
  return shape;
}

std::chrono::milliseconds DrawDelay(const DelayRange& range) {
  // Equal ends return min_ms without drawing, so a fixed delay takes nothing from the random
  // source.
  if (range.max_ms <= range.min_ms) return std::chrono::milliseconds(range.min_ms);
  // The +1 makes max_ms reachable, as [min_ms, max_ms] promises: [50, 400] spans 351 values.
  return std::chrono::milliseconds(range.min_ms +
                                   common::random::Intn(range.max_ms - range.min_ms + 1));
}

bool IsScriptedRoute(std::string_view path) {
  for (const ResponseListKey& row : kResponseListKeys)
    if (row.path == path) return true;
  return false;
}

common::Status checkAnswerShapes(const Configuration& configuration) {
  for (const ResponseListKey& row : kResponseListKeys) {
    const ResponseList& list = configuration.*row.list;
    // Absent lists are skipped; a present but empty list simply has no entries.
    if (!list) continue;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Response& entry = (*list)[i];
      auto shape = DecodeAnswerShape(entry.Delay_ms, entry.Fault, entry.Dribble_ms);
      if (!shape) {
        // The index names the entry, e.g. post_server_devices_responses[1], because
        // DecodeAnswerShape's message does not.
        return common::Fail(std::string(row.key) + "[" + std::to_string(i) +
                            "]: " + shape.error().message);
      }
    }
  }
  if (!configuration.Latency) return common::Ok();
  for (const auto& [path, latency] : *configuration.Latency) {
    const std::string where = "latency[\"" + path + "\"]: ";
    // Only paths in kResponseListKeys may carry a latency. /profile and /profile/devices each
    // appear twice there, and one match is enough.
    if (!IsScriptedRoute(path)) return common::Fail(where + "not an API route");
    auto delay = readDelay(latency.Delay_ms);
    if (!delay) return common::Fail(where + delay.error().message);
    // Unlike a scripted entry, a route latency with a null delay_ms is refused, since it would
    // delay nothing.
    if (!*delay) return common::Fail(where + "delay_ms is missing");
  }
  return common::Ok();
}

std::optional<DelayRange> RouteLatencyFor(const Configuration& configuration,
                                          std::string_view path) {
  if (!configuration.Latency) return std::nullopt;
  auto found = configuration.Latency->find(std::string(path));
  if (found == configuration.Latency->end()) return std::nullopt;
  auto delay = readDelay(found->second.Delay_ms);
  // A delay that does not decode gives no latency; checkAnswerShapes refuses such delays at load.
  return delay ? *delay : std::nullopt;
}

}  // namespace quorvel
