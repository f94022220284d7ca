// The control client: commands that send one request to a running server's
// control routes and print or save the answer. The HTTP status of an answer
// is never checked; a command fails only when the request cannot be sent,
// the answer cannot be read or decoded, or on its own checks (status 1).
#pragma once

#include <string>
#include <vector>

namespace quorvel {

// stop: POST /stop; prints "Simulator stopped".
void RequestStop(const std::vector<std::string>& args);
// log: GET /internal/log; writes the entries as an indented JSON array to
// the -output destination.
void RequestLog(const std::vector<std::string>& args);

}  // namespace quorvel
