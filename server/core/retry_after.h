// The Retry-After periods of the simulated API routes, one per route path
// (the methods of a path share it), opened by scripted 429 answers. While a
// path's period runs, the scripted step answers every request to it (with a
// method the route serves) 429 before its sequence is looked at.
//
// A period is its end time and nothing more: it runs while now is before that
// time, so no thread or timer watches it; each request compares.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "server/base/utility.h"

namespace quorvel {

class RetryAfterPeriods {
 public:
  // The end time of `path`'s period when it is running at `now`.
  std::optional<TimePoint> RunningPeriodEnd(const std::string& path, TimePoint now) const;

  // Opens a period for `path` that runs until `end`, replacing the one it had.
  void Start(const std::string& path, TimePoint end);

 private:
  // Protected by mu_. Entries are only ever replaced, never removed: an ended
  // period is one whose end time has passed. A request takes mu_ only to read
  // or replace one entry, and no other lock under it.
  mutable common::Mutex mu_;
  std::map<std::string, TimePoint> end_by_path_ GUARDED_BY(mu_);
};

}  // namespace quorvel
