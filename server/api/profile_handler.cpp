/*
 * Sends a profile request to one of four handlers according to its HTTP method and passes the
 * handler's result back unchanged.
 */
#include "server/api/profile_handler.h"

#include "server/api/assign_profile.h"
#include "server/api/define_profile.h"
#include "server/api/delete_profile.h"
#include "server/api/fetch_profile.h"

namespace quorvel {

HandlerResult handleProfile(Server& server, Request& request) {
  namespace http = boost::beast::http;
  switch (request.method()) {
    case http::verb::get:
      return handleFetchProfile(server, request);
    case http::verb::post:
      return handleDefineProfile(server, request);
    case http::verb::put:
      return handleAssignProfile(server, request);
    case http::verb::delete_:
      return handleDeleteProfile(server, request);
    default:
      // Returns a default-constructed result, so no handler runs and the store is not touched.
      return {};
  }
}

}  // namespace quorvel
