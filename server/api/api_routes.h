// The simulated API's routes: one table, the one place where a route's facts
// live (its path, name, handler, session and body rules, and for each method
// its scripted-answer table, the configuration's sequence for it and how
// scripted devices meet the request).
//
// Thread safety: the table is built on first use and only read afterwards.
// Building it makes the answer tables' profile UUIDs, so start asks for it
// before anything else draws from the random source.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/configuration.h"
#include "server/core/api_route.h"

namespace quorvel {

struct ApiRoute {
  std::string path;  // compared exactly; the query string is not part of it
  RequestHandler descriptor;
};

// Every simulated API route, in order of registration.
const std::vector<ApiRoute>& ApiRoutes();

// The configured sequence that scripts `method` requests to the route `path`,
// in place (its entries are the configuration's own). A route that serves
// one method gives its sequence whatever `method` is; "/profile" gives the
// POST or the GET sequence and "/profile/devices" the PUT or the DELETE one.
// Any other path or method, and an absent list, give an empty sequence. The
// span stays valid as long as the configuration and its list are not
// replaced.
std::span<Response> PredefinedResponseForRequest(Configuration& configuration,
                                                 std::string_view path, std::string_view method);

}  // namespace quorvel
