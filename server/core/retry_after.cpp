/*
 * Reads and replaces each path's period end time under mu_, so a period one request opens is seen
 * by later requests on other threads.
 */
#include "server/core/retry_after.h"

namespace quorvel {

std::optional<TimePoint> RetryAfterPeriods::RunningPeriodEnd(const std::string& path,
                                                             TimePoint now) const {
  common::MutexLock lock(mu_);
  auto period = end_by_path_.find(path);
  // A period is over at its end time itself: when now equals the end, nothing is returned.
  if (period == end_by_path_.end() || !(now < period->second)) return std::nullopt;
  return period->second;
}

void RetryAfterPeriods::Start(const std::string& path, TimePoint end) {
  common::MutexLock lock(mu_);
  end_by_path_.insert_or_assign(path, end);
}

}  // namespace quorvel
