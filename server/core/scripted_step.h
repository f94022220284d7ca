// The scripted-response step of the API pipeline: answers a request from the
// running configuration's response sequences and the route's Retry-After
// period, before any method, session or header check.
//
// For each request it either answers at once (an error of the route's answer table, a 429 that may
// open a Retry-After period, or a per-device answer covering every device of
// the request), answers for some of the request's devices and leaves the rest
// to the handler, or lets the request through untouched.
//
// Thread safety: may run on many request threads at once. The sequences'
// counts are consumed under the server's scripted-count lock;
// the periods guard themselves (retry_after.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/any_value.h"
#include "common/json/record.h"
#include "server/base/utility.h"
#include "server/config/answer_faults.h"
#include "server/config/scripted_answer_tables.h"
#include "server/config/scripted_entries.h"
#include "server/core/http_server.h"
#include "server/core/server.h"

namespace quorvel {

// The serial numbers of a device-based request: the list under "devices",
// which the bodies of device details, disown, profile definition, assignment
// and removal all have.
struct SerialNumberRequest {
  std::vector<std::string> Serial_numbers;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("devices", &SerialNumberRequest::Serial_numbers));
};

// What the scripted step decided for one request.
//  - respond_now with a status other than 200: the answer is status and body
//    (with retry_after as the Retry-After header of a 429);
//  - respond_now with 200: the entry covered every device of the request and
//    body is the complete per-device answer;
//  - no respond_now, a filtered_request: the handler answers the filtered
//    request and body ({"devices": {serial: status}}) is merged into its
//    successful answer;
//  - neither: the request is handled as received (status 0, no body).
// `shape` is the delay and fault of the entry used (also of an
// "expected_response" entry, whose answer is the handler's).
struct ScriptedDecision {
  int status = 0;
  common::json::AnyValue body;
  std::optional<Request> filtered_request;
  bool respond_now = false;
  std::string retry_after;
  common::Status error;
  AnswerShape shape;
};

// Runs the step for `request` to the route `path` described by `handler`.
// REQUIRES: the route serves the request's method (the handler has a table
// for it). Uses up one repetition of the entry it answers with.
ScriptedDecision handlePredefinedResponse(Server& server, const std::string& path,
                                          const Request& request, const RequestHandler& handler);

// The name an entry is matched by: its Response trimmed and lower-cased.
std::string canonicalResponseName(std::string_view name);

// Whether `entry` can answer a request now: its count is 1 or more, its name
// is a row of `table`, and for a 200 row other than "expected_response" its
// device list is not empty and every device in it has a serial number.
bool isValidResponse(const Response& entry, const ValidResponseTable& table);

// The serial numbers of `entry`'s device list found in the request's
// "devices" list, in the entry's order (once per listed device); whether they
// are all of the request's serial numbers (a request listing none is never
// all matched); and the error when the body cannot be read ("Invalid
// request." goes to the debug log, and nothing matches).
struct DeviceMatch {
  std::vector<std::string> matched;
  bool all_matched = false;
  common::Status error;
};
DeviceMatch compareDevicesInTheRequestWithThePredefinedDevices(const Response& entry,
                                                               const Request& request);

// The body of a per-device 200 answer (the answer's status is 200):
// {"devices": {serial: STATUS}} with STATUS the row's body trimmed and upper-
// cased, or {"response_status": STATUS} when the row requires that field,
// plus "profile_uuid" when the row carries one.
common::json::Object respondWithDeviceList(const std::vector<std::string>& serial_numbers,
                                           const Valid_response& row);

// The end of the Retry-After period a value asks for, and whether it asks for
// one: a time string after `now` ends there; a decimal number of seconds
// above 0 ends that long after `now`; anything else (a past or present time,
// 0, a negative number, other text) is not valid.
struct RetryAfterCheck {
  TimePoint end{};
  bool valid = false;
};
RetryAfterCheck checkRetryAfter(std::string_view value, TimePoint now);

}  // namespace quorvel
