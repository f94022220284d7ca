// The one handler of the profile routes: /profile (GET fetches, POST
// defines) and /profile/devices (PUT assigns, DELETE removes). The pipeline
// lets through only the methods a route lists.
//
// Thread safety: handleProfile may run on many request threads at once.
#pragma once

#include "server/core/server.h"

namespace quorvel {

// Hands the request to handleFetchProfile (GET), handleDefineProfile (POST),
// handleAssignProfile (PUT) or handleDeleteProfile (DELETE) and returns its
// result unchanged; any other method gets status 0 and no body.
HandlerResult handleProfile(Server& server, Request& request);

}  // namespace quorvel
