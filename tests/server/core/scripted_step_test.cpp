/*
 * Tests the scripted-step helpers against a fixed clock: parsing of retry-after values, checks on
 * scripted entries against each endpoint's table, per-device JSON answers, matching an entry's
 * devices against a request body, per-path retry-after periods, and the fixed profile UUIDs of the
 * answer tables. Most tests run a table of cases through one function and tag each failure with
 * the case's value or description, so a failing row can be found by its text.
 */
#include "server/core/scripted_step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server/core/retry_after.h"

namespace quorvel {
namespace {

using std::chrono::seconds;

// A fixed "now", so that the cases do not depend on the clock.
const TimePoint kNow = std::chrono::system_clock::from_time_t(1'900'000'000);

// One input and its expected outcome; end is left default on invalid rows because it is compared
// only for valid ones.
struct RetryAfterCase {
  std::string value;
  bool valid;
  TimePoint end;  // checked only when valid
};

// Accepted forms are a positive whole number of seconds, with an optional plus sign, and a
// FormatTime string later than kNow; "30" gives kNow + 30 s. Units, leading spaces, fractions,
// zero and negatives are rejected.
TEST(CheckRetryAfterTest, ValidValuesGiveTheEndOfThePeriod) {
  const std::vector<RetryAfterCase> cases = {
      {"30", true, kNow + seconds(30)},
      {"1", true, kNow + seconds(1)},
      {"+5", true, kNow + seconds(5)},
      {FormatTime(kNow + seconds(90)), true, kNow + seconds(90)},
      // A time string that lies in the past or is now asks for no period.
      {FormatTime(kNow - seconds(1)), false, {}},
      {FormatTime(kNow), false, {}},
      {"0", false, {}},
      {"-3", false, {}},
      {"", false, {}},
      {"soon", false, {}},
      {"30s", false, {}},
      {" 30", false, {}},
      {"2.5", false, {}},
  };
  for (const RetryAfterCase& c : cases) {
    RetryAfterCheck check = checkRetryAfter(c.value, kNow);
    EXPECT_EQ(check.valid, c.valid) << "value: \"" << c.value << "\"";
    // Both flags are checked so that a wrongly invalid result does not also report a meaningless
    // end; the mismatch of valid is already reported above.
    if (c.valid && check.valid) {
      EXPECT_EQ(check.end, c.end) << "value: \"" << c.value << "\"";
    }
  }
}

TEST(CheckRetryAfterTest, AHugeNumberOfSecondsDoesNotOverflowIntoThePast) {
  // The largest signed 64-bit value must still be valid and end more than a year after kNow, so
  // adding it to the clock must not wrap to an earlier time.
  RetryAfterCheck check = checkRetryAfter("9223372036854775807", kNow);
  EXPECT_TRUE(check.valid);
  EXPECT_GT(check.end, kNow + seconds(365LL * 24 * 60 * 60));
}

// Builds a Device with only its serial number set, enough for the list and matching checks.
Device withSerial(std::string serial_number) {
  Device device;
  device.Serial_number = std::move(serial_number);
  return device;
}

struct ValidityCase {
  const char* what;
  Response entry;
  const ValidResponseTable* table;
  bool valid;
};

TEST(IsValidResponseTest, UsableEntries) {
  const ValidResponseTable& session = session_valid_responses();
  const ValidResponseTable& disown = disown_valid_responses();
  // Names are trimmed and lower-cased before lookup, and the count must be positive. On the disown
  // table a row answering 200 needs at least one device, each with a non-empty serial, except
  // expected_response; other rows ignore their devices.
  const std::vector<ValidityCase> cases = {
      {"a named row with a count", {{}, "forbidden_access_denied", 2, ""}, &session, true},
      {"the name trimmed and lower-cased", {{}, " Bad_Request\t", 1, ""}, &session, true},
      {"no count", {{}, "bad_request", 0, ""}, &session, false},
      {"a negative count", {{}, "bad_request", -1, ""}, &session, false},
      {"a name not in the table", {{}, "success", 1, ""}, &session, false},
      {"an empty name", {{}, "", 1, ""}, &session, false},
      {"expected_response needs no devices", {{}, "expected_response", 1, ""}, &disown, true},
      {"a 200 row without devices", {{}, "not_accessible", 1, ""}, &disown, false},
      {"a 200 row with devices", {{withSerial("A")}, "not_accessible", 1, ""}, &disown, true},
      {"a 200 row with a device without a serial number",
       {{withSerial("A"), withSerial("")}, "success", 1, ""},
       &disown,
       false},
      {"a non-200 row ignores its devices", {{withSerial("")}, "forbidden", 1, ""}, &disown, true},
  };
  for (const ValidityCase& c : cases)
    EXPECT_EQ(isValidResponse(c.entry, *c.table), c.valid) << c.what;
}

struct DeviceListCase {
  const char* what;
  std::vector<std::string> serial_numbers;
  // From the expected output: the second field is trimmed and upper-cased into each device's
  // status, a non-empty third adds profile_uuid, and a true fourth wraps the status in a
  // response_status object.
  Valid_response row;
  std::string expected;  // compact JSON
};

TEST(RespondWithDeviceListTest, PerDeviceAnswers) {
  // Device keys come out in sorted order: input B, A encodes as A then B.
  const std::vector<DeviceListCase> cases = {
      {"plain status, trimmed and upper-cased",
       {"B", "A"},
       {200, " not_accessible ", "", false},
       R"({"devices":{"A":"NOT_ACCESSIBLE","B":"NOT_ACCESSIBLE"}})"},
      {"wrapped status",
       {"A"},
       {200, "not_found", "", true},
       R"({"devices":{"A":{"response_status":"NOT_FOUND"}}})"},
      {"with a profile UUID",
       {"A"},
       {200, "success", "0123456789ABCDEF", false},
       R"({"devices":{"A":"SUCCESS"},"profile_uuid":"0123456789ABCDEF"})"},
      {"no devices", {}, {200, "failed", "", false}, R"({"devices":{}})"},
  };
  for (const DeviceListCase& c : cases) {
    common::json::AnyValue body = respondWithDeviceList(c.serial_numbers, c.row);
    auto text = body.Encode();
    ASSERT_TRUE(text) << c.what;
    EXPECT_EQ(*text, c.expected) << c.what;
  }
}

Request requestWithBody(std::string body) {
  // 11 is the Beast encoding of HTTP/1.1.
  Request request{boost::beast::http::verb::post, "/devices/disown", 11};
  request.body() = std::move(body);
  return request;
}

struct MatchCase {
  const char* what;
  std::vector<std::string> listed;  // the entry's devices
  std::string body;
  std::vector<std::string> matched;
  bool all_matched;
  bool error;
};

TEST(CompareDevicesTest, MatchesTheEntrysDevicesAgainstTheRequest) {
  // matched keeps the entry's order (B, A in "all"). all_matched holds only when every serial in
  // the request is listed by the entry, so an empty request never qualifies; comparison is
  // case-sensitive, and an empty or non-JSON body is an error.
  const std::vector<MatchCase> cases = {
      {"some", {"A"}, R"({"devices":["A","B"]})", {"A"}, false, false},
      {"all", {"B", "A"}, R"({"devices":["A","B"]})", {"B", "A"}, true, false},
      {"none", {"C"}, R"({"devices":["A"]})", {}, false, false},
      {"an empty request is never all matched", {"A"}, R"({"devices":[]})", {}, false, false},
      {"exact comparison", {"a"}, R"({"devices":["A"]})", {}, false, false},
      {"other keys are ignored",
       {"A"},
       R"({"profile_uuid":"X","devices":["A"]})",
       {"A"},
       true,
       false},
      {"a body that is not JSON", {"A"}, "devices: A", {}, false, true},
      {"an empty body", {"A"}, "", {}, false, true},
  };
  for (const MatchCase& c : cases) {
    Response entry;
    for (const std::string& serial : c.listed)
      entry.Device_list.push_back(withSerial(serial));
    Request request = requestWithBody(c.body);
    DeviceMatch match = compareDevicesInTheRequestWithThePredefinedDevices(entry, request);
    EXPECT_EQ(match.matched, c.matched) << c.what;
    EXPECT_EQ(match.all_matched, c.all_matched) << c.what;
    EXPECT_EQ(!match.error, c.error) << c.what;
    // The comparison must leave the body in place, since the handler reads it afterwards.
    EXPECT_EQ(request.body(), c.body) << c.what << ": the body is still there for the handler";
  }
}

// A period runs while now is before its end and is over exactly at the end, so Start with kNow + 2
// s is running at +1 s and not at +2 s; each path has its own period.
TEST(RetryAfterPeriodsTest, APeriodRunsUntilItsEndAndIsPerPath) {
  RetryAfterPeriods periods;
  EXPECT_FALSE(periods.RunningPeriodEnd("/session", kNow));
  periods.Start("/session", kNow + seconds(2));
  EXPECT_EQ(periods.RunningPeriodEnd("/session", kNow), kNow + seconds(2));
  EXPECT_TRUE(periods.RunningPeriodEnd("/session", kNow + seconds(1)));
  EXPECT_FALSE(periods.RunningPeriodEnd("/session", kNow + seconds(2)));
  EXPECT_FALSE(periods.RunningPeriodEnd("/account", kNow));
  // A later period replaces an ended one.
  periods.Start("/session", kNow + seconds(10));
  EXPECT_TRUE(periods.RunningPeriodEnd("/session", kNow + seconds(5)));
}

// In both profile tables the success, failed and not_accessible rows carry 16 upper-case hex
// characters, and all six values differ; the other three tables carry no UUID.
TEST(ScriptedAnswerTablesTest, TheSixProfileUuidsAreDifferentAndFixed) {
  const std::regex uuid("^[0-9A-F]{16}$");
  std::set<std::string> seen;
  for (const ValidResponseTable* table :
       {&define_profile_valid_responses(), &assign_profile_valid_responses()}) {
    for (const char* name : {"success", "failed", "not_accessible"}) {
      const std::string& value = table->at(name).Profile_uuid;
      EXPECT_TRUE(std::regex_match(value, uuid)) << value;
      seen.insert(value);
    }
  }
  EXPECT_EQ(seen.size(), 6u);
  // Two calls must return the same value, so the UUIDs are fixed rather than made anew on each
  // call.
  EXPECT_EQ(define_profile_valid_responses().at("success").Profile_uuid,
            define_profile_valid_responses().at("success").Profile_uuid);
  for (const ValidResponseTable* table :
       {&disown_valid_responses(), &delete_profile_valid_responses(),
        &device_details_valid_responses()}) {
    for (const auto& [name, row] : *table)
      EXPECT_EQ(row.Profile_uuid, "") << name;
  }
}

}  // namespace
}  // namespace quorvel
