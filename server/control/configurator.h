// "/configurator/devices": the device listing for provisioning tools that
// prepare devices by hand. For a list of serial numbers it answers, per
// stored device, the organisation's details and the settings of the
// device's profile.
//
// Thread safety: request threads; reads the store and the running
// configuration's snapshot only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "server/core/server.h"

namespace quorvel {

struct ConfiguratorRequest {
  std::optional<std::vector<std::string>> Serial_numbers;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("serial_numbers", &ConfiguratorRequest::Serial_numbers));
};

// Answers {"<serial>": {settings}, ...} as compact JSON with sorted keys, for
// every method. A body that is not JSON or a failing lookup: 200 with an
// empty body (debug mode abandons the request).
void handleConfiguratorFetch(Server& server, ResponseWriter& response, Request& request);

}  // namespace quorvel
