#include "server/core/scripted_step.h"

#include <chrono>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_set>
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

// An answer row's body as it is sent: trimmed and in upper case.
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
ScriptedDecision answerDuringPeriod(TimePoint end, TimePoint now) {
  ScriptedDecision result;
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

// Whether a per-device entry's device list can be matched: not empty, and
// every device in it has a serial number.
bool usableDeviceList(const Response& entry) {
  if (entry.Device_list.empty()) return false;
  for (const Device& device : entry.Device_list) {
    if (device.Serial_number.empty()) return false;
  }
  return true;
}

// What the search of a sequence found, copied out of the shared configuration
// so that the answer is built after its lock is released.
struct Decision {
  Valid_response row;
  std::string retry_after;  // the entry's, for a 429
  DeviceMatch match;        // for a per-device 200
  bool compared = false;    // whether devices were compared
  bool expected = false;    // "expected_response": the handler answers
  std::size_t entry = 0;    // the entry's place in the sequence
};

// The serial numbers a request lists, decoded once per request and only when
// an entry needs them: a set to look the entry's devices up in, and how many
// the request lists (duplicates included).
class ListedSerials {
 public:
  explicit ListedSerials(const Request& request) : request_(request) {}

  // REQUIRES: not called under the scripted-count lock (it decodes the body).
  DeviceMatch MatchOf(const Response& entry) {
    decode();
    DeviceMatch match;
    if (!read_) {
      match.error = read_;
      return match;
    }
    for (const Device& device : entry.Device_list) {
      if (set_.contains(device.Serial_number)) match.matched.push_back(device.Serial_number);
    }
    match.all_matched =
        !listed_.Serial_numbers.empty() && match.matched.size() == listed_.Serial_numbers.size();
    return match;
  }

 private:
  void decode() {
    if (decoded_) return;
    decoded_ = true;
    read_ = readRequestBody(request_, listed_);
    if (!read_) {
      dlog("Invalid request.");
      return;
    }
    set_.reserve(listed_.Serial_numbers.size());
    for (const std::string& serial_number : listed_.Serial_numbers)
      set_.insert(serial_number);
  }

  const Request& request_;
  bool decoded_ = false;
  common::Status read_;
  SerialNumberRequest listed_;
  std::unordered_set<std::string_view> set_;  // views into listed_
};

// What an entry is, apart from its count: whether it can ever answer from
// this table (its name is a row; a per-device row has a usable device
// list), its canonical name and row. Entries and tables do not change while
// a configuration runs, only counts do, so this is worked out before the
// lock is taken.
struct EntryKind {
  bool usable = false;
  bool expected = false;  // "expected_response"
  const Valid_response* row = nullptr;
};

std::vector<EntryKind> kindsOf(std::span<const Response> sequence,
                               const ValidResponseTable& table) {
  std::vector<EntryKind> kinds(sequence.size());
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const std::string name = canonicalResponseName(sequence[i].Response);
    auto row = table.find(name);
    if (row == table.end()) continue;
    kinds[i].row = &row->second;
    kinds[i].expected = name == kExpectedResponse;
    // As isValidResponse, but for the count: that is the lock's part.
    kinds[i].usable = row->second.Code != 200 || kinds[i].expected || usableDeviceList(sequence[i]);
  }
  return kinds;
}

