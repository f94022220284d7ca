// The Retry-After periods of the simulated API routes, one per route path,
// opened by scripted 429 answers. (Being built.)
#pragma once

namespace quorvel {

class RetryAfterPeriods {};

}  // namespace quorvel
