// Scripted answers: the entries of the per-API sequences that a configuration
// holds, each naming a row of the route's answer table
// (scripted_answer_tables.h) and how many requests it answers. Which sequence
// scripts a route and method is the route table's (api/api_routes.h). What an entry does to a
// request is the pipeline's scripted step (core/scripted_step.h).
//
// Thread safety: plain values. The running configuration's sequences are
// consumed in place by concurrent requests: their counts are guarded by the
// server's scripted-count lock (Server::LockScriptedCounts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace quorvel