// Finds the first usable entry of `sequence` and uses it up by one, or
// returns nothing when the request is to be handled normally. A 200 entry
// that names none of the request's devices stops the search unused, so the
// entries after it wait until a request names one of its devices.
//
// Only the choice of the entry and its decrement happen under
// the server's scripted-count lock: a per-device entry's devices are matched against
// the request with the lock released, then the choice is made again, and
// it stands when that entry is still the first usable one (another request
// may have used it up meanwhile; then the next is tried the same way).
std::optional<Decision> takeEntry(Server& server, std::span<Response> sequence,
                                  const ValidResponseTable& table,
                                  const DeviceComparison& comparison, const Request& request) {
  const std::vector<EntryKind> kinds = kindsOf(sequence, table);
  ListedSerials listed(request);
  std::optional<std::size_t> matched_entry;  // the entry `match` belongs to
  DeviceMatch match;
  for (;;) {
    std::optional<std::size_t> to_match;
    {
      std::unique_lock lock = server.LockScriptedCounts();
      std::size_t i = 0;
      while (i < sequence.size() && !(kinds[i].usable && sequence[i].Number_of_repetitions >= 1))
        ++i;
      if (i == sequence.size()) return std::nullopt;
      Response& entry = sequence[i];
      Decision decision;
      decision.row = *kinds[i].row;
      decision.entry = i;
      if (kinds[i].expected) {
        --entry.Number_of_repetitions;
        decision.expected = true;
        return decision;
      }
      const bool per_device = decision.row.Code == 200 && comparison.compare_devices;
      if (!per_device || matched_entry == i) {
        if (per_device) {
          if (match.matched.empty()) return std::nullopt;
          decision.compared = true;
          decision.match = std::move(match);
        }
        decision.retry_after = entry.RetryAfter;
        --entry.Number_of_repetitions;
        return decision;
      }
      to_match = i;
    }
    // The entry's devices never change while it runs; only counts do.
    match = listed.MatchOf(sequence[*to_match]);
    matched_entry = to_match;
  }
}

// A scripted answer other than 200: sent as it is, a 429 with its
// Retry-After value and perhaps a new period for the route.
ScriptedDecision tableAnswer(Server& server, const std::string& path, const Decision& decision) {
  ScriptedDecision result;
  result.status = decision.row.Code;
  result.body = statusText(decision.row.Body);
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
ScriptedDecision deviceAnswer(const Decision& decision, const DeviceComparison& comparison,
                              const Request& request) {
  ScriptedDecision result;
  result.status = 200;
  result.body = respondWithDeviceList(decision.match.matched, decision.row);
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
  return usableDeviceList(entry);
}

DeviceMatch compareDevicesInTheRequestWithThePredefinedDevices(const Response& entry,
                                                               const Request& request) {
  return ListedSerials(request).MatchOf(entry);
}

common::json::Object respondWithDeviceList(const std::vector<std::string>& serial_numbers,
                                           const Valid_response& row) {
  const std::string status = statusText(row.Body);
  common::json::Object devices;
  for (const std::string& serial_number : serial_numbers) {
    if (row.Response_status_field_required) {
      devices[serial_number] = common::json::Object{{"response_status", status}};
    } else {
      devices[serial_number] = status;
    }
  }
  common::json::Object answer;
  answer["devices"] = std::move(devices);
  if (!row.Profile_uuid.empty()) answer["profile_uuid"] = row.Profile_uuid;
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

ScriptedDecision handlePredefinedResponse(Server& server, const std::string& path,
                                          const Request& request, const RequestHandler& handler) {
  const TimePoint now = sim_clock::Now();
  if (auto end = server.retryAfterPeriods().RunningPeriodEnd(path, now))
    return answerDuringPeriod(*end, now);

  const std::string method(request.method_string());
  const RouteMethod* served = FindRouteMethod(handler, method);
  std::shared_ptr<Configuration> configuration = server.GetConfiguration();
  if (served == nullptr || served->valid_responses == nullptr || !configuration) return {};

  // The profile routes' methods differ in how they treat devices.
  const DeviceComparison comparison =
      setAdditionalHandlerPropertiesForProfileRequests(handler, method);

  const std::span<Response> sequence = ScriptedSequence(*configuration, *served);
  const std::optional<Decision> decision =
      takeEntry(server, sequence, *served->valid_responses, comparison, request);
  if (!decision) return {};
  ScriptedDecision result;
  if (!decision->expected) {
    result = decision->row.Code == 200 ? deviceAnswer(*decision, comparison, request)
                                       : tableAnswer(server, path, *decision);
  }
  // Only counts change while a configuration runs, so the entry's other
  // fields are read without the lock; they were checked when it was loaded.
  const Response& entry = sequence[decision->entry];
  if (auto shape = DecodeAnswerShape(entry.Delay_ms, entry.Fault, entry.Dribble_ms))
    result.shape = *shape;
  return result;
}

}  // namespace quorvel
