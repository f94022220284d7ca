// GET /session: verifies an OAuth 1.0 request against the stored server token,
// its timestamp and nonce, and issues a session token that the other API
// routes accept in "X-QLX-Auth-Session" for NonceMaxAge seconds.
//
// Thread safety: handleSession and hasSessionErrors may run on many request
// threads at once. The timestamp check, the nonce check and the recording of
// the nonce run as one step for the whole process, so one nonce never opens
// two sessions.
#pragma once

#include <string>

#include "common/json/record.h"
#include "server/auth/auth.h"
#include "server/core/server.h"

namespace quorvel {

// The answer of a successful GET /session: {"auth_session_token": "..."}.
struct Auth_session_token {
  std::string Auth_session_token;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("auth_session_token", &quorvel::Auth_session_token::Auth_session_token));
};

// The route handler of GET /session. A header that does not parse answers
// 400; a refused request answers the status hasSessionErrors gives; both
// without a body. Otherwise a new session is stored and answered (status 0).
// A failure of the store or of the secure random source is the handler's
// error (answered 500): no session is handed out that was not stored, and
// no nonce is accepted that was not recorded.
HandlerResult handleSession(Server& server, Request& request);

// The outcome of the checks after parsing. `failed` false: accepted, and the
// nonce has been recorded. Otherwise `error` carries a failure of the store
// (the request cannot be judged), or else the answer is `status` with no
// body.
struct [[nodiscard]] SessionCheck {
  bool failed = false;
  int status = 0;
  common::Status error;
};

// Checks, in order: the signature method, the consumer key, the access token
// and its expiry, the signature, the timestamp (it becomes the last accepted
// one), and the nonce, which is then recorded. Each refusal writes its debug
// lines.
SessionCheck hasSessionErrors(Server& server, const Request& request, const Auth_token& token);

}  // namespace quorvel
