#include "server/config/scripted_entries.h"

#include "server/config/configuration.h"

namespace quorvel {

std::mutex g_sequence_counts_mu;

namespace {

// The list of one route and method, as the configuration holds it.
ResponseList* sequenceFor(Configuration& configuration, std::string_view path,
                          std::string_view method) {
  if (path == "/session") return &configuration.Session_responses;
  if (path == "/account") return &configuration.Account_responses;
  if (path == "/server/devices") return &configuration.Fetch_responses;
  if (path == "/devices/sync") return &configuration.Sync_responses;
  if (path == "/devices") return &configuration.Device_details_responses;
  if (path == "/devices/disown") return &configuration.Disown_responses;
  if (path == "/profile") {
    if (method == "POST") return &configuration.Define_profile_responses;
    if (method == "GET") return &configuration.Fetch_profile_responses;
    return nullptr;
  }
  if (path == "/profile/devices") {
    if (method == "PUT") return &configuration.Assign_profile_responses;
    if (method == "DELETE") return &configuration.Delete_profile_responses;
  }
  return nullptr;
}

}  // namespace

std::span<Response> PredefinedResponseForRequest(Configuration& configuration,
                                                 std::string_view path, std::string_view method) {
  ResponseList* list = sequenceFor(configuration, path, method);
  if (list == nullptr || !*list) return {};
  return std::span<Response>(**list);
}

}  // namespace quorvel
