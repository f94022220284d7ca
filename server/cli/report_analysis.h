// The analysis behind `quorvel report`: reads an event log's text into the API
// exchanges it records, and derives from them how the client under test
// behaved (requests per route, Retry-After obedience, paging with cursors,
// sessions and refusals, devices the simulator does not know, and what it
// did after an answer a script broke or held back). Both steps are
// pure functions of their input; printing the report is report.h's.
//
// Every finding names the log entries it comes from by their position in the
// log (1-based, as in the array `quorvel log` prints), their date, method,
// path and answer status.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "server/base/utility.h"

namespace quorvel {

// One API exchange of the log: the request as received and the answer.
struct Exchange {
  int64_t entry = 0;   // position in the log, from 1
  std::string date;    // the entry's date, as logged
  TimePoint time{};    // the same, read
  std::string method;  // "GET"
  std::string path;    // the request target without its query
  int64_t status = 0;
  common::json::Value request_body;   // null when the entry has none
  common::json::Value response_body;  // null when the answer had none
  std::string session_token;          // the request's X-QLX-Auth-Session
  std::string retry_after;            // the answer's Retry-After
  int64_t delay_ms = 0;               // how long the answer was held back
  std::string fault;                  // the network fault that broke it ("" none)
};

// What the log holds: its API exchanges in log order, and how many entries
// it has in all (configuration, control and scheduled entries included).
struct ParsedLog {
  int64_t entry_count = 0;
  std::vector<Exchange> exchanges;
  // What was left out of a log still being written: an entry cut short
  // (where it was); the command prints them as warnings.
  std::vector<std::string> warnings;
};

// Reads an event log: {"entries": [...]} as GET /internal/log answers and as
// the final log file holds it, the bare array (or null) that `quorvel log`
// prints, or the entries one after another as a running server appends them
// to its -output file (also what is left of that file after a crash or a full disk: an entry cut
// short, at the end or between others, is left out with a warning in `warnings`, and the
// whole entries are read; entries are counted from 1 without it). An entry whose info has a
// "request" and a "response" is an API exchange; every other entry is only counted. Entries keep
// their order; the log is expected sorted by date, as the server writes it. Errors: text that is
// not JSON or not of those shapes, and an API exchange whose date cannot be read; the message says
// which entry.
common::Result<ParsedLog> ParseEventLog(std::string_view text);

// A log entry a finding comes from.
struct EntryRef {
  int64_t Entry = 0;
  std::string Date;
  std::string Method;
  std::string Path;
  int64_t Status = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("entry", &EntryRef::Entry), common::json::Field("date", &EntryRef::Date),
      common::json::Field("method", &EntryRef::Method),
      common::json::Field("path", &EntryRef::Path),
      common::json::Field("status", &EntryRef::Status));
};

// Requests with one method, path and answer status.
struct RouteCount {
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  int64_t Count = 0;
  std::string First;  // date of the first and of the last of them
  std::string Last;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("method", &RouteCount::Method),
                      common::json::Field("path", &RouteCount::Path),
                      common::json::Field("status", &RouteCount::Status),
                      common::json::Field("count", &RouteCount::Count),
                      common::json::Field("first", &RouteCount::First),
                      common::json::Field("last", &RouteCount::Last));
};

// A Retry-After period: opened by a 429 answer carrying Retry-After on a route
// path, running until the time that value asks for. The requests to the path
// answered 429 for the period, or sent before that time, came too early.
struct RetryAfterPeriod {
  EntryRef Opened;                       // the 429 that opened the period
  std::string Retry_after;               // its Retry-After value
  int64_t Seconds = 0;                   // how long it asked the client to wait (0: not at all)
  std::string Ends;                      // the time the client was asked to wait for
  std::vector<EntryRef> Early_requests;  // requests to the path too early
  // The first request to the path after the 429, how many seconds after it
  // came, and by how many whole seconds it fell short of the wait asked for
  // (0 also when it came less than a second early: then it is among the
  // early requests).
  std::optional<EntryRef> First_retry;
  int64_t First_retry_delay = 0;
  int64_t First_retry_early_by = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("opened", &RetryAfterPeriod::Opened),
      common::json::Field("retry_after", &RetryAfterPeriod::Retry_after),
      common::json::Field("seconds", &RetryAfterPeriod::Seconds),
      common::json::Field("ends", &RetryAfterPeriod::Ends),
      common::json::Field("early_requests", &RetryAfterPeriod::Early_requests),
      common::json::Field("first_retry", &RetryAfterPeriod::First_retry, common::json::kOmitEmpty),
      common::json::Field("first_retry_delay", &RetryAfterPeriod::First_retry_delay),
      common::json::Field("first_retry_early_by", &RetryAfterPeriod::First_retry_early_by));
};

// A fetch page answered with "more_to_follow": true whose cursor no later
// fetch sent.
struct AbandonedFetch {
  EntryRef Page;
  std::string Cursor;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("page", &AbandonedFetch::Page),
                      common::json::Field("cursor", &AbandonedFetch::Cursor));
};

