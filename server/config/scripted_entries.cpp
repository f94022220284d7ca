/*
 * Defines g_sequence_counts_mu, one process-wide mutex with static storage duration.
 */
#include "server/config/scripted_entries.h"

#include "server/config/configuration.h"

namespace quorvel {

std::mutex g_sequence_counts_mu;

}  // namespace quorvel
