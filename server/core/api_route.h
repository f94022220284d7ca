// The descriptor of a simulated API route: everything the pipeline
// (pipeline.h) needs to know about a route and each of its methods. The
// routes themselves are one table, server/api/api_routes.cpp; adding a route
// is adding a row there.
//
// Thread safety: a descriptor is built once, before the routes are served,
// and only read afterwards, by many request threads at once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json/any_value.h"
#include "server/config/configuration.h"
#include "server/config/scripted_answer_tables.h"
#include "server/core/http_server.h"

namespace quorvel {

class Server;

// What an API handler answers: a status (0 means success and is sent as 200)
// and a body (an absent body is sent as null). A client's mistake is an
// answer like any other, with its status and error code.
struct [[nodiscard]] HandlerAnswer {
  int status = 0;
  common::json::AnyValue body{};
};
// A handler's answer, or a failure of the simulator itself (its store, the
// secure random source). The pipeline answers a failure with 500 and body
// null; debug mode abandons the request instead. Never a success.
using HandlerResult = common::Result<HandlerAnswer>;

using HandlerFunc = std::function<HandlerResult(Server& server, Request& request)>;
// Returns a copy of the request whose body no longer lists the given serial
// numbers, or nothing when the body cannot be read.
using RemoveDevicesFunc =
    std::function<std::optional<Request>(const Request& request, const std::vector<std::string>&)>;

// How a method's requests take part in scripted answers: whether scripted
// device lists are matched against the request's serial numbers, and the
// filter that takes the matched devices out of the request body (none: the
// body is left as it is).
struct DeviceComparison {
  bool compare_devices = false;
  RemoveDevicesFunc removeDevicesListFromRequest;
};

// One method a route serves.
struct RouteMethod {
  // The named answers its scripted entries may choose.
  const ValidResponseTable* valid_responses = nullptr;
  // Where a configuration keeps the scripted sequence of this route and
  // method (Configuration::Fetch_responses for POST /server/devices, ...).
  ResponseList Configuration::*scripted_sequence = nullptr;
  DeviceComparison comparison{};
};

// The descriptor of one simulated API route.
struct RequestHandler {
  std::string Type;  // the route's name, also the Type of its event-log entries
  HandlerFunc handler_func;
  // The request must carry a valid session ("X-QLX-Auth-Session").
  bool requires_auth = true;
  // The request's Content-Type must declare a JSON body
  // ("application/json;charset=UTF8"). Routes whose body is optional, or read
  // whatever it is declared as (the fetch cursor), leave it false.
  bool has_body = false;
  // The methods the route serves, each with its own scripted-answer facts.
  // Any other method is answered 405.
  std::map<std::string, RouteMethod> methods;
};

// The method `method` of the route, or nullptr when the route does not serve it.
const RouteMethod* FindRouteMethod(const RequestHandler& handler, const std::string& method);

// The device handling that applies to one request of `handler`'s route: its
// method's (the profile routes' methods differ). The shared descriptor is
// only read, so a request to one method never changes what another request
// sees. A method the route does not serve compares nothing.
DeviceComparison setAdditionalHandlerPropertiesForProfileRequests(const RequestHandler& handler,
                                                                  const std::string& method);

// The configuration's scripted sequence for `method`, in place (its entries
// are the configuration's own); empty when the list is absent. The span stays
// valid as long as the configuration and its list are not replaced.
std::span<Response> ScriptedSequence(Configuration& configuration, const RouteMethod& method);

}  // namespace quorvel
