// Scripted answers: the entries of the per-API sequences that a configuration
// holds, each naming a row of the route's answer table
// (scripted_answer_tables.h) and how many requests it answers, and the lookup
// of the sequence that scripts a route and method. What an entry does to a request is the
// pipeline's scripted step (core/scripted_step.h).
//
// Thread safety: plain values. The running configuration's sequences are
// consumed in place by concurrent requests: their counts are guarded by
// g_sequence_counts_mu below.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "server/devices/device.h"

namespace quorvel {

// One entry of a scripted response sequence.
struct Response {
  std::vector<Device> Device_list;    // devices the entry applies to, by serial number
  std::string Response;               // name of a row of the route's answer table
  int64_t Number_of_repetitions = 0;  // requests it still answers; 0 or less is used up
  std::string RetryAfter;             // for 429 answers: a time string or a number of seconds
  // How the answer travels (config/answer_faults.h): a delay in milliseconds
  // (a number or [min, max]; null: none), a fault name, and how long a
  // "dribble" lasts. Checked when the configuration is loaded.
  common::json::Value Delay_ms{};
  std::string Fault{};
  std::optional<int64_t> Dribble_ms{};

  // Qualified: inside the class the bare name is the member.
  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("device_list", &quorvel::Response::Device_list, common::json::kOmitEmpty),
      common::json::Field("response", &quorvel::Response::Response),
      common::json::Field("count", &quorvel::Response::Number_of_repetitions,
                          common::json::kOmitEmpty),
      common::json::Field("retry_after", &quorvel::Response::RetryAfter, common::json::kOmitEmpty),
      common::json::Field("delay_ms", &quorvel::Response::Delay_ms, common::json::kOmitEmpty),
      common::json::Field("fault", &quorvel::Response::Fault, common::json::kOmitEmpty),
      common::json::Field("dribble_ms", &quorvel::Response::Dribble_ms, common::json::kOmitEmpty));
};

struct Configuration;

// The configured sequence that scripts `method` requests to the route `path`,
// in place (its entries are the configuration's own): "/session",
// "/account", "/server/devices", "/devices/sync", "/devices" and
// "/devices/disown" serve one method each, which is not looked at; "/profile"
// gives the POST or the GET sequence and "/profile/devices" the PUT or the
// DELETE one. Any other path or method, and an absent list, give an empty
// sequence. The span stays valid as long as the configuration and its list
// are not replaced.
std::span<Response> PredefinedResponseForRequest(Configuration& configuration,
                                                 std::string_view path, std::string_view method);

// Guards Number_of_repetitions of every entry of a configuration the server
// runs: a request holds it while it looks for the first usable entry of a
// sequence and decrements that entry's count, so two simultaneous requests
// never take the same last repetition. Whoever reads or copies those counts
// of a running configuration holds it too. It is held for that search alone:
// no other lock of the server is taken under it (only standard output's, by
// a debug line), and it is never taken under configuration_mu_.
extern std::mutex g_sequence_counts_mu;

}  // namespace quorvel
