// The simulator's counters, rendered for Prometheus at the control route
// "/metrics" (text exposition format 0.0.4): API requests by route, method
// and status, an answer-time histogram per route, scripted answers and 429
// periods per route, network faults of scripted answers per route and kind,
// scheduled events per action, jumps of the simulator clock, and the clock's
// offset and the store's current counts as gauges.
//
// Thread safety: Record and Render may be called from any thread at once;
// mu_ guards every counter.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "server/core/event_facts.h"

namespace quorvel {

// What the store holds right now, read when the metrics are rendered.
struct StoreCounts {
  int64_t devices = 0;        // stored devices
  int64_t sessions_open = 0;  // sessions that have not expired
  int64_t nonces = 0;         // stored OAuth nonces
  int64_t log_entries = 0;    // entries in the event log
};

class Metrics {
 public:
  // The upper bounds, in seconds, of the answer-time histogram's buckets
  // (+Inf comes last, implicitly).
  static const std::vector<double>& AnswerTimeBuckets();

  // Counts one logged event: an API exchange by route, method and status
  // with its answer time (until the answer was ready: a scripted delay is
  // not part of it), a scripted answer or 429 period by route, a
  // network fault by route and kind, a scheduled insertion or deletion by
  // action. An exchange whose fault sent no answer counts as a fault only.
  // Other events count nowhere.
  void Record(const EventFacts& facts);

  // Every metric in the text exposition format, with `store` as gauges.
  std::string Render(const StoreCounts& store) const;

 private:
  struct Histogram {
    std::vector<uint64_t> buckets;  // per bound of AnswerTimeBuckets, not cumulative
    uint64_t count = 0;
    double sum_seconds = 0;
  };

  // Distinct methods counted by name; beyond them, as kOtherMethod.
  static constexpr std::size_t kMaxMethods = 32;
  static constexpr const char* kOtherMethod = "(other)";

  mutable std::mutex mu_;          // guards everything below
  std::set<std::string> methods_;  // the methods counted by name
  std::map<std::tuple<std::string, std::string, int>, uint64_t> requests_;  // route, method, status
  std::map<std::string, Histogram> answer_times_;                           // by route
  std::map<std::pair<std::string, std::string>, uint64_t> scripted_;        // route, mark name
  std::map<std::pair<std::string, std::string>, uint64_t> faults_;          // route, fault name
  std::map<std::string, uint64_t> scheduled_;                               // by mark name
  uint64_t clock_jumps_ = 0;                                                // moves of the clock
};

}  // namespace quorvel
