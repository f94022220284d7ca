#include "server/config/scripted_answer_tables.h"

#include <array>
#include <initializer_list>
#include <set>

#include "server/devices/device.h"

namespace quorvel {
namespace {

// How a table row is written below.
struct Row {
  const char* name;
  int code;
  const char* body;
  bool wrapped = false;  // Response_status_field_required
  int uuid_slot = -1;    // which of the profile UUIDs the row carries; -1: none
};

// The rows most tables share.
constexpr Row kForbidden{"forbidden", 403, "forbidden"};
constexpr Row kUnauthorized{"unauthorized", 401, "unauthorized"};
constexpr Row kInvalidMethod{"invalid_method", 405, ""};
constexpr Row kExpectedResponse{"expected_response", 200, ""};

// The profile UUIDs of the rows "with UUID": three of the define table, then
// three of the assign table. Each is 16 upper-case hexadecimal digits, made
// once, the first time a table asks (the route tables do at start-up), and
// fixed for the life of the process. The six are all different, so a client
// can tell which row answered it. They are identifiers (GenerateIdentifier):
// a run with -seed makes them first, before any request or scheduled action
// draws, so the same seed gives the same six.
constexpr int kProfileUuidCount = 6;
const std::string& profileUuid(int slot) {
  static const std::array<std::string, kProfileUuidCount> uuids = [] {
    std::array<std::string, kProfileUuidCount> made;
    std::set<std::string> seen;
    for (std::string& uuid : made) {
      do {
        uuid = GenerateIdentifier_panic(8);
      } while (!seen.insert(uuid).second);
    }
    return made;
  }();
  return uuids.at(static_cast<std::size_t>(slot));
}

ValidResponseTable build(std::initializer_list<Row> rows, bool with_common_rows = true) {
  ValidResponseTable table;
  auto add = [&](const Row& row) {
    table[row.name] = Valid_response{
        row.code, row.body, row.uuid_slot >= 0 ? profileUuid(row.uuid_slot) : "", row.wrapped};
  };
  if (with_common_rows) {
    add(kForbidden);
    add(kUnauthorized);
  }
  add(kInvalidMethod);
  add(kExpectedResponse);
  for (const Row& row : rows)
    add(row);
  return table;
}

}  // namespace

const ValidResponseTable& session_valid_responses() {
  // The session table has its own 401 row and no 403 "forbidden" row.
  static const ValidResponseTable table = build(
      {
          {"forbidden_access_denied", 403, "access_denied"},
          {"forbidden_t_c_not_signed", 403, "t_c_not_signed"},
          {"bad_request", 400, ""},
          {"unauthorized", 401, ""},
          {"too_many_requests", 429, "too_many_requests"},
      },
      false);
  return table;
}

const ValidResponseTable& account_valid_responses() {
  static const ValidResponseTable table = build({});
  return table;
}

const ValidResponseTable& fetch_valid_responses() {
  static const ValidResponseTable table = build({
      {"bad_request_malformed_request_body", 400, "malformed_request_body"},
      {"bad_request_invalid_cursor", 400, "invalid_cursor"},
      {"bad_request_exhausted_cursor", 400, "exhausted_cursor"},
  });
  return table;
}

const ValidResponseTable& sync_valid_responses() {
  static const ValidResponseTable table = build({
      {"bad_request_malformed_request_body", 400, "malformed_request_body"},
      {"bad_request_invalid_cursor", 400, "invalid_cursor"},
      {"bad_request_exhausted_cursor", 400, "exhausted_cursor"},
      {"bad_request_cursor_required", 400, "cursor_required"},
  });
  return table;
}

const ValidResponseTable& device_details_valid_responses() {
  static const ValidResponseTable table = build({
      {"success", 200, "success", true},
      {"not_found", 200, "not_found", true},
      {"bad_request_device_id_required", 400, "device_id_required"},
      {"bad_request_malformed_request_body", 400, "malformed_request_body"},
  });
  return table;
}

const ValidResponseTable& disown_valid_responses() {
  static const ValidResponseTable table = build({
      {"success", 200, "success"},
      {"failed", 200, "failed"},
      {"not_accessible", 200, "not_accessible"},
      {"bad_request_malformed_request_body", 400, "malformed_request_body"},
      {"bad_request_device_id_required", 400, "device_id_required"},
  });
  return table;
}

const ValidResponseTable& define_profile_valid_responses() {
  static const ValidResponseTable table = build({
      {"success", 200, "success", false, 0},
      {"failed", 200, "failed", false, 1},
      {"not_accessible", 200, "not_accessible", false, 2},
      {"bad_request_config_url_required", 400, "config_url_required"},
      {"bad_request_config_url_invalid", 400, "config_url_invalid"},
      {"bad_request_config_name_required", 400, "config_name_required"},
      {"bad_request_config_name_invalid", 400, "config_name_invalid"},
      {"bad_request_department_invalid", 400, "department_invalid"},
      {"bad_request_support_phone_invalid", 400, "support_phone_invalid"},
      {"bad_request_support_email_invalid", 400, "support_email_invalid"},
      {"bad_request_flags_invalid", 400, "flags_invalid"},
      {"bad_request_magic_invalid", 400, "magic_invalid"},
      {"bad_request_malformed_request_body", 400, "malformed_request_body"},
  });
  return table;
}

const ValidResponseTable& fetch_profile_valid_responses() {
  static const ValidResponseTable table = build({
      {"bad_request_profile_uuid_required", 400, "profile_uuid_required"},
      {"bad_request_profile_not_found", 400, "profile_not_found"},
  });
  return table;
}

const ValidResponseTable& assign_profile_valid_responses() {
  static const ValidResponseTable table = build({
      {"success", 200, "success", false, 3},
      {"failed", 200, "failed", false, 4},
      {"not_accessible", 200, "not_accessible", false, 5},
      {"bad_request_profile_uuid_required", 400, "profile_uuid_required"},
      {"bad_request_profile_not_found", 400, "profile_not_found"},
      {"bad_request_malformed_request_body", 400, "malformed_request_body"},
      {"bad_request_device_id_required", 400, "device_id_required"},
  });
  return table;
}

const ValidResponseTable& delete_profile_valid_responses() {
  static const ValidResponseTable table = build({
      {"success", 200, "success"},
      {"failed", 200, "failed"},
      {"not_accessible", 200, "not_accessible"},
      {"bad_request_device_id_required", 400, "device_id_required"},
  });
  return table;
}

}  // namespace quorvel
