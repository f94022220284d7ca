/*
 * Tests the event-log report by building API exchanges as the server logs them, turning them into
 * log text, parsing it with ParseEventLog and analysing it with AnalyzeLog. Each test then checks
 * one part of the resulting Report: routes, Retry-After periods, paging, sessions, devices, slow
 * or broken answers, and the Clean flag. The helpers at the top convert a Logged exchange into a
 * log entry and a list of exchanges into log text. They also flatten findings into one-line
 * strings, so each case compares plain text. The parse tests feed hand-written and truncated texts
 * to check which shapes are accepted, the error messages and the warnings. FormatReportText is
 * checked by searching its output for expected passages.
 */
#include "server/cli/report.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/record.h"

namespace quorvel {
namespace {

namespace json = common::json;

// The date `seconds` after 2030-01-01T10:00:00Z, in the log's format.
std::string at(int seconds) {
  // Seconds are split into minutes and seconds, so at(75) gives "2030-01-01T10:01:15Z"; this is 20
  // characters plus the terminator, well within the buffer.
  char text[32];
  std::snprintf(text, sizeof text, "2030-01-01T10:%02d:%02dZ", seconds / 60, seconds % 60);
  return text;
}

// The same moment as the report writes times it works out itself: in the
// local zone.
std::string local(int seconds) {
  // Round-tripping through ParseTimeString and FormatTime makes the expectation follow whatever
  // local zone the test runs in. The dereference relies on at() always producing a time the parser
  // accepts.
  return FormatTime(*ParseTimeString(at(seconds)));
}

json::Value parsed(const std::string& text) {
  // An empty text stands for "no body" and becomes JSON null rather than a parse failure.
  if (text.empty()) return nullptr;
  auto value = json::Parse(text);
  // A malformed literal in a test case fails the test and shows its text; null is returned so the
  // case can still run to its other checks.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value(nullptr);
}

// One API exchange as the server logs it. Bodies are JSON text ("" for none).
struct Logged {
  int second;
  std::string method;
  std::string url;
  int status;
  std::string request_body = "";
  std::string response_body = "";
  std::string retry_after = "";
  std::string session = "";
  int64_t delay_ms = 0;
  std::string fault = "";  // a fault that sends nothing leaves out status and headers
};

json::Value entryOf(const Logged& e) {
  // The request always carries a protocol header and an empty query; the session header is added
  // only when a session is given.
  json::Object request{{"url", e.url}, {"method", e.method}, {"query", json::Object{}}};
  json::Object request_headers{{"X-Server-Protocol-Version", "3"}};
  if (!e.session.empty()) request_headers["X-QLX-Auth-Session"] = e.session;
  request["headers"] = std::move(request_headers);
  // An empty request body is logged as an empty object rather than left out, so every logged
  // request has a body.
  request["body"] = e.request_body.empty() ? json::Value(json::Object{}) : parsed(e.request_body);
  json::Object response;
  // With status 0, both the status and the Date header are omitted, which is how a fault that sent
  // nothing appears in the log.
  if (e.status != 0) response["status"] = e.status;
  if (!e.response_body.empty()) response["body"] = parsed(e.response_body);
  json::Object response_headers;
  if (e.status != 0) response_headers["Date"] = at(e.second);
  if (!e.retry_after.empty()) response_headers["Retry-After"] = e.retry_after;
  response["headers"] = std::move(response_headers);
  // The delay and fault keys appear only when set, so ordinary exchanges carry neither.
  if (e.delay_ms != 0) response["delay_ms"] = e.delay_ms;
  if (!e.fault.empty()) response["fault"] = e.fault;
  // The entry's date is the same moment as the response's Date header, both taken from
  // at(e.second).
  return json::Object{
      {"type", "API"},
      {"date", at(e.second)},
      {"info", json::Object{{"request", std::move(request)}, {"response", std::move(response)}}}};
}

// A log as the server answers GET /internal/log.
std::string logText(const std::vector<Logged>& exchanges) {
  json::Array entries;
  for (const Logged& e : exchanges)
    entries.push_back(entryOf(e));
  // The {"entries":[...]} wrapper is one of the shapes ParseEventLog accepts; the parse test also
  // covers a bare array and a stream of entries.
  return boost::json::serialize(json::Object{{"entries", std::move(entries)}});
}

Report reportOn(const std::vector<Logged>& exchanges) {
  auto log = ParseEventLog(logText(exchanges));
  // On a parse failure, the parser's message is shown and an empty Report is returned, so later
  // expectations fail readably instead of touching an absent value.
  EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().message);
  return log ? AnalyzeLog(*log) : Report{};
}

// Joins entry numbers with commas and no spaces; an empty list gives "", which the Retry-After
// test relies on when it looks for "early= ".
std::string entries(const std::vector<EntryRef>& refs) {
  std::string text;
  for (const EntryRef& ref : refs) {
    if (!text.empty()) text += ",";
    text += std::to_string(ref.Entry);
  }
  return text;
}

// Each finding of the paging, session and device parts in one line.
std::vector<std::string> findingLines(const Report& report) {
  // Lines come in a fixed section order: abandoned fetches, cursor errors, reused cursors,
  // sessions, refusals, then unknown devices. The expected vectors must list them in that order.
  std::vector<std::string> lines;
  for (const AbandonedFetch& f : report.Abandoned_fetches)
    lines.push_back("abandoned " + std::to_string(f.Page.Entry) + " " + f.Cursor);
  for (const CursorError& e : report.Cursor_errors)
    lines.push_back("cursor error " + std::to_string(e.Request.Entry) + " " + e.Error + " " +
                    e.Cursor);
  for (const ReusedCursor& r : report.Reused_cursors)
    lines.push_back("reused " + r.Cursor + " " + std::to_string(r.Answered.Entry) + " again " +
                    entries(r.Sent_again));
  // The sessions line is added only when a session was opened, so a report without one contributes
  // nothing here.
  if (!report.Sessions_opened.empty())
    lines.push_back("sessions " + entries(report.Sessions_opened));
  for (const Refusal& r : report.Refusals)
    lines.push_back("refused " + std::to_string(r.Request.Entry) + " " + r.Kind + ": " + r.Reason);
  for (const UnknownDevice& d : report.Unknown_devices) {
    std::string line = "unknown " + d.Serial_number;
    // Each answer is written as status@entry; for example, S1 answered NOT_FOUND at entry 1 gives
    // "NOT_FOUND@1".
    for (const DeviceAnswer& a : d.Answers)
      line += " " + a.Status + "@" + std::to_string(a.Request.Entry);
    lines.push_back(line);
  }
  return lines;
}

TEST(ReportParse, AcceptsTheLogShapesAndRefusesOthersNamingTheFault) {
  // One compact API entry, reused in several cases.
  const std::string api = boost::json::serialize(entryOf({0, "GET", "/session", 200}));
  // A non-API entry: it counts toward entry_count but produces no exchange.
  const std::string configuration = R"({"type":"Configuration","date":"2030-01-01T10:00:00Z",
                                        "info":{"account":{}}})";
  struct Case {
    std::string text;
    int64_t entries;    // -1: an error
    int64_t exchanges;  // or the error's text
    std::string error = "";
  };
  // Entry numbers start at 1, and only API entries become exchanges, so [configuration, api] gives
  // 2 entries and 1 exchange. The "yesterday" case splices that word over the second entry's date
  // string, from "2030" up to the closing Z, so only entry 2 fails to parse.
  const Case cases[] = {
      {R"({"entries":null})", 0, 0},
      {"null", 0, 0},
      {"[]", 0, 0},
      {"[" + configuration + "," + api + "]", 2, 1},
      {R"({"entries":[)" + api + "," + configuration + "]}", 2, 1},
      // A running server's -output file: entries one after another, or one so far.
      {configuration + "\n" + api + "\n" + api + "\n", 3, 2},
      {configuration, 1, 0},
      // Braces and escaped quotes inside strings do not end an entry.
      {R"({"type":"Note","date":"2030-01-01T10:00:00Z","info":"a } and { and \" }"})"
       "\n" +
           api,
       2, 1},
      {api + " 5", -1, 0, "event log: json"},
      {"", -1, 0, "event log: json"},
      {"{\"entries\":[", -1, 0, "event log: json"},
      {R"({"other":[]})", -1, 0, "no \"entries\""},
      {R"({"entries":5})", -1, 0, "a list of entries"},
      {"[5]", -1, 0, "entry 1 is not an object"},
      {"[" + api + "," + api.substr(0, api.find("2030")) + "yesterday" +
           api.substr(api.find("Z\"") + 1) + "]",
       -1, 0, "entry 2: parsing time \"yesterday\""},
      {R"([{"date":"2030-01-01T10:00:00Z","info":{"request":{},"response":{"status":"x"}}}])", -1,
       0, "entry 1: status is no number"},
  };
  for (const Case& c : cases) {
    auto log = ParseEventLog(c.text);
    // For error cases, only a substring of the message is checked, so the parser may add context
    // around it.
    if (c.entries < 0) {
      ASSERT_FALSE(log.has_value()) << c.text;
      EXPECT_NE(log.error().message.find(c.error), std::string::npos) << c.text << "\n"
                                                                      << log.error().message;
      continue;
    }
    ASSERT_TRUE(log.has_value()) << c.text << "\n" << log.error().message;
    // entry_count counts every entry, while exchanges holds only the API ones.
    EXPECT_EQ(log->entry_count, c.entries) << c.text;
    EXPECT_EQ(log->exchanges.size(), static_cast<std::size_t>(c.exchanges)) << c.text;
  }
}

