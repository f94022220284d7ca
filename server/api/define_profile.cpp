/*
 * Checks, stores and assigns a newly defined enrollment profile. handleDefineProfile decodes the
 * body, reads the protocol version and runs checkProfileReq; it then gives the profile a fresh
 * identifier, filters its setup items and clears the fields older versions lack before inserting
 * it. Only after the insert does it load, stamp and update the listed devices and build the
 * per-serial answer, so a store error while updating the devices returns with the profile already
 * stored.
 */
#include "server/api/define_profile.h"

#include <optional>
#include <utility>

#include "common/ascii.h"
#include "server/api/error_answer.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/core/pipeline.h"
#include "server/devices/device.h"

namespace quorvel {
namespace {

// A present value must hold 1 to `max_bytes` bytes; an absent one passes.
bool invalidWhenPresent(const std::optional<std::string>& value, std::size_t max_bytes) {
  // e.g. with max_bytes 125, an absent value passes, while "" and a 126-byte value both fail.
  return value && (value->empty() || value->size() > max_bytes);
}

}  // namespace

CheckResult checkProfileReq(const Profile& profile, int64_t version) {
  CheckResult result;
  // Each failing check overwrites result, so a later failure wins over an earlier one.
  auto check = [&result](bool failed, const char* code) {
    if (failed) result = {.status = 400, .code = code};
  };
  check(profile.Url.empty(), "CONFIG_URL_REQUIRED");
  check(profile.Url.size() > 2000, "CONFIG_URL_INVALID");
  check(profile.Profile_name.empty(), "CONFIG_NAME_REQUIRED");
  check(profile.Profile_name.size() > 125, "CONFIG_NAME_INVALID");
  check(invalidWhenPresent(profile.Department, 125), "DEPARTMENT_INVALID");
  check(invalidWhenPresent(profile.Support_phone_number, 50), "SUPPORT_PHONE_INVALID");
  // Below version 2 the email is not checked at all; the handler drops that field for such
  // versions later.
  check(version > 1 && invalidWhenPresent(profile.Support_email_address, 250),
        "SUPPORT_EMAIL_INVALID");
  check(profile.Org_magic.empty() || profile.Org_magic.size() > 256, "MAGIC_INVALID");
  // Fails only when both flags are false; either one set is enough.
  check(!profile.Is_mdm_removable && !profile.Is_supervised, "FLAGS_INVALID");
  return result;
}

std::vector<std::string> filterSetupItems(const std::vector<std::string>& items) {
  std::vector<std::string> filtered;
  for (const std::string& item : items) {
    // ASCII case folding: the canonical names are ASCII letters. Full
    // Unicode folding would differ only in also taking the long s (U+017F)
    // for an "s"; such a name is dropped here.
    for (std::string_view name : SkipSetupItems) {
      // The canonical spelling from SkipSetupItems is stored, not the client's, so a request item
      // in mixed case comes out in its canonical form.
      if (common::EqualIgnoringAsciiCase(item, name)) filtered.emplace_back(name);
    }
  }
  return filtered;
}

HandlerResult handleDefineProfile(Server& server, Request& request) {
  HandlerAnswer result;
  Profile profile;
  if (!readRequestBody(request, profile)) {
    return errorAnswer(400, "MALFORMED_REQUEST_BODY");
  }

  const int64_t version = getServerProtocolVersion(request);
  if (version < 0) {
    dlog("Error parsing protocol version from request headers");
    // result is still default-constructed here, so the answer has status 0, no body, and nothing
    // has been stored.
    return result;
  }
  if (CheckResult checked = checkProfileReq(profile, version); checked.status != 0) {
    dlog("Error reading profile data");
    return errorAnswer(checked.status, std::move(checked.code));
  }

  auto uuid = GenerateIdentifier(8);
  if (!uuid) {
    return common::Fail(uuid.error());
  }
  // Any UUID the client sent is overwritten here, before the insert.
  profile.Profile_uuid = *uuid;
  profile.Skip_setup_items = filterSetupItems(profile.Skip_setup_items);
  // Done after the checks, so a version-1 request with an empty email still passes and the email
  // is then discarded.
  if (version < 2) {
    profile.Support_email_address.reset();
    profile.Await_device_configured = false;
  }
  if (auto stored = server.db().InsertProfile(profile); !stored) {
    return common::Fail(stored.error());
  }

  // Looked up by the profile's own serial list; serials the store does not return are reported as
  // NOT_ACCESSIBLE below.
  auto devices = server.db().GetDevices(profile.Devices);
  if (!devices) {
    return common::Fail(devices.error());
  }
  const std::string now = CurrentTimeString();
  for (Device& device : *devices) {
    device.Profile_uuid = profile.Profile_uuid;
    device.Profile_status = "assigned";
    device.Profile_assign_time = now;
  }
  if (auto updated = server.db().UpdateDevices(*devices); !updated) {
    return common::Fail(updated.error());
  }

  const auto found = DevicesBySerialNumber(*devices);
  Define_Profile_Response response;
  response.Profile_uuid = profile.Profile_uuid;
  for (const std::string& serial : profile.Devices)
    response.DeviceStatuses[serial] = found.contains(serial) ? "SUCCESS" : "NOT_ACCESSIBLE";
  result.body = std::move(response);
  return result;
}

}  // namespace quorvel