// A fetch or sync refused for its cursor: "INVALID_CURSOR", "EXPIRED_CURSOR",
// "EXHAUSTED_CURSOR" or "CURSOR_REQUIRED".
struct CursorError {
  EntryRef Request;
  std::string Error;
  std::string Cursor;  // as sent; empty when none was

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("request", &CursorError::Request),
                      common::json::Field("error", &CursorError::Error),
                      common::json::Field("cursor", &CursorError::Cursor));
};

// A cursor sent again after a request with it had been answered with a page
// and a different cursor to go on with.
struct ReusedCursor {
  std::string Cursor;
  EntryRef Answered;                 // the request whose page used the cursor up
  std::vector<EntryRef> Sent_again;  // every later request with it

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("cursor", &ReusedCursor::Cursor),
                      common::json::Field("answered", &ReusedCursor::Answered),
                      common::json::Field("sent_again", &ReusedCursor::Sent_again));
};

// A request answered 401 or 403. Kind: "expired_session" (401 "UNAUTHORIZED"
// on a route that needs a session), "unknown_session" (403 "FORBIDDEN"
// there), "signature" (GET /session 401 without a body: the OAuth check
// failed), "denied" (another 403, e.g. "ACCESS_DENIED") or "other".
struct Refusal {
  EntryRef Request;
  std::string Kind;
  std::string Reason;  // in words

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("request", &Refusal::Request),
      common::json::Field("kind", &Refusal::Kind), common::json::Field("reason", &Refusal::Reason));
};

// One answer about a device the simulator reported it does not know.
struct DeviceAnswer {
  EntryRef Request;
  std::string Status;  // "NOT_FOUND" or "NOT_ACCESSIBLE"

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("request", &DeviceAnswer::Request),
                      common::json::Field("status", &DeviceAnswer::Status));
};

struct UnknownDevice {
  std::string Serial_number;
  std::vector<DeviceAnswer> Answers;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("serial_number", &UnknownDevice::Serial_number),
                      common::json::Field("answers", &UnknownDevice::Answers));
};

// An answer a scripted network fault broke, or one held back
// kLongDelayMs or more, and what the client did next: "retried" (the same
// request again), "repeated_cursor" (a fetch or sync sent again with the
// same cursor), "went_on" (a different request to the route: the client took
// the answer), "new_session" (GET /session before any of those) or "gave_up"
// (no later request to the route).
struct DisturbedAnswer {
  EntryRef Request;
  std::string Fault;  // "" when the answer was only slow
  int64_t Delay_ms = 0;
  std::string Reaction;
  std::optional<EntryRef> Next{};  // the request that shows the reaction
  // Whole seconds from when the answer was due (its entry's date plus the
  // delay) to Next.
  int64_t Seconds_after = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("request", &DisturbedAnswer::Request),
      common::json::Field("fault", &DisturbedAnswer::Fault, common::json::kOmitEmpty),
      common::json::Field("delay_ms", &DisturbedAnswer::Delay_ms),
      common::json::Field("reaction", &DisturbedAnswer::Reaction),
      common::json::Field("next", &DisturbedAnswer::Next, common::json::kOmitEmpty),
      common::json::Field("seconds_after", &DisturbedAnswer::Seconds_after));
};

struct Report {
  int64_t Entries = 0;       // entries in the log
  int64_t Api_requests = 0;  // of them, API exchanges
  std::string First;         // date of the first and last API exchange
  std::string Last;
  bool Clean = true;  // no finding below (periods obeyed, no paging, session or device finding)
  std::vector<RouteCount> Routes;  // by path, method, status
  std::vector<RetryAfterPeriod> Retry_after_periods;
  std::vector<AbandonedFetch> Abandoned_fetches;
  std::vector<CursorError> Cursor_errors;
  std::vector<ReusedCursor> Reused_cursors;
  std::vector<EntryRef> Sessions_opened;
  std::vector<Refusal> Refusals;
  std::vector<UnknownDevice> Unknown_devices;  // by serial number
  // Left out when there are none: a log without faults reports as before.
  std::vector<DisturbedAnswer> Disturbed_answers;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("entries", &Report::Entries),
      common::json::Field("api_requests", &Report::Api_requests),
      common::json::Field("first", &Report::First), common::json::Field("last", &Report::Last),
      common::json::Field("clean", &Report::Clean), common::json::Field("routes", &Report::Routes),
      common::json::Field("retry_after_periods", &Report::Retry_after_periods),
      common::json::Field("abandoned_fetches", &Report::Abandoned_fetches),
      common::json::Field("cursor_errors", &Report::Cursor_errors),
      common::json::Field("reused_cursors", &Report::Reused_cursors),
      common::json::Field("sessions_opened", &Report::Sessions_opened),
      common::json::Field("refusals", &Report::Refusals),
      common::json::Field("unknown_devices", &Report::Unknown_devices),
      common::json::Field("disturbed_answers", &Report::Disturbed_answers,
                          common::json::kOmitEmpty));
};

// The report on a parsed log.
Report AnalyzeLog(const ParsedLog& log);

}  // namespace quorvel