TEST(ReportParse, ReadsThePathOfEveryTargetForm) {
  // The path drops the query, and for absolute URLs also the scheme and host; the scheme is
  // matched regardless of case, and a URL with only a host gives "/".
  const std::pair<std::string, std::string> cases[] = {
      {"/devices/sync", "/devices/sync"},
      {"/devices/sync?cursor=a%2Fb", "/devices/sync"},
      {"http://127.0.0.1:8080/session", "/session"},
      {"HTTPS://mdm.example.test/server/devices?x", "/server/devices"},
      {"http://hostonly", "/"},
  };
  for (const auto& [url, path] : cases) {
    auto log = ParseEventLog(logText({{0, "GET", url, 200}}));
    ASSERT_TRUE(log.has_value()) << url;
    EXPECT_EQ(log->exchanges.at(0).path, path) << url;
  }
}

TEST(ReportRoutes, CountsPerPathMethodAndStatusWithFirstAndLastDate) {
  // The query is not part of a route, so /session and /session?x merge into one row with a count
  // of 2, first seen at second 0 and last at second 5.
  const Report report = reportOn({{0, "GET", "/session", 200},
                                  {3, "GET", "/account", 403, "", R"("FORBIDDEN")"},
                                  {5, "GET", "/session?x", 200},
                                  {9, "GET", "/account", 200}});
  EXPECT_EQ(report.Api_requests, 4);
  EXPECT_EQ(report.First, at(0));
  EXPECT_EQ(report.Last, at(9));
  std::vector<std::string> rows;
  for (const RouteCount& r : report.Routes)
    rows.push_back(r.Method + " " + r.Path + " " + std::to_string(r.Status) + " x" +
                   std::to_string(r.Count) + " " + r.First + " " + r.Last);
  // The rows must appear in path order, then status order, because the vectors are compared whole.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "GET /account 200 x1 " + at(9) + " " + at(9),
                      "GET /account 403 x1 " + at(3) + " " + at(3),
                      "GET /session 200 x2 " + at(0) + " " + at(5),
                  }));
  EXPECT_FALSE(report.Clean) << "the 403 is a finding";
}

