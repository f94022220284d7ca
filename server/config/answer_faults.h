// Latency and network faults of scripted answers: the optional fields an
// entry of a scripted sequence may carry ("delay_ms", "fault",
// "dribble_ms"), a route's background latency (the configuration's
// "latency" object), their decoded form and the checks a configuration
// passes when it is loaded. How an answer is then delayed or broken on its
// connection is the HTTP layer's (core/answer_delivery.h).
//
// Delays are wall-clock durations on the connection's timers; they do not
// follow the simulator clock.
//
// Thread safety: pure functions and plain values. DrawDelay draws from the
// process-wide random source, which guards itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/record.h"

namespace quorvel {

// What happens to the connection instead of (or while) the answer is sent.
enum class AnswerFault : uint8_t {
  kNone,
  kReset,     // a TCP reset before any byte of the answer
  kClose,     // a clean close without an answer
  kNoAnswer,  // the connection stays open and nothing is sent
  kTruncate,  // the headers and half the body, then a close
  kDribble,   // the answer in small pieces spread over a while
};

// "reset", "close", "no_answer", "truncate", "dribble"; "" for kNone.
std::string_view AnswerFaultName(AnswerFault fault);
// The fault a name stands for; nothing for an unknown name ("" is kNone).
std::optional<AnswerFault> AnswerFaultNamed(std::string_view name);
// Whether the client gets no status line at all.
bool SendsNoAnswer(AnswerFault fault);

// Delays may not be longer than this.
inline constexpr int64_t kLongestDelayMs = 10 * 60 * 1000;
// From this delay on an answer counts as slow: the live view marks it and
// `quorvel report` looks at what the client did next.
inline constexpr int64_t kLongDelayMs = 1000;
// How long a dribble lasts when the entry does not say.
inline constexpr int64_t kDefaultDribbleMs = 2000;

// A delay in milliseconds: fixed when both ends are equal, else drawn
// uniformly from [min_ms, max_ms].
struct DelayRange {
  int64_t min_ms = 0;
  int64_t max_ms = 0;
};

// The decoded latency and fault of one scripted entry (or a route's
// background latency, which has no fault).
struct AnswerShape {
  std::optional<DelayRange> delay{};
  AnswerFault fault = AnswerFault::kNone;
  int64_t dribble_ms = 0;  // for kDribble only

  bool empty() const { return !delay && fault == AnswerFault::kNone; }
};

// Reads the fields as a configuration holds them. `delay_ms` is null
// (absent), a whole number of milliseconds or [min, max]; `fault` is "" or a
// fault name; `dribble_ms` goes with "dribble" only. Errors say what is wrong
// with which field, without naming the entry (the caller does).
common::Result<AnswerShape> DecodeAnswerShape(const common::json::Value& delay_ms,
                                              std::string_view fault,
                                              const std::optional<int64_t>& dribble_ms);

// The delay to apply now: the fixed value, or a uniform draw from the
// program's one random source (so that -seed replays it).
std::chrono::milliseconds DrawDelay(const DelayRange& range);

// A route's background latency: {"delay_ms": 120} or {"delay_ms": [50, 400]}.
struct RouteLatency {
  common::json::Value Delay_ms;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("delay_ms", &RouteLatency::Delay_ms));
};
// By route path ("/server/devices").
using LatencyTable = std::map<std::string, RouteLatency>;

// The API routes a latency may name.
bool IsScriptedRoute(std::string_view path);

struct Configuration;

// Checks the latency and fault fields of every scripted entry and every
// route latency of `configuration`; the first bad one is the error, naming
// it: "post_server_devices_responses[1]: unknown fault \"boom\" ...",
// "latency[\"/server/devices\"]: ...".
common::Status checkAnswerShapes(const Configuration& configuration);

// The background latency of `path`, when the configuration gives one.
// REQUIRES: the configuration passed checkAnswerShapes.
std::optional<DelayRange> RouteLatencyFor(const Configuration& configuration,
                                          std::string_view path);

}  // namespace quorvel
