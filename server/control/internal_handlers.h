// The control routes for the log and the stop. Like every control route they
// bypass the API pipeline (no session, header or scripted-response handling)
// and answer every method. Errors use the plain-text error reply.
#pragma once

#include "server/core/server.h"

namespace quorvel {

// "/internal/log": every stored entry sorted by date, as compact
// {"entries": [...]} ({"entries":null} when the log is empty).
void handleReadLog(Server& server, ResponseWriter& response, Request& request);

// "/stop": logs "Stop Server", shuts the server down (Exit) and signals the
// main thread, which ends the process about one second later.
void handleStop(Server& server, ResponseWriter& response, Request& request);

}  // namespace quorvel