TEST(ReportParse, ReadsEveryWholeEntryOfAStreamAndWarnsOfTheCutOnes) {
  // As a running server writes its -output file: each entry indented, from
  // the start of a line.
  std::vector<std::string> whole;
  for (int second : {0, 1, 2, 3}) {
    // Indented entries, each ending with a newline, match what a running server writes to its
    // -output file.
    auto text = json::Encode(entryOf({second, "GET", "/session", 200}), json::Layout::kIndented);
    ASSERT_TRUE(text.has_value());
    whole.push_back(*text + "\n");
  }
  // Because at() has a fixed width, every whole entry has the same length as e, so byte offsets
  // can be written as multiples of e.size().
  const std::string& e = whole[0];
  // Adding 3 to the start of "/session" lands inside that string literal.
  const std::size_t in_string = e.find("/session") + 3;  // a cut inside a string
  // Cutting at the "response" key ends the text between two members of the request info.
  const std::size_t in_object = e.find("\"response\"");  // a cut between members
  struct Case {
    std::string what;
    std::string text;
    int64_t entries;
    std::vector<std::string> warnings;
  };
  // A warning gives the byte where the cut entry starts. After two whole entries that byte is 2 *
  // e.size(); with nothing whole before it, it is byte 0, which the message words as "before the
  // first whole entry". A cut entry followed directly by a whole one, without a newline, must
  // still let the parser recover the following entries.
  const Case cases[] = {
      {"whole", whole[0] + whole[1] + whole[2], 3, {}},
      {"the last cut inside a string",
       whole[0] + whole[1] + e.substr(0, in_string),
       2,
       {"event log: the entry at byte " + std::to_string(2 * e.size()) +
        " (after entry 2) is cut short; it is left out"}},
      {"one in the middle cut between members (a full disk, then room again)",
       whole[0] + e.substr(0, in_object) + whole[2] + whole[3],
       3,
       {"event log: the entry at byte " + std::to_string(e.size()) +
        " (after entry 1) is cut short; it is left out"}},
      {"one in the middle cut inside a string",
       whole[0] + e.substr(0, in_string) + "\n" + whole[2],
       2,
       {"event log: the entry at byte " + std::to_string(e.size()) +
        " (after entry 1) is cut short; it is left out"}},
      {"the only one, cut",
       e.substr(0, in_object),
       0,
       {"event log: the entry at byte 0 (before the first whole entry) is cut short; it is left "
        "out"}},
      {"compact entries, the last cut",
       whole[0] + boost::json::serialize(entryOf({1, "GET", "/session", 200})).substr(0, 40),
       1,
       {"event log: the entry at byte " + std::to_string(e.size()) +
        " (after entry 1) is cut short; it is left out"}},
  };
  for (const Case& c : cases) {
    auto log = ParseEventLog(c.text);
    ASSERT_TRUE(log.has_value()) << c.what << ": " << log.error().message;
    EXPECT_EQ(log->entry_count, c.entries) << c.what;
    EXPECT_EQ(log->exchanges.size(), static_cast<std::size_t>(c.entries)) << c.what;
    EXPECT_EQ(log->warnings, c.warnings) << c.what;
    // The whole entries keep their dates and order.
    for (std::size_t i = 1; i < log->exchanges.size(); ++i) {
      EXPECT_LT(log->exchanges[i - 1].date, log->exchanges[i].date) << c.what;
    }
  }
}

