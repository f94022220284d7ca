// The enrollment profile record and the canonical setup-screen names.
// (The profile record is completed together with the profile handlers.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"

namespace quorvel {

struct Profile {
  std::string Profile_uuid;
  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("profile_uuid", &Profile::Profile_uuid, common::json::kOmitEmpty));
};

}  // namespace quorvel
