/*
 * Decides when an issued session counts as expired by comparing its parsed expiry with the
 * simulated clock.
 */
#include "server/store/session_records.h"

#include <chrono>

#include "server/base/debug.h"
#include "server/base/sim_clock.h"
#include "server/base/utility.h"

namespace quorvel {

bool AuthConsumer::isExpired() const {
  auto expiry = ParseTimeString(Auth_token_expiry);
  if (!expiry) {
    dpanic(expiry.error());
    return true;
  }
  return *expiry < sim_clock::Now();
}

}  // namespace quorvel