TEST(ReportRetryAfter, FindsRequestsBeforeThePeriodEndedAndHowEarlyTheFirstRetryCame) {
  const std::string too_many = R"("TOO_MANY_REQUESTS")";
  struct Case {
    std::string what;
    std::vector<Logged> log;
    // Per period: "opened:seconds early=E,... first=F delay=D early_by=B"
    std::vector<std::string> periods;
  };
  // Period ends are worked out from the 429's time. In "ignored", the 429 at second 0 with "5"
  // ends at 5, so entries 2 and 3 (seconds 1 and 2) are early; entry 2 is the first retry, 1 s
  // later and 4 s early. Further 429s inside an open period do not open periods of their own, but
  // a 429 at or after the end does: in "a 429 after the end", entry 2 at second 2 is in time and
  // opens a period until second 5. A retry exactly at the end is in time, yet a 429 in that same
  // second is counted early.
  const Case cases[] = {
      {"obeyed",
       {{0, "GET", "/session", 429, "", too_many, "5"}, {6, "GET", "/session", 200}},
       {"1:5 early= first=2 delay=6 early_by=0"}},
      {"ignored: every request before the end counts",
       {{0, "GET", "/session", 429, "", too_many, "5"},
        {1, "GET", "/session", 429, "", too_many, "4"},
        {2, "GET", "/session", 429, "", too_many, at(5)},
        {7, "GET", "/session", 200}},
       {"1:5 early=2,3 first=2 delay=1 early_by=4"}},
      {"a time string is the end itself",
       {{0, "GET", "/session", 429, "", too_many, at(10)},
        {3, "GET", "/session", 429, "", too_many, "7"},
        {10, "GET", "/session", 200}},
       {"1:10 early=2 first=2 delay=3 early_by=7"}},
      {"a retry at the end itself is in time",
       {{0, "GET", "/session", 429, "", too_many, "5"}, {5, "GET", "/session", 200}},
       {"1:5 early= first=2 delay=5 early_by=0"}},
      {"a value asking for no wait makes a period over at once",
       {{0, "GET", "/session", 429, "", too_many, "0"}, {0, "GET", "/session", 200}},
       {"1:0 early= first=2 delay=0 early_by=0"}},
      {"requests to other paths do not count",
       {{0, "GET", "/session", 429, "", too_many, "30"}, {1, "GET", "/account", 200}},
       {"1:30 early= first=none"}},
      {"a 429 after the end opens a new period",
       {{0, "GET", "/session", 429, "", too_many, "2"},
        {2, "GET", "/session", 429, "", too_many, "3"},
        {3, "GET", "/session", 429, "", too_many, "2"},
        {6, "GET", "/session", 200}},
       {"1:2 early= first=2 delay=2 early_by=0", "2:3 early=3 first=3 delay=1 early_by=2"}},
      {"a 429 in the second of the end still counts: the server refused it",
       {{0, "GET", "/session", 429, "", too_many, "3"},
        {3, "GET", "/session", 429, "", too_many, "0"},
        {3, "GET", "/session", 429, "", too_many, at(3)},
        {3, "GET", "/session", 200}},
       {"1:3 early=2,3 first=2 delay=3 early_by=0"}},
      {"a 429 without Retry-After opens none", {{0, "GET", "/session", 429}}, {}},
      {"a wait beyond what a clock's time point holds is still a wait",
       {{0, "GET", "/session", 429, "", too_many, "100000000000"}, {1, "GET", "/session", 200}},
       {"1:100000000000 early=2 first=2 delay=1 early_by=99999999999"}},
      {"a wait past the year 9999 ends there",
       {{0, "GET", "/session", 429, "", too_many, "9223372036854775807"},
        {1, "GET", "/session", 200}},
       {"1:251508808799 early=2 first=2 delay=1 early_by=251508808798"}},
  };
  for (const Case& c : cases) {
    const Report report = reportOn(c.log);
    std::vector<std::string> periods;
    for (const RetryAfterPeriod& p : report.Retry_after_periods) {
      std::string line = std::to_string(p.Opened.Entry) + ":" + std::to_string(p.Seconds) +
                         " early=" + entries(p.Early_requests) + " first=";
      line += p.First_retry ? std::to_string(p.First_retry->Entry) +
                                  " delay=" + std::to_string(p.First_retry_delay) +
                                  " early_by=" + std::to_string(p.First_retry_early_by)
                            : "none";
      periods.push_back(line);
    }
    EXPECT_EQ(periods, c.periods) << c.what;
    // "early= " followed by a space matches only an empty early list, so Clean is expected exactly
    // when no period saw an early request; with no periods at all, all_of yields true.
    const bool obeyed = std::all_of(c.periods.begin(), c.periods.end(), [](const auto& line) {
      return line.find("early= ") != std::string::npos;
    });
    EXPECT_EQ(report.Clean, obeyed) << c.what;
  }
}

