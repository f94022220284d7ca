// The opt-in guard of the control routes. By default they are open to
// anyone who reaches the port, as a simulator in a test lab is meant to be.
// With -control_token set, a control request must carry
// "Authorization: Bearer <token>"; HTTP Basic credentials whose password is
// the token (any user name) are taken too, because a browser opening the
// live view can send those and not a bearer token. Anything else is answered
// 401 with a plain-text error and a challenge, and the route never runs.
// The API routes are never guarded here.
//
// Thread safety: the guard is immutable once made.
#pragma once

#include <string>
#include <string_view>

#include "server/core/server.h"

namespace quorvel {

// Whether `request` carries `token` as a bearer token or as the password of
// Basic credentials. The comparison takes the same time wherever the texts
// differ. An empty token admits every request.
bool HasControlToken(const Request& request, std::string_view token);

// `handler` behind the token check (`handler` itself when the token is
// empty).
ControlHandler RequireControlToken(std::string token, ControlHandler handler);

}  // namespace quorvel
