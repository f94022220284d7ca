// POST /profile: defines an enrollment profile and assigns it at once to the
// devices it lists.
//
// Thread safety: handleDefineProfile may run on many request threads at once;
// the other functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "server/core/server.h"
#include "server/devices/profile.h"

namespace quorvel {

// The outcome of a request's checks: status 0 with no code when the request
// is valid, else 400 and the error code the client gets.
struct [[nodiscard]] CheckResult {
  int status = 0;
  std::string code;
};

// The answer: the new profile's UUID and, for each serial number of the
// profile's "devices", "SUCCESS" (the device now carries the profile) or
// "NOT_ACCESSIBLE" (no device has it). An empty map is written as {}.
struct Define_Profile_Response {
  std::string Profile_uuid;
  std::map<std::string, std::string> DeviceStatuses;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("profile_uuid", &Define_Profile_Response::Profile_uuid),
                      common::json::Field("devices", &Define_Profile_Response::DeviceStatuses));
};

// Runs every check of a profile to be defined, in this order, without
// stopping at a failure; the code of the LAST failing one is the result:
// url empty ("CONFIG_URL_REQUIRED") or over 2000 bytes ("CONFIG_URL_INVALID"),
// profile_name empty ("CONFIG_NAME_REQUIRED") or over 125 bytes
// ("CONFIG_NAME_INVALID"), department present and empty or over 125 bytes
// ("DEPARTMENT_INVALID"), support_phone_number present and empty or over 50
// bytes ("SUPPORT_PHONE_INVALID"), for versions above 1 support_email_address
// present and empty or over 250 bytes ("SUPPORT_EMAIL_INVALID"), org_magic
// empty or over 256 bytes ("MAGIC_INVALID"), neither is_mdm_removable nor
// is_supervised ("FLAGS_INVALID"). Lengths are UTF-8 bytes.
CheckResult checkProfileReq(const Profile& profile, int64_t version);

// The requested setup items that name one of SkipSetupItems, compared without
// regard to letter case, in request order and in canonical spelling; unknown
// names are dropped, a name given twice is kept twice.
std::vector<std::string> filterSetupItems(const std::vector<std::string>& items);

// Stores the profile under a new UUID (16 upper-case hexadecimal digits; one
// the client sent is replaced) with its setup items filtered, then assigns it
// to every stored device it lists (profile_status "assigned", profile_uuid,
// profile_assign_time now). Below protocol version 2 the profile keeps no
// support_email_address and Await_device_configured is false.
// A body that does not decode answers 400 "MALFORMED_REQUEST_BODY"; a failed
// check 400 with checkProfileReq's code. An unreadable protocol version
// answers status 0 with no body and stores nothing; a failure of the random
// source or the store is the handler's error (the profile stays stored when
// the devices fail).
HandlerResult handleDefineProfile(Server& server, Request& request);

}  // namespace quorvel