TEST(ReportPaging, FindsAbandonedFetchesCursorErrorsAndReusedCursors) {
  // page builds a fetch or sync answer and sent builds a request body; both use the cursor given.
  const auto page = [](const std::string& cursor, bool more) {
    return R"({"cursor":")" + cursor + R"(","devices":[],"more_to_follow":)" +
           (more ? "true" : "false") + "}";
  };
  const auto sent = [](const std::string& cursor) { return R"({"cursor":")" + cursor + R"("})"; };
  const std::string fetch = "/server/devices";
  const std::string sync = "/devices/sync";
  struct Case {
    std::string what;
    std::vector<Logged> log;
    std::vector<std::string> findings;
  };
  // A sync that returns the cursor it was sent is not a reuse. The abandoned fetch is named by the
  // entry of its last page (2) and that page's cursor B. Cursor A, answered at entry 2, is sent
  // again at entries 3 and 4, and both are reported in one finding. Re-sending after a 429 or 500
  // is not counted as reuse. CURSOR_REQUIRED has no cursor, so its line ends in a space; a
  // malformed body or a 405 is not a cursor error.
  const Case cases[] = {
      {"a complete fetch, then syncs that find nothing new and keep their cursor",
       {{0, "POST", fetch, 200, R"({"limit":2})", page("A", true)},
        {1, "POST", fetch, 200, sent("A"), page("B", false)},
        {2, "POST", sync, 200, sent("B"), page("B", false)},
        {3, "POST", sync, 200, sent("B"), page("C", false)},
        {4, "POST", sync, 200, sent("C"), page("C", false)}},
       {}},
      {"a fetch left with more to follow",
       {{0, "POST", fetch, 200, "", page("A", true)},
        {1, "POST", fetch, 200, sent("A"), page("B", true)},
        {2, "POST", "/account", 200}},
       {"abandoned 2 B"}},
      {"a cursor sent again after its page came",
       {{0, "POST", fetch, 200, "", page("A", true)},
        {1, "POST", fetch, 200, sent("A"), page("B", false)},
        {2, "POST", fetch, 200, sent("A"), page("B", false)},
        {3, "POST", sync, 200, sent("A"), page("B", false)}},
       {"reused A 2 again 3,4"}},
      {"a retry after a refused request is no reuse",
       {{0, "POST", fetch, 200, "", page("A", true)},
        {1, "POST", fetch, 429, sent("A"), R"("TOO_MANY_REQUESTS")"},
        {2, "POST", fetch, 500, sent("A")},
        {3, "POST", fetch, 200, sent("A"), page("B", false)}},
       {}},
      {"cursor errors of both routes; other 400s are none",
       {{0, "POST", sync, 400, sent("X"), R"("EXPIRED_CURSOR")"},
        {1, "POST", sync, 400, "", R"("CURSOR_REQUIRED")"},
        {2, "POST", fetch, 400, sent("Y"), R"("INVALID_CURSOR")"},
        {3, "POST", fetch, 400, sent("Z"), R"("EXHAUSTED_CURSOR")"},
        {4, "POST", sync, 400, "", R"("MALFORMED_REQUEST_BODY")"},
        {5, "GET", sync, 405}},
       {"cursor error 1 EXPIRED_CURSOR X", "cursor error 2 CURSOR_REQUIRED ",
        "cursor error 3 INVALID_CURSOR Y", "cursor error 4 EXHAUSTED_CURSOR Z"}},
  };
  for (const Case& c : cases) {
    const Report report = reportOn(c.log);
    EXPECT_EQ(findingLines(report), c.findings) << c.what;
    // Paging findings alone decide Clean in these cases.
    EXPECT_EQ(report.Clean, c.findings.empty()) << c.what;
  }
}

