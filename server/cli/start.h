// The command "start": the one place that knows both the simulated API
// routes (api/) and the control routes (control/). It builds the server from
// the command-line options, applies the configuration files, registers every
// route, listens and waits for a stop.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

// Runs the simulator until it is stopped; ends the process.
void StartServer(const std::vector<std::string>& args);

}  // namespace quorvel
