/*
 * Runs the report command: it gets the event log either from the running server's /internal/log
 * route or from the file named by -input, parses it with ParseEventLog and analyzes it with
 * AnalyzeLog. The result goes to standard output as plain text when -output is empty. Otherwise it
 * is written as indented JSON, to standard output for "-" or to the -output file. FormatReportText
 * appends a headline and then one section per kind of finding to a single string, in a fixed
 * order. Small helpers render entry references, counts and abridged lists for every section.
 */
#include "server/cli/report.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/file_io.h"
#include "common/json/record.h"
#include "server/base/debug.h"
#include "server/cli/client.h"
#include "server/cli/options.h"

namespace quorvel {
namespace {

// ---- Getting the log ---------------------------------------------------------

// The running server's log, as the log command gets it. An unreachable
// server is reported as every client command reports it.
std::string logFromServer() {
  // Any status other than 200 ends the command through fail, with the URL, the status and the
  // server's body in the message.
  ClientResponse answer = GetFromServer("/internal/log");
  if (answer.status != 200) {
    fail("GET " + gServerBaseURL + "/internal/log answered " + std::to_string(answer.status) +
         ": " + answer.body);
  }
  return std::move(answer.body);
}

// ---- The text form -------------------------------------------------------------

std::string at(const EntryRef& ref) {
  // The short reference used inside lists, e.g. "entry 7 at DATE", without the method, path and
  // status that describe adds.
  return "entry " + std::to_string(ref.Entry) + " at " + ref.Date;
}

// "entry 7 POST /server/devices 200 at DATE"
std::string describe(const EntryRef& ref) {
  return "entry " + std::to_string(ref.Entry) + " " + ref.Method + " " + ref.Path + " " +
         std::to_string(ref.Status) + " at " + ref.Date;
}

// Separates the references with ", "; an empty list gives "".
std::string joined(const std::vector<EntryRef>& refs) {
  std::string text;
  for (const EntryRef& ref : refs) {
    if (!text.empty()) text += ", ";
    text += at(ref);
  }
  return text;
}

// A long list shows its first few and its last; the JSON form has them all.
std::string abridged(const std::vector<EntryRef>& refs) {
  // Lists of up to five are shown whole. With nine, the first four, "... 4 more ...", and the
  // ninth are shown, since 9 - 4 - 1 = 4.
  constexpr std::size_t kShown = 4;
  if (refs.size() <= kShown + 1) return joined(refs);
  std::vector<EntryRef> first(refs.begin(), refs.begin() + kShown);
  return joined(first) + ", ... " + std::to_string(refs.size() - kShown - 1) + " more ..., " +
         at(refs.back());
}

// Only exactly 1 takes the singular form: 0 gives "0 entries".
std::string plural(int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Pads with spaces on the right and never shortens a longer text, so a value wider than the column
// only pushes the rest of its line to the right.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

void routesSection(const Report& report, std::string& out) {
  out += "\nRequests per route and status\n";
  if (report.Routes.empty()) out += "  none\n";
  // The width is that of the longest "METHOD PATH", so the status columns line up. For example,
  // "GET /session" (12) beside "POST /server/devices" (20) is padded to 20.
  std::size_t width = 0;
  for (const RouteCount& route : report.Routes)
    width = std::max(width, route.Method.size() + 1 + route.Path.size());
  for (const RouteCount& route : report.Routes) {
    out += "  " + padded(route.Method + " " + route.Path, width) + "  " +
           std::to_string(route.Status) + "  " + padded(std::to_string(route.Count), 5) +
           " first " + route.First + "  last " + route.Last + "\n";
  }
}

// Matches by entry number only, which is unique per log entry.
bool isEarly(const RetryAfterPeriod& period, const EntryRef& request) {
  return std::any_of(period.Early_requests.begin(), period.Early_requests.end(),
                     [&](const EntryRef& early) { return early.Entry == request.Entry; });
}

void retryAfterSection(const Report& report, std::string& out) {
  out += "\nRetry-After periods\n";
  if (report.Retry_after_periods.empty()) out += "  none\n";
  for (const RetryAfterPeriod& period : report.Retry_after_periods) {
    out += "  " + describe(period.Opened) + ": Retry-After " + period.Retry_after + " (" +
           std::to_string(period.Seconds) + " s, until " + period.Ends + ")\n";
    if (!period.Early_requests.empty()) {
      out += "    EARLY: " +
             plural(static_cast<int64_t>(period.Early_requests.size()), "request", "requests") +
             " too early: " + abridged(period.Early_requests) + "\n";
    }
    // First_retry is absent only when no later request went to the same path. A retry that is
    // early is one listed among the period's early requests.
    if (!period.First_retry) {
      out += "    no later request to " + period.Opened.Path + "\n";
    } else if (isEarly(period, *period.First_retry)) {
      // An early_by of 0 while the retry is still early means it came within the period's last
      // second and was refused with 429.
      out += "    first retry " + at(*period.First_retry) + ", " +
             std::to_string(period.First_retry_delay) + " s after the 429, " +
             (period.First_retry_early_by > 0
                  ? std::to_string(period.First_retry_early_by) + " s early\n"
                  : std::string("less than a second early\n"));
    } else {
      out += "    obeyed: first retry " + at(*period.First_retry) + ", " +
             std::to_string(period.First_retry_delay) + " s after the 429\n";
    }
  }
}

void pagingSection(const Report& report, std::string& out) {
  out += "\nPaging\n";
  // The all-clear line appears only when all three lists are empty; otherwise each finding gets
  // its own line below.
  if (report.Abandoned_fetches.empty() && report.Cursor_errors.empty() &&
      report.Reused_cursors.empty()) {
    out += "  no abandoned fetch, no cursor error, no cursor sent twice\n";
  }
  for (const AbandonedFetch& fetch : report.Abandoned_fetches) {
    out += "  abandoned fetch: " + describe(fetch.Page) + " had more_to_follow; no later fetch " +
           "sent its cursor " + fetch.Cursor + "\n";
  }
  for (const CursorError& error : report.Cursor_errors) {
    // An empty Cursor means the refused request carried none, as with CURSOR_REQUIRED.
    out += "  cursor refused: " + describe(error.Request) + ": " + error.Error +
           (error.Cursor.empty() ? std::string(" (no cursor sent)")
                                 : " (cursor " + error.Cursor + ")") +
           "\n";
  }
  for (const ReusedCursor& reused : report.Reused_cursors) {
    out += "  cursor sent again: " + reused.Cursor + ", used up by " + describe(reused.Answered) +
           ", sent again by " + abridged(reused.Sent_again) + "\n";
  }
}

void sessionsSection(const Report& report, std::string& out) {
  out += "\nSessions\n";
  out += "  opened: " + std::to_string(report.Sessions_opened.size());
  if (!report.Sessions_opened.empty()) out += " (" + abridged(report.Sessions_opened) + ")";
  out += "\n";
  // Signature failures are counted among the refusals listed just above, so this count never
  // exceeds the number of "refused" lines.
  int64_t signature_failures = 0;
  for (const Refusal& refusal : report.Refusals) {
    if (refusal.Kind == "signature") ++signature_failures;
    out += "  refused: " + describe(refusal.Request) + ": " + refusal.Reason + "\n";
  }
  out += "  signature failures: " + std::to_string(signature_failures) + "\n";
}

void devicesSection(const Report& report, std::string& out) {
  out += "\nDevices the simulator does not know\n";
  if (report.Unknown_devices.empty()) out += "  none\n";
  for (const UnknownDevice& device : report.Unknown_devices) {
    out += "  " + device.Serial_number + ":";
    bool first = true;
    for (const DeviceAnswer& answer : device.Answers) {
      // The first answer follows the colon after a space, and each later one after ", ".
      out +=
          std::string(first ? " " : ", ") + answer.Status + " (" + describe(answer.Request) + ")";
      first = false;
    }
    out += "\n";
  }
}

// Only a log with such answers has the section.
void disturbedSection(const Report& report, std::string& out) {
  if (report.Disturbed_answers.empty()) return;
  out += "\nSlow and broken answers\n";
  for (const DisturbedAnswer& answer : report.Disturbed_answers) {
    out += "  entry " + std::to_string(answer.Request.Entry) + " " + answer.Request.Method + " " +
           answer.Request.Path + " at " + answer.Request.Date + ": ";
    // With both a fault and a delay the text reads "FAULT after delay N ms"; with only a delay it
    // reads "delay N ms".
    if (!answer.Fault.empty()) out += answer.Fault;
    if (answer.Delay_ms > 0) {
      out += std::string(answer.Fault.empty() ? "" : " after ") + "delay " +
             std::to_string(answer.Delay_ms) + " ms";
    }
    out += "\n    ";
    if (!answer.Next) {
      out += "gave up: no later request to " + answer.Request.Path + "\n";
      continue;
    }
    const std::string when =
        std::to_string(answer.Seconds_after) + " s later (" + at(*answer.Next) + ")\n";
    // Any Reaction not matched here, "went_on" included, is reported as going on with another
    // request.
    if (answer.Reaction == "new_session") {
      out += "opened a new session " + when;
    } else if (answer.Reaction == "repeated_cursor") {
      out += "sent the same cursor again " + when;
    } else if (answer.Reaction == "retried") {
      out += "retried the same request " + when;
    } else {
      out += "went on with another request " + when;
    }
  }
}

}  // namespace

std::string FormatReportText(const Report& report) {
  std::string out = "Event log: " + plural(report.Entries, "entry", "entries") + ", " +
                    plural(report.Api_requests, "API request", "API requests");
  if (report.Api_requests > 0) out += " from " + report.First + " to " + report.Last;
  out += "\n";
  // Clean does not take slow or broken answers into account, so "Findings: none" may still be
  // followed by that section.
  out += report.Clean ? "Findings: none\n" : "Findings: see below\n";
  routesSection(report, out);
  retryAfterSection(report, out);
  pagingSection(report, out);
  sessionsSection(report, out);
  devicesSection(report, out);
  disturbedSection(report, out);
  return out;
}

void RequestReport(const std::vector<std::string>& args) {
  if (!args.empty()) fail("report takes no arguments; name a saved log with -input PATH");
  // The source prefixes every error and warning: the log URL by default, or the -input path when
  // one is given.
  std::string source = gServerBaseURL + "/internal/log";
  std::string text;
  if (input_path.empty()) {
    text = logFromServer();
  } else {
    auto read = common::ReadWholeFile(input_path);
    // Per report.h, a log that cannot be read ends the command with status 1.
    failIf(read);
    text = std::move(*read);
    source = input_path;
  }
  auto log = ParseEventLog(text);
  if (!log) fail(source + ": " + log.error().message);
  // What was left out goes to standard error: the report itself stays
  // what it always is, on standard output or in -output.
  for (const std::string& warning : log->warnings) {
    const std::string line = "warning: " + source + ": " + warning + "\n";
    // Warnings are written to stderr directly, so even "-output -" keeps the JSON on standard
    // output free of them.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  const Report report = AnalyzeLog(*log);

  // The text form is only ever printed; any -output value switches to JSON.
  if (gOutputPath.empty()) {
    writeStdout(FormatReportText(report));
    return;
  }
  auto encoded = common::json::Encode(report, common::json::Layout::kIndented);
  failIf(encoded);
  if (gOutputPath == "-") {
    writeStdout(*encoded);
    return;
  }
  // kReplace writes over a file that is already at the -output path.
  failIf(common::WriteWholeFile(gOutputPath, *encoded, common::WriteMode::kReplace));
}

}  // namespace quorvel