TEST(ReportSessions, CountsOpenedSessionsAndSaysWhyRequestsWereRefused) {
  struct Case {
    std::string what;
    Logged exchange;
    std::string finding;
  };
  // The refusal kind depends on status, body and session header. A 401 with no body is a failed
  // signature check, while a 401 whose body is an empty string is "other". A 403 FORBIDDEN is an
  // unknown session, with the reason depending on whether a token was sent. A 401 UNAUTHORIZED
  // with a token is an expired session.
  const Case cases[] = {
      {"a session", {0, "GET", "/session", 200, "", R"({"auth_session_token":"T"})"}, "sessions 1"},
      {"a failed OAuth check",
       {0, "GET", "/session", 401},
       "refused 1 signature: the OAuth check failed (signature, credentials, access token "
       "expiry, timestamp or nonce)"},
      {"a scripted 401",
       {0, "GET", "/session", 401, "", R"("")"},
       "refused 1 other: no reason given"},
      {"a scripted denial",
       {0, "GET", "/session", 403, "", R"("ACCESS_DENIED")"},
       "refused 1 denied: access denied: ACCESS_DENIED"},
      {"an unknown token",
       {0, "GET", "/account", 403, "", R"("FORBIDDEN")", "", "T1"},
       "refused 1 unknown_session: the session token is unknown to the simulator"},
      {"no token",
       {0, "POST", "/devices", 403, "", R"("FORBIDDEN")"},
       "refused 1 unknown_session: no session token was sent"},
      {"an expired session",
       {0, "POST", "/server/devices", 401, "", R"("UNAUTHORIZED")", "", "T1"},
       "refused 1 expired_session: the session has expired"},
  };
  for (const Case& c : cases) {
    const Report report = reportOn({c.exchange});
    EXPECT_EQ(findingLines(report), std::vector<std::string>{c.finding}) << c.what;
  }
  // An opened session is listed among the findings, but on its own it leaves the report clean.
  EXPECT_TRUE(reportOn({{0, "GET", "/session", 200}}).Clean) << "a session is no fault";
}

