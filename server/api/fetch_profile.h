// GET /profile?profile_uuid=...: a stored enrollment profile.
//
// Thread safety: handleFetchProfile may run on many request threads at once.
#pragma once

#include "server/core/server.h"

namespace quorvel {

// Answers the stored profile named by the first "profile_uuid" query value,
// as it was defined (its "devices" list as the definition received it).
// Below protocol version 2 the answer has no "support_email_address" and
// "Await_device_configured" false; the stored profile is not changed.
// A missing or empty parameter answers 400 "PROFILE_UUID_REQUIRED"; an
// unknown UUID 404 "PROFILE_NOT_FOUND". An unreadable protocol version
// answers status 0 with no body; a store failure is the handler's error. The
// request body is not read.
HandlerResult handleFetchProfile(Server& server, Request& request);

}  // namespace quorvel
