#include "server/core/scripted_response.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "common/ascii.h"
#include "common/decimal.h"
#include "common/random.h"
#include "server/base/debug.h"
#include "server/base/sim_clock.h"
#include "server/config/configuration.h"
#include "server/core/pipeline.h"

namespace quorvel {
namespace {

constexpr std::string_view kExpectedResponse = "expected_response";
// Without a configured Retry-After value, a 429 asks for 0 to 49 seconds.
constexpr int64_t kRandomRetryAfterSeconds = 50;

// A canned body as it is sent: trimmed and in upper case.
std::string statusText(std::string_view body) {
  std::string text(trimSpace(body));
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The answer to every request of a route while its Retry-After period runs.
// Which form the Retry-After value takes is a coin flip: the end time, or the
// whole seconds left.
PredefinedResult answerDuringPeriod(TimePoint end, TimePoint now) {
  PredefinedResult result;
  result.status = 429;
  result.body = std::string("TOO_MANY_REQUESTS");
  result.respond_now = true;
  if (flipACoin() == 0) {
    result.retry_after = FormatTime(end);
  } else {
    result.retry_after =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(end - now).count());
  }
  return result;
}

// What the search of a sequence found, copied out of the shared configuration
// so that the answer is built after its lock is released.
struct Decision {
  Valid_response canned;
  std::string retry_after;  // the entry's, for a 429
  DeviceMatch match;        // for a per-device 200
  bool compared = false;    // whether devices were compared
};

// Finds the first usable entry of `sequence` and uses it up by one, or
// returns nothing when the request is to be handled normally. A 200 entry
// that names none of the request's devices stops the search unused, so the
// entries after it wait until a request names one of its devices.
// REQUIRES: g_sequence_counts_mu is held.
std::optional<Decision> takeEntryLocked(std::span<Response> sequence,
                                        const ValidResponseTable& table,
                                        const DeviceComparison& comparison,
                                        const Request& request) {
  for (Response& entry : sequence) {
    if (!isValidResponse(entry, table)) continue;
    const std::string name = canonicalResponseName(entry.Response);
    Decision decision;
    decision.canned = table.at(name);
    if (name == kExpectedResponse) {
      --entry.Number_of_repetitions;
      return std::nullopt;
    }
    if (decision.canned.Code == 200 && comparison.compare_devices) {
      decision.compared = true;
      decision.match = compareDevicesInTheRequestWithThePredefinedDevices(entry, request);
      if (decision.match.matched.empty()) return std::nullopt;
    }
    decision.retry_after = entry.RetryAfter;
    --entry.Number_of_repetitions;
    return decision;
  }
  return std::nullopt;
}

// A scripted answer other than 200: sent as it is, a 429 with its
// Retry-After value and perhaps a new period for the route.
PredefinedResult cannedAnswer(Server& server, const std::string& path, const Decision& decision) {
  PredefinedResult result;
  result.status = decision.canned.Code;
  result.body = statusText(decision.canned.Body);
  result.respond_now = true;
  if (result.status != 429) return result;

  result.retry_after = decision.retry_after.empty()
                           ? std::to_string(common::random::Intn(kRandomRetryAfterSeconds))
                           : decision.retry_after;
  // A value that asks for no future end is still sent, but opens no period.
  if (RetryAfterCheck period = checkRetryAfter(result.retry_after, sim_clock::Now());
      period.valid) {
    server.retryAfterPeriods().Start(path, period.end);
  }
  return result;
}

// A scripted per-device 200: the whole answer when it covers every device of
// the request; otherwise the statuses to merge, and the request without those
// devices for the handler.
PredefinedResult deviceAnswer(const Decision& decision, const DeviceComparison& comparison,
                              const Request& request) {
  PredefinedResult result;
  result.status = 200;
  result.body = respondWithDeviceList(decision.match.matched, decision.canned);
  if (!decision.compared) return result;
  if (decision.match.all_matched) {
    result.respond_now = true;
  } else if (comparison.removeDevicesListFromRequest) {
    result.filtered_request =
        comparison.removeDevicesListFromRequest(request, decision.match.matched);
  }
  return result;
}

}  // namespace

std::string canonicalResponseName(std::string_view name) {
  std::string canonical(trimSpace(name));
  for (char& c : canonical)
    c = common::AsciiLower(c);
  return canonical;
}

bool isValidResponse(const Response& entry, const ValidResponseTable& table) {
  if (entry.Number_of_repetitions < 1) return false;
  const std::string name = canonicalResponseName(entry.Response);
  auto row = table.find(name);
  if (row == table.end()) return false;
  if (row->second.Code != 200 || name == kExpectedResponse) return true;
  if (entry.Device_list.empty()) return false;
  for (const Device& device : entry.Device_list) {
    if (device.Serial_number.empty()) return false;
  }
  return true;
}

DeviceMatch compareDevicesInTheRequestWithThePredefinedDevices(const Response& entry,
                                                               const Request& request) {
  DeviceMatch match;
  SerialNumberRequest listed;
  if (auto read = readRequestBody(request, listed); !read) {
    dlog("Invalid request.");
    match.error = std::move(read);
    return match;
  }
  for (const Device& device : entry.Device_list) {
    for (const std::string& serial_number : listed.Serial_numbers) {
      if (serial_number == device.Serial_number) {
        match.matched.push_back(device.Serial_number);
        break;
      }
    }
  }
  match.all_matched =
      !listed.Serial_numbers.empty() && match.matched.size() == listed.Serial_numbers.size();
  return match;
}

common::json::Object respondWithDeviceList(const std::vector<std::string>& serial_numbers,
                                           const Valid_response& canned) {
  const std::string status = statusText(canned.Body);
  common::json::Object devices;
  for (const std::string& serial_number : serial_numbers) {
    if (canned.Response_status_field_required) {
      devices[serial_number] = common::json::Object{{"response_status", status}};
    } else {
      devices[serial_number] = status;
    }
  }
  common::json::Object answer;
  answer["devices"] = std::move(devices);
  if (!canned.Profile_uuid.empty()) answer["profile_uuid"] = canned.Profile_uuid;
  return answer;
}

RetryAfterCheck checkRetryAfter(std::string_view value, TimePoint now) {
  if (auto time = ParseTimeString(value)) {
    return {.end = *time, .valid = now < *time};
  }
  if (auto seconds = common::ParseDecimal(value); seconds && *seconds > 0) {
    // Beyond this a period outlives any run of the simulator; the bound keeps
    // the addition below from overflowing.
    constexpr int64_t kLongestPeriod = int64_t{100} * 365 * 24 * 60 * 60;
    return {.end = now + std::chrono::seconds(std::min(*seconds, kLongestPeriod)), .valid = true};
  }
  return {};
}

PredefinedResult handlePredefinedResponse(Server& server, const std::string& path,
                                          const Request& request, const RequestHandler& handler) {
  const TimePoint now = sim_clock::Now();
  if (auto end = server.retryAfterPeriods().RunningPeriodEnd(path, now))
    return answerDuringPeriod(*end, now);

  const std::string method(request.method_string());
  auto table = handler.valid_responses.find(method);
  std::shared_ptr<Configuration> configuration = server.GetConfiguration();
  if (table == handler.valid_responses.end() || table->second == nullptr || !configuration)
    return {};
  const DeviceComparison comparison =
      setAdditionalHandlerPropertiesForProfileRequests(handler, method);

  std::optional<Decision> decision;
  {
    std::lock_guard lock(g_sequence_counts_mu);
    decision = takeEntryLocked(PredefinedResponseForRequest(*configuration, path, method),
                               *table->second, comparison, request);
  }
  if (!decision) return {};
  if (decision->canned.Code == 200) return deviceAnswer(*decision, comparison, request);
  return cannedAnswer(server, path, *decision);
}

}  // namespace quorvel
