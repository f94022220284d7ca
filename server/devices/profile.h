// The enrollment profile record: which MDM server a device enrolls with
// during its first setup and how (supervision, pairing, removability, setup
// screens to skip, support contacts), and `SkipSetupItems`, the canonical
// names of the setup screens a profile may skip.
//
// Thread safety: plain values and constants.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"

namespace quorvel {

// Every field but Await_device_configured is left out of the JSON when empty,
// false or absent. The optional strings tell an absent value (key missing or
// null) from a present empty one.
struct Profile {
  std::string Profile_uuid;  // set by the server when the profile is defined
  std::string Profile_name;
  std::string Url;
  bool Allow_pairing = false;
  bool Is_supervised = false;
  bool Is_mandatory = false;
  bool Is_mdm_removable = false;
  std::optional<std::string> Support_phone_number;
  std::optional<std::string> Support_email_address;
  std::string Org_magic;
  std::vector<std::string> Anchor_certs;
  std::vector<std::string> Supervising_host_certs;
  std::vector<std::string> Skip_setup_items;  // names of SkipSetupItems
  std::optional<std::string> Department;
  std::vector<std::string> Devices;  // serial numbers the profile was assigned to
  bool Await_device_configured = false;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("profile_uuid", &Profile::Profile_uuid, common::json::kOmitEmpty),
      common::json::Field("profile_name", &Profile::Profile_name, common::json::kOmitEmpty),
      common::json::Field("url", &Profile::Url, common::json::kOmitEmpty),
      common::json::Field("allow_pairing", &Profile::Allow_pairing, common::json::kOmitEmpty),
      common::json::Field("is_supervised", &Profile::Is_supervised, common::json::kOmitEmpty),
      common::json::Field("is_mandatory", &Profile::Is_mandatory, common::json::kOmitEmpty),
      common::json::Field("is_mdm_removable", &Profile::Is_mdm_removable, common::json::kOmitEmpty),
      common::json::Field("support_phone_number", &Profile::Support_phone_number,
                          common::json::kOmitEmpty),
      common::json::Field("support_email_address", &Profile::Support_email_address,
                          common::json::kOmitEmpty),
      common::json::Field("org_magic", &Profile::Org_magic, common::json::kOmitEmpty),
      common::json::Field("anchor_certs", &Profile::Anchor_certs, common::json::kOmitEmpty),
      common::json::Field("supervising_host_certs", &Profile::Supervising_host_certs,
                          common::json::kOmitEmpty),
      common::json::Field("skip_setup_items", &Profile::Skip_setup_items, common::json::kOmitEmpty),
      common::json::Field("department", &Profile::Department, common::json::kOmitEmpty),
      common::json::Field("devices", &Profile::Devices, common::json::kOmitEmpty),
      // The key is the field's own name, and it is always written.
      common::json::Field("Await_device_configured", &Profile::Await_device_configured));
};

// The setup screens a device may be told to skip, in their canonical order.
inline constexpr std::array<std::string_view, 14> SkipSetupItems = {
    "Location",    "Restore",     "Passcode",     "Biometric",  "Payment",
    "Zoom",        "Privacy",     "Diagnostics",  "Assistant",  "Appearance",
    "UsageLimits", "DisplayTone", "Registration", "TermsOfUse",
};

}  // namespace quorvel
