// The control routes that change what the server runs with: "/configure"
// applies a posted configuration, "/reset" empties the store and applies the
// start-up configuration again, "/token" shows the running server token.
//
// Thread safety: they run on request threads beside API requests and
// scheduled actions; Server serialises the configuration changes.
#pragma once

#include "common/json/record.h"
#include "server/core/server.h"

namespace quorvel {

// The body of "/reset". True keeps the issued session tokens.
struct ResetRequest {
  bool Preserve_session = false;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("Preserve_session", &ResetRequest::Preserve_session));
};

// "/configure": the body is a configuration. The server then runs with
// exactly what the body supplies (nothing from the running configuration or
// the defaults, except that an account keeps the built-in URL list), logs
// "Configuration" and "Set Configuration", and answers 200 with an empty
// body. Devices, profiles, sessions, the log and running Retry-After periods
// stay. A body that cannot be read or decoded: 400 with the error (debug
// mode abandons an undecodable one).
void handleConfiguration(Server& server, ResponseWriter& response, Request& request);

// "/reset": stops the scheduled actions, wipes the store (keeping sessions
// when the body's Preserve_session is true), applies the start-up
// configuration object again, starts, and logs "Reset Database": the log then
// holds exactly "Configuration" and "Reset Database". An undecodable body
// resets without preserving sessions (debug mode abandons it).
void handleReset(Server& server, ResponseWriter& response, Request& request);

// "/token": the running server token indented by two spaces (null when the
// configuration has none); logs "Output Server Token" with the token.
void handleToken(Server& server, ResponseWriter& response, Request& request);

}  // namespace quorvel