TEST(ReportDevices, ListsDevicesAnsweredNotFoundOrNotAccessiblePerSerialNumber) {
  // The /devices answer nests a response_status per serial number, while the other routes give a
  // plain string. Only NOT_FOUND and NOT_ACCESSIBLE are listed; SUCCESS and FAILED are not. S1's
  // two answers, from entries 1 and 3, join in one line. The 400 DEVICE_ID_REQUIRED produces no
  // refusal line, and a fetch page's serial numbers produce no device answers.
  const Report report = reportOn({
      {0, "POST", "/devices", 200, R"({"devices":["S1","S2"]})",
       R"({"devices":{"S1":{"response_status":"NOT_FOUND"},"S2":{"response_status":"SUCCESS"}}})"},
      {1, "POST", "/devices/disown", 200, R"({"devices":["S3","S4"]})",
       R"({"devices":{"S3":"NOT_ACCESSIBLE","S4":"FAILED"}})"},
      {2, "PUT", "/profile/devices", 200, "",
       R"({"profile_uuid":"P","devices":{"S1":"NOT_ACCESSIBLE"}})"},
      {3, "DELETE", "/profile/devices", 200, "", R"({"devices":{"S5":"NOT_ACCESSIBLE"}})"},
      {4, "POST", "/profile", 200, "", R"({"profile_uuid":"P","devices":{"S6":"NOT_ACCESSIBLE"}})"},
      // Not per-device answers: a refused request, and a fetch page.
      {5, "POST", "/devices", 400, "", R"("DEVICE_ID_REQUIRED")"},
      {6, "POST", "/server/devices", 200, "",
       R"({"cursor":"A","devices":[{"serial_number":"S7"}],"more_to_follow":false})"},
  });
  EXPECT_EQ(findingLines(report),
            (std::vector<std::string>{"unknown S1 NOT_FOUND@1 NOT_ACCESSIBLE@3",
                                      "unknown S3 NOT_ACCESSIBLE@2", "unknown S5 NOT_ACCESSIBLE@4",
                                      "unknown S6 NOT_ACCESSIBLE@5"}));
}

// After each answer a fault broke or a delay of a second or more held back:
// the client's next request to the route (or a new session first), and how
// long after the answer was due it came.
TEST(ReportDisturbed, SaysWhatTheClientDidAfterEachBrokenOrSlowAnswer) {
  // The delay is counted from when the answer was due: entry 6 at second 7 with a 2000 ms delay
  // was due at second 9, and the next /account request at second 11 is 2 s later. The close on
  // /devices/sync is followed by GET /session, so it is reported as a new session. The 500 ms
  // delay at entry 10 is under a second and is not listed. The no_answer at entry 11 has no later
  // request to /profile, so it gives no Next and 0 seconds.
  const std::vector<Logged> log = {
      {0, "POST", "/server/devices", 200, R"({"limit":1})"},
      {1, "POST", "/server/devices", 0, R"({"cursor":"QQ"})", "", "", "", 0, "reset"},
      {4, "POST", "/server/devices", 200, R"({"cursor":"QQ"})"},
      {5, "POST", "/devices/sync", 0, R"({"cursor":"SS"})", "", "", "", 0, "close"},
      {6, "GET", "/session", 200},
      {7, "GET", "/account", 200, "", "", "", "", 2000},
      {11, "GET", "/account", 200},
      {12, "POST", "/devices", 200, R"({"devices":["A"]})", "", "", "", 0, "truncate"},
      {14, "POST", "/devices", 200, R"({"devices":["B"]})"},
      {15, "POST", "/devices/disown", 200, "", "", "", "", 500},  // not slow enough
      {16, "GET", "/profile", 0, "", "", "", "", 1000, "no_answer"},
  };
  const Report report = reportOn(log);
  std::vector<std::string> lines;
  for (const DisturbedAnswer& d : report.Disturbed_answers) {
    lines.push_back(std::to_string(d.Request.Entry) + " " + d.Fault + "/" +
                    std::to_string(d.Delay_ms) + " " + d.Reaction + " " +
                    (d.Next ? std::to_string(d.Next->Entry) : "-") + " " +
                    std::to_string(d.Seconds_after));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "2 reset/0 repeated_cursor 3 3",
                       "4 close/0 new_session 5 1",
                       "6 /2000 retried 7 2",
                       "8 truncate/0 went_on 9 2",
                       "11 no_answer/1000 gave_up - 0",
                   }));
  // Faults are the simulator's doing: by themselves they are no finding.
  EXPECT_TRUE(report.Clean);

  const std::string text = FormatReportText(report);
  // Each passage names the entry, its method and path, its logged time, the fault or delay, and
  // what the client did next.
  for (const std::string& expected : {
           "\nSlow and broken answers\n  entry 2 POST /server/devices at " + at(1) +
               ": reset\n    sent the same cursor again 3 s later (entry 3 at " + at(4) + ")\n",
           "  entry 6 GET /account at " + at(7) +
               ": delay 2000 ms\n    retried the same request 2 s later (entry 7 at " + at(11) +
               ")\n",
           "  entry 11 GET /profile at " + at(16) +
               ": no_answer after delay 1000 ms\n    gave up: no later request to /profile\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing:\n"
                                                      << expected << "\nin:\n"
                                                      << text;
  }
  // Without such answers the section and the JSON key are left out.
  const Report plain = reportOn({{0, "GET", "/account", 200}});
  // The section and the JSON key both depend on there being at least one disturbed answer.
  EXPECT_EQ(FormatReportText(plain).find("Slow and broken"), std::string::npos);
  EXPECT_EQ(common::json::Encode(plain)->find("disturbed_answers"), std::string::npos);
}

