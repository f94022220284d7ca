#include "server/cli/report_analysis.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "common/ascii.h"
#include "common/decimal.h"
#include "common/text_format.h"
#include "server/base/local_time.h"
#include "server/config/answer_faults.h"

namespace quorvel {
namespace {

namespace json = common::json;

// The routes the report looks at closely.
constexpr std::string_view kSessionPath = "/session";
constexpr std::string_view kFetchPath = "/server/devices";
constexpr std::string_view kSyncPath = "/devices/sync";

// The routes whose answers carry a status per device asked about, and the
// statuses that say the simulator does not know the device.
constexpr std::string_view kDevicePaths[] = {"/devices", "/devices/disown", "/profile/devices",
                                             "/profile"};
constexpr std::string_view kUnknownDeviceStatuses[] = {"NOT_FOUND", "NOT_ACCESSIBLE"};

// The keys of a log entry, quoted.
constexpr std::string_view kEntryKeys[] = {"\"type\"", "\"description\"", "\"date\"", "\"info\""};

constexpr std::string_view kCursorErrors[] = {"INVALID_CURSOR", "EXPIRED_CURSOR",
                                              "EXHAUSTED_CURSOR", "CURSOR_REQUIRED"};

template <class List>
bool contains(const List& list, std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// ---- Reading the log ---------------------------------------------------------

const json::Value* member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.as_object().if_contains(key);
}

std::string stringMember(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found && found->is_string() ? std::string(found->as_string()) : std::string();
}

// The path of a request target: an absolute-form target loses its scheme and
// host, every target its query.
std::string pathOf(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (common::EqualIgnoringAsciiCase(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  return std::string(target.substr(0, target.find('?')));
}

// The API exchange an entry records, or nothing when it records something
// else. `position` counts from 1.
common::Result<std::optional<Exchange>> readExchange(const json::Value& entry, int64_t position) {
  const std::string where = "entry " + std::to_string(position);
  if (!entry.is_object()) return common::Fail("event log: " + where + " is not an object");
  const json::Value* info = member(entry, "info");
  const json::Value* request = info ? member(*info, "request") : nullptr;
  const json::Value* response = info ? member(*info, "response") : nullptr;
  if (!request || !response || !request->is_object() || !response->is_object())
    return std::optional<Exchange>();

  Exchange exchange;
  exchange.entry = position;
  exchange.date = stringMember(entry, "date");
  auto time = ParseTimeString(exchange.date);
  if (!time) return common::Fail("event log: " + where + ": " + time.error().message);
  exchange.time = *time;
  exchange.method = stringMember(*request, "method");
  exchange.path = pathOf(stringMember(*request, "url"));
  if (const json::Value* status = member(*response, "status")) {
    if (!status->is_number()) return common::Fail("event log: " + where + ": status is no number");
    exchange.status = static_cast<int64_t>(status->to_number<double>());
  }
  if (const json::Value* body = member(*request, "body")) exchange.request_body = *body;
  if (const json::Value* body = member(*response, "body")) exchange.response_body = *body;
  if (const json::Value* headers = member(*request, "headers"))
    exchange.session_token = stringMember(*headers, "X-QLX-Auth-Session");
  if (const json::Value* headers = member(*response, "headers"))
    exchange.retry_after = stringMember(*headers, "Retry-After");
  if (const json::Value* delay = member(*response, "delay_ms"); delay && delay->is_number())
    exchange.delay_ms = static_cast<int64_t>(delay->to_number<double>());
  exchange.fault = stringMember(*response, "fault");
  return std::optional<Exchange>(std::move(exchange));
}

// ---- Helpers of the analysis ---------------------------------------------------

EntryRef refOf(const Exchange& exchange) {
  return EntryRef{.Entry = exchange.entry,
                  .Date = exchange.date,
                  .Method = exchange.method,
                  .Path = exchange.path,
                  .Status = exchange.status};
}

std::string bodyText(const json::Value& body) {
  return body.is_string() ? std::string(body.as_string()) : std::string();
}

std::string requestCursor(const Exchange& exchange) {
  return stringMember(exchange.request_body, "cursor");
}

bool isListing(const Exchange& exchange) {
  return exchange.method == "POST" && (exchange.path == kFetchPath || exchange.path == kSyncPath);
}

// ---- The parts of the report -------------------------------------------------------

std::vector<RouteCount> countRoutes(const std::vector<Exchange>& exchanges) {
  std::map<std::tuple<std::string, std::string, int64_t>, RouteCount> counts;
  for (const Exchange& exchange : exchanges) {
    RouteCount& count = counts[{exchange.path, exchange.method, exchange.status}];
    if (count.Count == 0) {
      count.Method = exchange.method;
      count.Path = exchange.path;
      count.Status = exchange.status;
      count.First = exchange.date;
    }
    ++count.Count;
    count.Last = exchange.date;
  }
  std::vector<RouteCount> list;
  for (auto& [key, count] : counts)
    list.push_back(std::move(count));
  return list;
}

// The latest second a period end is worked out to, 9999-12-31T23:59:59Z: a
// Retry-After asking for longer still asks the client never to come back
// within any time a log can show.
constexpr int64_t kLatestEnd = 253402300799;

// The end of the wait a Retry-After value asks for, in whole seconds since
// the epoch, read as the server reads it: a time string is the end itself
// (a fraction of a second rounds up), a decimal number the seconds after the
// answer. Anything else asks for no wait. Worked out in whole seconds, with
// every sum checked: a wait of 10^11 seconds is far beyond what a clock's
// time point holds.
int64_t retryAfterEnd(std::string_view value, int64_t answered) {
  if (auto time = ParseTimeString(value)) {
    const int64_t seconds = UnixSeconds(*time);
    return TimePoint(std::chrono::seconds(seconds)) < *time ? seconds + 1 : seconds;
  }
  if (auto seconds = common::ParseDecimal(value); seconds && *seconds > 0) {
    if (answered >= kLatestEnd || *seconds > kLatestEnd - answered) {
      return std::max(answered, kLatestEnd);
    }
    return answered + *seconds;
  }
  return answered;
}

// A whole-second time in the report's time format (local zone), also beyond
// what a clock's time point holds.
std::string formatSeconds(int64_t seconds) {
  return FormatLocalSeconds(seconds).value_or(std::to_string(seconds));
}

// A period opens with a 429 carrying Retry-After on a path without one. The
// requests to the path that follow belong to it while they are answered 429
// (the server refused them for the period) or come before its end; the
// first that does neither closes it. Log dates have whole seconds, so every
// time here is a whole second since the epoch.
//
// The server's period ends within a second, so a request logged in the very
// second of the end may still have been refused: its 429 says so. The 429s
// of a running period announce the same end or less (whole seconds left, or
// the end time cut to the second), so a 429 at or after the end announcing
// a later one is a new period.
std::vector<RetryAfterPeriod> findRetryAfterPeriods(const std::vector<Exchange>& exchanges) {
  struct Running {
    std::size_t period;  // index into `periods`
    int64_t opened;
    int64_t end;
  };
  std::vector<RetryAfterPeriod> periods;
  std::map<std::string, Running> running_by_path;
  auto open = [&](const Exchange& exchange, int64_t at, int64_t end) {
    RetryAfterPeriod period;
    period.Opened = refOf(exchange);
    period.Retry_after = exchange.retry_after;
    period.Seconds = end - at;
    period.Ends = formatSeconds(end);
    periods.push_back(std::move(period));
    running_by_path.insert_or_assign(exchange.path, Running{periods.size() - 1, at, end});
  };

  for (const Exchange& exchange : exchanges) {
    const int64_t at = UnixSeconds(exchange.time);
    const bool announces = exchange.status == 429 && !exchange.retry_after.empty();
    // A value asking for no wait makes a period that is over at once.
    const int64_t announced_end =
        announces ? std::max(retryAfterEnd(exchange.retry_after, at), at) : at;
    auto running = running_by_path.find(exchange.path);
    if (running == running_by_path.end()) {
      if (announces) open(exchange, at, announced_end);
      continue;
    }
    Running& state = running->second;
    RetryAfterPeriod& period = periods[state.period];
    if (!period.First_retry) {
      period.First_retry = refOf(exchange);
      period.First_retry_delay = at - state.opened;
      period.First_retry_early_by = std::max<int64_t>(0, period.Seconds - period.First_retry_delay);
    }
    if (announces && at >= state.end && announced_end > state.end) {
      open(exchange, at, announced_end);
      continue;
    }
    if (exchange.status == 429 || at < state.end) {
      period.Early_requests.push_back(refOf(exchange));
      state.end = std::max(state.end, announced_end);
      continue;
    }
    running_by_path.erase(running);
  }
  return periods;
}

struct PagingFindings {
  std::vector<AbandonedFetch> abandoned;
  std::vector<CursorError> errors;
  std::vector<ReusedCursor> reused;
};

PagingFindings findPagingFaults(const std::vector<Exchange>& exchanges) {
  PagingFindings found;
  // Cursors a fetch page handed out with more to follow, not yet sent back.
  std::map<std::string, EntryRef> pending_pages;
  // Cursors used up: a request with them got a page and another cursor.
  std::map<std::string, std::size_t> used_up;  // cursor -> index into found.reused
  std::vector<ReusedCursor> candidates;

  for (const Exchange& exchange : exchanges) {
    if (!isListing(exchange)) continue;
    const bool is_fetch = exchange.path == kFetchPath;
    const std::string sent = requestCursor(exchange);

    if (is_fetch && !sent.empty()) pending_pages.erase(sent);
    if (!sent.empty()) {
      if (auto used = used_up.find(sent); used != used_up.end())
        candidates[used->second].Sent_again.push_back(refOf(exchange));
    }

    if (exchange.status == 400) {
      const std::string code = bodyText(exchange.response_body);
      if (contains(kCursorErrors, code))
        found.errors.push_back(
            CursorError{.Request = refOf(exchange), .Error = code, .Cursor = sent});
      continue;
    }
    if (exchange.status != 200) continue;
    const std::string next = stringMember(exchange.response_body, "cursor");
    if (!sent.empty() && next != sent && !used_up.contains(sent)) {
      used_up.emplace(sent, candidates.size());
      ReusedCursor candidate;
      candidate.Cursor = sent;
      candidate.Answered = refOf(exchange);
      candidates.push_back(std::move(candidate));
    }
    const json::Value* more = member(exchange.response_body, "more_to_follow");
    if (is_fetch && more && more->is_bool() && more->as_bool() && !next.empty())
      pending_pages.insert_or_assign(next, refOf(exchange));
  }

  for (ReusedCursor& candidate : candidates) {
    if (!candidate.Sent_again.empty()) found.reused.push_back(std::move(candidate));
  }
  for (auto& [cursor, page] : pending_pages)
    found.abandoned.push_back(AbandonedFetch{.Page = std::move(page), .Cursor = cursor});
  std::sort(
      found.abandoned.begin(), found.abandoned.end(),
      [](const AbandonedFetch& a, const AbandonedFetch& b) { return a.Page.Entry < b.Page.Entry; });
  return found;
}

// Why a 401 or 403 answer refused its request, from its status and body.
Refusal classifyRefusal(const Exchange& exchange) {
  Refusal refusal;
  refusal.Request = refOf(exchange);
  const std::string code = bodyText(exchange.response_body);
  const bool session_route = exchange.path == kSessionPath;
  if (session_route && exchange.status == 401 && exchange.response_body.is_null()) {
    refusal.Kind = "signature";
    refusal.Reason =
        "the OAuth check failed (signature, credentials, access token expiry, timestamp or "
        "nonce)";
  } else if (!session_route && exchange.status == 401 && code == "UNAUTHORIZED") {
    refusal.Kind = "expired_session";
    refusal.Reason = "the session has expired";
  } else if (!session_route && exchange.status == 403 && code == "FORBIDDEN") {
    refusal.Kind = "unknown_session";
    refusal.Reason = exchange.session_token.empty()
                         ? "no session token was sent"
                         : "the session token is unknown to the simulator";
  } else if (exchange.status == 403) {
    refusal.Kind = "denied";
    refusal.Reason = code.empty() ? "access denied" : "access denied: " + code;
  } else {
    refusal.Kind = "other";
    refusal.Reason = code.empty() ? "no reason given" : code;
  }
  return refusal;
}

// The per-device status of one member of an answer's "devices" object: the
// text itself, or the "response_status" of an object.
std::string deviceStatus(const json::Value& value) {
  if (value.is_string()) return std::string(value.as_string());
  return stringMember(value, "response_status");
}

std::vector<UnknownDevice> findUnknownDevices(const std::vector<Exchange>& exchanges) {
  std::map<std::string, std::vector<DeviceAnswer>> by_serial;
  for (const Exchange& exchange : exchanges) {
    if (exchange.status != 200 || !contains(kDevicePaths, exchange.path)) continue;
    const json::Value* devices = member(exchange.response_body, "devices");
    if (!devices || !devices->is_object()) continue;
    for (const auto& device : devices->as_object()) {
      const std::string status = deviceStatus(device.value());
      if (contains(kUnknownDeviceStatuses, status))
        by_serial[std::string(device.key())].push_back(
            DeviceAnswer{.Request = refOf(exchange), .Status = status});
    }
  }
  std::vector<UnknownDevice> list;
  for (auto& [serial, answers] : by_serial)
    list.push_back(UnknownDevice{.Serial_number = serial, .Answers = std::move(answers)});
  return list;
}

// Splits a text written as one JSON object after another (what a running
// server appends to its -output file: each entry whole, indented) into the
// objects' texts, by following strings and nesting. Answers nothing when
// the text is not of that shape; an object cut short at the end is handed
// on as it is, so that parsing it names the entry.
std::vector<std::string_view> concatenatedObjects(std::string_view text) {
  std::vector<std::string_view> objects;
  std::size_t start = 0;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (depth == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (c != '{') return {};
      start = i;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      objects.push_back(text.substr(start, i + 1 - start));
    }
  }
  if (depth > 0) objects.push_back(text.substr(start));
  return objects;
}

common::Result<ParsedLog> readEntries(const json::Array& entries) {
  ParsedLog log;
  for (const json::Value& entry : entries) {
    ++log.entry_count;
    auto exchange = readExchange(entry, log.entry_count);
    if (!exchange) return common::Fail(exchange.error());
    if (*exchange) log.exchanges.push_back(std::move(**exchange));
  }
  return log;
}

// Where the entries of a log a running server is still writing begin: at
// the start of the text and wherever an entry's opening as the server writes
// it, indented, appears: "{", a newline and a key indented by two spaces.
// Nowhere else can that appear (the keys of nested objects are indented
// further, and no JSON string holds a raw newline), so an entry cut
// short by a crash or a full disk ends where the next one begins, even when
// the cut fell inside a string and the next entry follows on the same line.
std::vector<std::pair<std::size_t, std::string_view>> entrySegments(std::string_view text) {
  static constexpr std::string_view kEntryOpening = "{\n  \"";
  std::vector<std::pair<std::size_t, std::string_view>> segments;
  std::size_t start = 0;
  for (std::size_t at = text.find(kEntryOpening, 1); at != std::string_view::npos;
       at = text.find(kEntryOpening, at + 1)) {
    segments.emplace_back(start, text.substr(start, at - start));
    start = at;
  }
  segments.emplace_back(start, text.substr(start));
  return segments;
}

// Whether a text begins as a log entry does: an object whose first key is
// one of an entry's ("type" as the server writes them).
bool beginsAsAnEntry(std::string_view text) {
  const std::size_t brace = text.find_first_not_of(" \t\r\n");
  if (brace == std::string_view::npos || text[brace] != '{') return false;
  const std::size_t key = text.find_first_not_of(" \t\r\n", brace + 1);
  if (key == std::string_view::npos) return false;
  const std::string_view rest = text.substr(key);
  return std::any_of(std::begin(kEntryKeys), std::end(kEntryKeys),
                     [&](std::string_view name) { return rest.starts_with(name); });
}

// A log a running server is still writing: its entries one after another.
// Every whole entry is read; one cut short is left out with a warning that
// says where it was. Text between entries that is no entry at all is not
// what a cut leaves: the log is refused with `not_json`, why it is no JSON.
common::Result<ParsedLog> parseEntryStream(std::string_view text, const common::Error& not_json) {
  json::Array entries;
  std::vector<std::string> warnings;
  auto cut = [&](std::size_t offset) {
    const std::string after = entries.empty() ? "before the first whole entry"
                                              : "after entry " + std::to_string(entries.size());
    warnings.push_back("event log: the entry at byte " + std::to_string(offset) + " (" + after +
                       ") is cut short; it is left out");
  };
  for (const auto& [offset, segment] : entrySegments(text)) {
    const auto objects = concatenatedObjects(segment);
    if (objects.empty() && segment.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      return common::Fail("event log: " + not_json.message);
    }
    for (std::string_view object : objects) {
      auto entry = json::Parse(object);
      if (!entry) {
        cut(offset + static_cast<std::size_t>(object.data() - segment.data()));
        continue;
      }
      entries.push_back(std::move(*entry));
    }
  }
  auto log = readEntries(entries);
  if (log) log->warnings = std::move(warnings);
  return log;
}

}  // namespace

common::Result<ParsedLog> ParseEventLog(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) {
    if (entrySegments(text).size() > 1 || concatenatedObjects(text).size() > 1 ||
        beginsAsAnEntry(text)) {
      return parseEntryStream(text, parsed.error());
    }
    return common::Fail("event log: " + parsed.error().message);
  }
  const json::Value* entries = &*parsed;
  if (parsed->is_object()) {
    // A running server's output file with one entry so far.
    if (!parsed->as_object().contains("entries") && parsed->as_object().contains("type"))
      return readEntries(json::Array{*parsed});
    entries = parsed->as_object().if_contains("entries");
    if (!entries) return common::Fail("event log: the object has no \"entries\"");
  }
  if (entries->is_null()) return ParsedLog{};
  if (!entries->is_array())
    return common::Fail("event log: expected a list of entries or {\"entries\": [...]}");
  return readEntries(entries->as_array());
}

namespace {

// What the client did after each broken or slow answer: the first later
// request to the same route and method, or a new session before it.
std::vector<DisturbedAnswer> findDisturbedAnswers(const std::vector<Exchange>& exchanges) {
  std::vector<DisturbedAnswer> found;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const Exchange& disturbed = exchanges[i];
    if (disturbed.fault.empty() && disturbed.delay_ms < kLongDelayMs) continue;
    DisturbedAnswer answer{.Request = refOf(disturbed),
                           .Fault = disturbed.fault,
                           .Delay_ms = disturbed.delay_ms,
                           .Reaction = "gave_up"};
    for (std::size_t j = i + 1; j < exchanges.size(); ++j) {
      const Exchange& next = exchanges[j];
      const bool new_session = next.path == kSessionPath && disturbed.path != kSessionPath;
      const bool same_route = next.path == disturbed.path && next.method == disturbed.method;
      if (!new_session && !same_route) continue;
      if (new_session) {
        answer.Reaction = "new_session";
      } else if (next.request_body != disturbed.request_body) {
        answer.Reaction = "went_on";
      } else {
        answer.Reaction = isListing(disturbed) && !requestCursor(disturbed).empty()
                              ? "repeated_cursor"
                              : "retried";
      }
      answer.Next = refOf(next);
      const int64_t due = UnixSeconds(disturbed.time) + disturbed.delay_ms / 1000;
      answer.Seconds_after = std::max<int64_t>(0, UnixSeconds(next.time) - due);
      break;
    }
    found.push_back(std::move(answer));
  }
  return found;
}

}  // namespace

