/*
 * Builds the simulated API's route table once and answers lookups against it. buildRoutes fills
 * one RequestHandler per path, using plainMethod or deviceMethod to pair each HTTP method with its
 * answer table, the Configuration member that holds its scripted sequence and its device
 * comparison. ApiRoutes keeps the result in a function-local static, so every caller reads the
 * same vector. PredefinedResponseForRequest scans that vector in registration order, matches the
 * path exactly, picks the method's RouteMethod and hands it to ScriptedSequence, which reaches the
 * configuration's list through the stored member pointer.
 */
#include "server/api/api_routes.h"

#include "server/api/account_handler.h"
#include "server/api/device_details.h"
#include "server/api/disown.h"
#include "server/api/fetch.h"
#include "server/api/profile_handler.h"
#include "server/api/request_filters.h"
#include "server/api/session_handler.h"
#include "server/api/sync.h"

namespace quorvel {
namespace {

// A method whose requests never meet scripted device lists.
RouteMethod plainMethod(const ValidResponseTable& table, ResponseList Configuration::*sequence) {
  // The empty comparison is what keeps scripted device lists away from this method's requests.
  return {.valid_responses = &table, .scripted_sequence = sequence, .comparison = {}};
}

// A method whose scripted device lists are matched against the request's
// serial numbers; `filter` takes the matched ones out of the request (none:
// the request goes to the handler as it is).
RouteMethod deviceMethod(const ValidResponseTable& table, ResponseList Configuration::*sequence,
                         RemoveDevicesFunc filter) {
  // Turning compare_devices on makes scripted devices be matched against the request's serial
  // numbers; the filter is moved in, so the caller's copy is left empty.
  return {
      .valid_responses = &table,
      .scripted_sequence = sequence,
      .comparison = {.compare_devices = true, .removeDevicesListFromRequest = std::move(filter)}};
}

// Paths must stay distinct: the lookup stops at the first route whose path matches, so a second
// entry with the same path would never be consulted.
std::vector<ApiRoute> buildRoutes() {
  using C = Configuration;
  return {
      {"/session",
       {.Type = "Session",
        .handler_func = handleSession,
        .requires_auth = false,
        .has_body = true,
        .methods = {{"GET", plainMethod(session_valid_responses(), &C::Session_responses)}}}},
      {"/devices",
       {.Type = "Device details",
        .handler_func = handleDeviceDetails,
        .requires_auth = true,
        .has_body = true,
        .methods = {{"POST",
                     deviceMethod(device_details_valid_responses(), &C::Device_details_responses,
                                  deviceDetailsRemoveDevicesListFromRequest)}}}},
      {"/devices/sync",
       {.Type = "Sync",
        .handler_func = handleSync,
        .requires_auth = true,
        .has_body = true,
        .methods = {{"POST", plainMethod(sync_valid_responses(), &C::Sync_responses)}}}},
      {"/account",
       {.Type = "Account",
        .handler_func = handleAccount,
        .requires_auth = true,
        .has_body = false,
        .methods = {{"GET", plainMethod(account_valid_responses(), &C::Account_responses)}}}},
      {"/server/devices",
       {.Type = "Fetch",
        .handler_func = handleFetch,
        .requires_auth = true,
        .has_body = false,
        .methods = {{"POST", plainMethod(fetch_valid_responses(), &C::Fetch_responses)}}}},
      {"/devices/disown",
       {.Type = "Disown",
        .handler_func = handleDisown,
        .requires_auth = true,
        .has_body = true,
        .methods = {{"POST", deviceMethod(disown_valid_responses(), &C::Disown_responses,
                                          disownRemoveDevicesListFromRequest)}}}},
      {"/profile",
       {.Type = "Define/Fetch profile",
        .handler_func = handleProfile,
        .requires_auth = true,
        .has_body = false,
        .methods =
            {{"POST", deviceMethod(define_profile_valid_responses(), &C::Define_profile_responses,
                                   defineProfileRemoveDevicesListFromRequest)},
             {"GET", plainMethod(fetch_profile_valid_responses(), &C::Fetch_profile_responses)}}}},
      {"/profile/devices",
       {.Type = "Assign/Delete profile",
        .handler_func = handleProfile,
        .requires_auth = true,
        .has_body = false,
        .methods =
            {{"PUT", deviceMethod(assign_profile_valid_responses(), &C::Assign_profile_responses,
                                  assignProfileRemoveDevicesListFromRequest)},
             {"DELETE", deviceMethod(delete_profile_valid_responses(), &C::Delete_profile_responses,
                                     deleteProfileRemoveDevicesListFromRequest)}}}},
  };
}

}  // namespace

const std::vector<ApiRoute>& ApiRoutes() {
  // Initialised on the first call; the language runs a function-local static's initialiser exactly
  // once even when threads race, and later calls only read it.
  static const std::vector<ApiRoute> routes = buildRoutes();
  return routes;
}

std::span<Response> PredefinedResponseForRequest(Configuration& configuration,
                                                 std::string_view path, std::string_view method) {
  for (const ApiRoute& route : ApiRoutes()) {
    if (route.path != path) continue;
    const auto& methods = route.descriptor.methods;
    // A single-method route answers its sequence whatever the method is, e.g. a GET to "/devices"
    // still gets the POST sequence.
    if (methods.size() == 1) return ScriptedSequence(configuration, methods.begin()->second);
    // The method is copied into a std::string for the lookup; e.g. "/profile" with PATCH finds
    // nothing and returns an empty span.
    auto served = methods.find(std::string(method));
    if (served == methods.end()) return {};
    return ScriptedSequence(configuration, served->second);
  }
  // An unknown path, including a known one with a query string appended, ends here with an empty
  // span.
  return {};
}

}  // namespace quorvel
