// GET /account: the running configuration's account, trimmed to what the
// client's protocol version knows.
#pragma once

#include "server/core/server.h"

namespace quorvel {

// Version below 2: no "admin_id"; below 3: no "org_type", "org_version" or
// "urls". A missing or unreadable version answers 200 with body null, and so
// does a configuration without an account.
HandlerResult handleAccount(Server& server, Request& request);

}  // namespace quorvel
