// `quorvel report`: reads an event log and reports how the client under test
// behaved.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

// The "report" command.
void RequestReport(const std::vector<std::string>& args);

}  // namespace quorvel