Report AnalyzeLog(const ParsedLog& log) {
  Report report;
  report.Entries = log.entry_count;
  report.Api_requests = static_cast<int64_t>(log.exchanges.size());
  if (!log.exchanges.empty()) {
    report.First = log.exchanges.front().date;
    report.Last = log.exchanges.back().date;
  }
  report.Routes = countRoutes(log.exchanges);
  report.Retry_after_periods = findRetryAfterPeriods(log.exchanges);
  PagingFindings paging = findPagingFaults(log.exchanges);
  report.Abandoned_fetches = std::move(paging.abandoned);
  report.Cursor_errors = std::move(paging.errors);
  report.Reused_cursors = std::move(paging.reused);
  for (const Exchange& exchange : log.exchanges) {
    if (exchange.path == kSessionPath && exchange.method == "GET" && exchange.status == 200)
      report.Sessions_opened.push_back(refOf(exchange));
    if (exchange.status == 401 || exchange.status == 403)
      report.Refusals.push_back(classifyRefusal(exchange));
  }
  report.Unknown_devices = findUnknownDevices(log.exchanges);
  report.Disturbed_answers = findDisturbedAnswers(log.exchanges);

  const bool periods_obeyed =
      std::all_of(report.Retry_after_periods.begin(), report.Retry_after_periods.end(),
                  [](const RetryAfterPeriod& period) { return period.Early_requests.empty(); });
  report.Clean = periods_obeyed && report.Abandoned_fetches.empty() &&
                 report.Cursor_errors.empty() && report.Reused_cursors.empty() &&
                 report.Refusals.empty() && report.Unknown_devices.empty();
  return report;
}

}  // namespace quorvel