TEST(ReportText, NamesTheEntriesOfEachFindingAndSaysWhenThereAreNone) {
  const std::string too_many = R"("TOO_MANY_REQUESTS")";
  // The Retry-After end is a time the report computes itself, so it is printed through local(),
  // while entry times appear as they were logged.
  const std::string text = FormatReportText(reportOn({
      {0, "GET", "/session", 429, "", too_many, "5"},
      {1, "GET", "/session", 429, "", too_many, "4"},
      {2, "POST", "/server/devices", 200, "", R"({"cursor":"QQ","more_to_follow":true})"},
  }));
  // The abandoned fetch here is a single page with more_to_follow and no later fetch at all.
  for (const std::string& expected : {
           "Event log: 3 entries, 3 API requests from " + at(0) + " to " + at(2) + "\n",
           std::string("Findings: see below\n"),
           "  entry 1 GET /session 429 at " + at(0) + ": Retry-After 5 (5 s, until " + local(5) +
               ")\n    EARLY: 1 request too early: entry 2 at " + at(1) +
               "\n    first retry entry 2 at " + at(1) + ", 1 s after the 429, 4 s early\n",
           "  abandoned fetch: entry 3 POST /server/devices 200 at " + at(2) +
               " had more_to_follow; no later fetch sent its cursor QQ\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing:\n"
                                                      << expected << "\nin:\n"
                                                      << text;
  }
  // A long list is cut in the middle; the JSON form keeps it whole.
  std::vector<Logged> hammering = {{0, "GET", "/session", 429, "", too_many, "30"}};
  for (int second = 1; second <= 7; ++second)
    hammering.push_back({second, "GET", "/session", 429, "", too_many, "1"});
  const std::string cut = FormatReportText(reportOn(hammering));
  // Seven early requests are shown as the first four, "... 2 more ...", then the last: 4 + 2 + 1 =
  // 7.
  const std::string expected = "    EARLY: 7 requests too early: entry 2 at " + at(1) +
                               ", entry 3 at " + at(2) + ", entry 4 at " + at(3) + ", entry 5 at " +
                               at(4) + ", ... 2 more ..., entry 8 at " + at(7) + "\n";
  EXPECT_NE(cut.find(expected), std::string::npos) << cut;

  const std::string clean = FormatReportText(reportOn({}));
  // Takes the text up to and including its second newline. For an empty log, the header has no
  // date range and the findings line reads "none".
  EXPECT_EQ(clean.substr(0, clean.find('\n', clean.find('\n') + 1) + 1),
            "Event log: 0 entries, 0 API requests\nFindings: none\n");
}

}  // namespace
}  // namespace quorvel
