/*
 * Looks up a profile by the first profile_uuid query value. A store failure becomes the handler's
 * error and an absent profile becomes 404; the newer fields are then stripped for clients below
 * protocol version 2.
 */
#include "server/api/fetch_profile.h"

#include <string>
#include <utility>

#include "server/api/error_answer.h"
#include "server/base/debug.h"
#include "server/core/pipeline.h"
#include "server/devices/profile.h"

namespace quorvel {

HandlerResult handleFetchProfile(Server& server, Request& request) {
  HandlerAnswer result;
  const auto query = RequestQuery(request);
  const auto parameter = query.find("profile_uuid");
  if (parameter == query.end() || parameter->second.empty() || parameter->second.front().empty()) {
    return errorAnswer(400, "PROFILE_UUID_REQUIRED");
  }

  auto stored = server.db().GetProfile(parameter->second.front());
  if (!stored) {
    return common::Fail(stored.error());
  }
  // An empty optional means no such profile exists, which is not a store failure.
  if (!*stored) {
    return errorAnswer(404, "PROFILE_NOT_FOUND");
  }
  Profile profile = std::move(**stored);

  // The version is read only after the lookup, so an unknown UUID answers 404 even when the
  // version header is unreadable.
  const int64_t version = getServerProtocolVersion(request);
  if (version < 0) {
    dlog("Error parsing protocol version from request headers");
    return result;
  }
  if (version < 2) {
    profile.Support_email_address.reset();
    profile.Await_device_configured = false;
  }
  result.body = std::move(profile);
  return result;
}

}  // namespace quorvel
