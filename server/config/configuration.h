// The configuration: everything an operator can change about the simulated
// service, as one record with one JSON form. It holds the account that
// GET /account reports, the OAuth credentials the server accepts, the
// scheduled device insertion and deletion, and one scripted response
// sequence per simulated API.
//
// A configuration is built from the built-in defaults with configuration
// files merged over them in order (parseConfigurationFiles).
//
// Thread safety: plain values. The functions here may be called from any
// thread on configurations they own; a configuration shared between threads
// needs its owner's lock.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "server/config/account.h"
#include "server/config/answer_faults.h"
#include "server/config/concurrent_actions.h"
#include "server/config/scripted_entries.h"
#include "server/config/server_token.h"

namespace quorvel {

// A scripted response sequence. Absent (the key missing or null) and present
// but empty ([]) differ: only a present list replaces another in a merge.
using ResponseList = std::optional<std::vector<Response>>;

struct Configuration {
  // Qualified: from here on the bare name Account is the member.
  std::optional<quorvel::Account> Account;
  std::optional<ServerToken> Server_token;
  std::optional<ConcurrentAction> Device_insertions;
  std::optional<ConcurrentAction> Device_deletions;
  ResponseList Session_responses;         // GET /session
  ResponseList Account_responses;         // GET /account
  ResponseList Fetch_responses;           // POST /server/devices
  ResponseList Sync_responses;            // POST /devices/sync
  ResponseList Device_details_responses;  // POST /devices
  ResponseList Disown_responses;          // POST /devices/disown
  ResponseList Define_profile_responses;  // POST /profile
  ResponseList Assign_profile_responses;  // PUT /profile/devices
  ResponseList Fetch_profile_responses;   // GET /profile
  ResponseList Delete_profile_responses;  // DELETE /profile/devices
  // A background delay on every answer of a route, by path, under the
  // scripted entries' own delays (answer_faults.h).
  std::optional<LatencyTable> Latency;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("account", &Configuration::Account, common::json::kOmitEmpty),
      common::json::Field("server_token", &Configuration::Server_token, common::json::kOmitEmpty),
      common::json::Field("device_insertions", &Configuration::Device_insertions,
                          common::json::kOmitEmpty),
      common::json::Field("device_deletions", &Configuration::Device_deletions,
                          common::json::kOmitEmpty),
      common::json::Field("get_session_responses", &Configuration::Session_responses,
                          common::json::kOmitEmpty),
      common::json::Field("get_account_responses", &Configuration::Account_responses,
                          common::json::kOmitEmpty),
      common::json::Field("post_server_devices_responses", &Configuration::Fetch_responses,
                          common::json::kOmitEmpty),
      common::json::Field("post_devices_sync_responses", &Configuration::Sync_responses,
                          common::json::kOmitEmpty),
      common::json::Field("post_devices_responses", &Configuration::Device_details_responses,
                          common::json::kOmitEmpty),
      common::json::Field("post_devices_disown_responses", &Configuration::Disown_responses,
                          common::json::kOmitEmpty),
      common::json::Field("post_profile_responses", &Configuration::Define_profile_responses,
                          common::json::kOmitEmpty),
      common::json::Field("put_profile_devices_responses", &Configuration::Assign_profile_responses,
                          common::json::kOmitEmpty),
      common::json::Field("get_profile_responses", &Configuration::Fetch_profile_responses,
                          common::json::kOmitEmpty),
      common::json::Field("delete_profile_devices_responses",
                          &Configuration::Delete_profile_responses, common::json::kOmitEmpty),
      common::json::Field("latency", &Configuration::Latency, common::json::kOmitEmpty));

  // Merges `other` into this configuration; it cannot fail.
  //  - An account in `other` is merged with MergeAccount: its ten text fields
  //    replace ours, our URL list stays. Without an account of our own we
  //    merge into an empty one, so the result carries the ten texts and no
  //    URLs: nothing is taken over from the defaults.
  //  - A server token, insertion or deletion in `other` replaces ours whole.
  //  - Each response list present in `other`, even empty, replaces ours;
  //    an absent one leaves ours as it was. So does a latency table.
  void MergeConfiguration(const Configuration& other);
};

// The ten scripted response sequences with their JSON keys and the route
// each scripts, in field order.
struct ResponseListKey {
  std::string_view key;
  ResponseList Configuration::*list;
  std::string_view path;
};
inline constexpr std::array<ResponseListKey, 10> kResponseListKeys = {{
    {"get_session_responses", &Configuration::Session_responses, "/session"},
    {"get_account_responses", &Configuration::Account_responses, "/account"},
    {"post_server_devices_responses", &Configuration::Fetch_responses, "/server/devices"},
    {"post_devices_sync_responses", &Configuration::Sync_responses, "/devices/sync"},
    {"post_devices_responses", &Configuration::Device_details_responses, "/devices"},
    {"post_devices_disown_responses", &Configuration::Disown_responses, "/devices/disown"},
    {"post_profile_responses", &Configuration::Define_profile_responses, "/profile"},
    {"put_profile_devices_responses", &Configuration::Assign_profile_responses, "/profile/devices"},
    {"get_profile_responses", &Configuration::Fetch_profile_responses, "/profile"},
    {"delete_profile_devices_responses", &Configuration::Delete_profile_responses,
     "/profile/devices"},
}};

// The built-in configuration: the default account and server token (its
// expiry one year from now); everything else absent.
Configuration NewConfiguration();

// Decodes one JSON document into a configuration with every field absent (no
// defaults). Empty input, text that is not JSON, a value of the wrong type, a
// server token that checkServerToken refuses, a device insertion that
// checkDeviceInsertion refuses or a delay or fault that checkAnswerShapes
// refuses is an error; in debug mode it
// is escalated with dpanic as well, which outside a request ends the process.
common::Result<Configuration> NewConfigurationWithData(std::string_view bytes);

// The defaults with each file merged over them in order. The first file that
// cannot be read (the error names it) or decoded ends the work with its error.
common::Result<Configuration> parseConfigurationFiles(const std::vector<std::string>& paths);

}  // namespace quorvel
