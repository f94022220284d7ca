// The control routes: the server's own routes for the control client. They
// bypass the API pipeline (no session, header or scripted-response handling)
// and answer every method. Errors use the plain-text error reply.
#pragma once

#include "server/core/server.h"

namespace quorvel {

// "/internal/log": every stored entry sorted by date, as compact
// {"entries": [...]} ({"entries":null} when the log is empty).
void handleReadLog(Server& server, ResponseWriter& response, Request& request);

// "/devices/add": inserts the posted {"devices": [...]} (devices whose serial
// number is stored already are skipped), logs "Add devices" with the devices
// as received, answers 200 with an empty body. A body that is not such an
// object: debug mode abandons the request, otherwise 500 with the error.
void handleAddDevice(Server& server, ResponseWriter& response, Request& request);

// "/stop": logs "Stop Server", shuts the server down (Exit) and signals the
// main thread, which ends the process about one second later.
void handleStop(Server& server, ResponseWriter& response, Request& request);

}  // namespace quorvel
