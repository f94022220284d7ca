// The enrollment handlers on a real store: device details, disown, profile
// definition and fetch, profile assignment and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "server/api/assign_profile.h"
#include "server/api/define_profile.h"
#include "server/api/delete_profile.h"
#include "server/api/device_details.h"
#include "server/api/disown.h"
#include "server/api/fetch_profile.h"
#include "server/api/profile_handler.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "tests/temp_dir.h"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

// An API request as the pipeline hands it on (headers already checked).
Request apiRequest(http::verb method, const std::string& target, const std::string& body,
                   const std::string& version = "2") {
  // 11 is Beast's encoding of HTTP/1.1.
  Request request{method, target, 11};
  // Every handler reads the protocol version from this header. The default "2" enables the
  // version-2 fields.
  request.set("X-Server-Protocol-Version", version);
  request.body() = body;
  return request;
}

// The answer body as compact JSON ("null" when there is none).
std::string encoded(const HandlerAnswer& answer) {
  auto text = answer.body.Encode();
  // When encoding fails, the error message is returned inside angle brackets, so a failed encoding
  // appears in test output and never equals an expected JSON text.
  return text ? *text : "<" + text.error().message + ">";
}

// A string of exactly `bytes` UTF-8 bytes made mostly of three-byte
// characters, so that its length in characters is far below its length in
// bytes.
std::string utf8OfBytes(std::size_t bytes) {
  // Example: bytes = 125 gives 41 euro signs (123 bytes) plus "aa", which is 43 characters. Bytes
  // = 126 gives 42 euro signs and no 'a'.
  std::string text;
  while (text.size() + 3 <= bytes)
    text += "\u20ac";  // the euro sign, 3 bytes
  while (text.size() < bytes)
    text += "a";
  return text;
}

// A profile that passes every check.
Profile validProfile() {
  // Fills only the required fields plus the supervised flag. Every optional field stays absent,
  // which is why "department absent" passes.
  Profile profile;
  profile.Profile_name = "Lab carts";
  profile.Url = "https://mdm.quorvel.test/enroll";
  profile.Org_magic = "magic-7";
  profile.Is_supervised = true;
  return profile;
}

// The limits are in bytes, not characters: a 126-byte name of only 42 characters is still refused.
// The checks run in the order url, name, department, phone, email, org magic, flags. Each failure
// overwrites the previous one, as the multi-failure cases at the end show.
TEST(CheckProfileReq, EveryCheckAndTheLastFailingOneWins) {
  struct Case {
    std::string name;
    std::function<void(Profile&)> change;
    int64_t version;
    std::string code;  // "" when valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Profile&) {}, 2, ""},
      {"url missing", [](Profile& p) { p.Url.clear(); }, 2, "CONFIG_URL_REQUIRED"},
      {"url 2000 bytes", [](Profile& p) { p.Url = utf8OfBytes(2000); }, 2, ""},
      {"url 2001 bytes", [](Profile& p) { p.Url = utf8OfBytes(2001); }, 2, "CONFIG_URL_INVALID"},
      {"name missing", [](Profile& p) { p.Profile_name.clear(); }, 2, "CONFIG_NAME_REQUIRED"},
      {"name 125 bytes", [](Profile& p) { p.Profile_name = utf8OfBytes(125); }, 2, ""},
      {"name 126 bytes (42 characters)", [](Profile& p) { p.Profile_name = utf8OfBytes(126); }, 2,
       "CONFIG_NAME_INVALID"},
      {"department absent", [](Profile& p) { p.Department.reset(); }, 2, ""},
      {"department empty", [](Profile& p) { p.Department = ""; }, 2, "DEPARTMENT_INVALID"},
      {"department 125 bytes", [](Profile& p) { p.Department = utf8OfBytes(125); }, 2, ""},
      {"department 126 bytes", [](Profile& p) { p.Department = utf8OfBytes(126); }, 2,
       "DEPARTMENT_INVALID"},
      {"phone empty", [](Profile& p) { p.Support_phone_number = ""; }, 2, "SUPPORT_PHONE_INVALID"},
      {"phone 50 bytes", [](Profile& p) { p.Support_phone_number = utf8OfBytes(50); }, 2, ""},
      {"phone 51 bytes", [](Profile& p) { p.Support_phone_number = utf8OfBytes(51); }, 2,
       "SUPPORT_PHONE_INVALID"},
      {"email empty, version 2", [](Profile& p) { p.Support_email_address = ""; }, 2,
       "SUPPORT_EMAIL_INVALID"},
      {"email 250 bytes", [](Profile& p) { p.Support_email_address = utf8OfBytes(250); }, 3, ""},
      {"email 251 bytes", [](Profile& p) { p.Support_email_address = utf8OfBytes(251); }, 3,
       "SUPPORT_EMAIL_INVALID"},
      {"email empty, version 1", [](Profile& p) { p.Support_email_address = ""; }, 1, ""},
      {"email 900 bytes, version 1", [](Profile& p) { p.Support_email_address = utf8OfBytes(900); },
       1, ""},
      {"org magic missing", [](Profile& p) { p.Org_magic.clear(); }, 2, "MAGIC_INVALID"},
      {"org magic 256 bytes", [](Profile& p) { p.Org_magic = utf8OfBytes(256); }, 2, ""},
      {"org magic 257 bytes", [](Profile& p) { p.Org_magic = utf8OfBytes(257); }, 2,
       "MAGIC_INVALID"},
      {"neither flag", [](Profile& p) { p.Is_supervised = false; }, 2, "FLAGS_INVALID"},
      {"removable only",
       [](Profile& p) {
         p.Is_supervised = false;
         p.Is_mdm_removable = true;
       },
       2, ""},
      // Several failures: the last check that fails decides.
      {"no url, no org magic",
       [](Profile& p) {
         p.Url.clear();
         p.Org_magic.clear();
       },
       2, "MAGIC_INVALID"},
      {"empty profile", [](Profile& p) { p = Profile(); }, 2, "FLAGS_INVALID"},
      {"long name, empty department",
       [](Profile& p) {
         p.Profile_name = utf8OfBytes(126);
         p.Department = "";
       },
       2, "DEPARTMENT_INVALID"},
      {"long url, no name",
       [](Profile& p) {
         p.Url = utf8OfBytes(2001);
         p.Profile_name.clear();
       },
       2, "CONFIG_NAME_REQUIRED"},
  };
  // Each case starts from a fresh valid profile, so only the changed fields can fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile = validProfile();
    c.change(profile);
    const CheckResult checked = checkProfileReq(profile, c.version);
    EXPECT_EQ(checked.code, c.code);
    // A passing check reports status 0 with an empty code. A failing check reports status 400.
    EXPECT_EQ(checked.status, c.code.empty() ? 0 : 400);
  }
}

// Items are matched against a set of known names, ignoring case in ASCII letters only. The
// canonical spelling is returned in request order. Unknown, empty and space-padded items are
// dropped, and duplicates are kept.
TEST(FilterSetupItems, CanonicalNamesInRequestOrder) {
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"Zoom", "Location"}, {"Zoom", "Location"}},
      {{"zOOM", "LOCATION", "termsofuse"}, {"Zoom", "Location", "TermsOfUse"}},
      {{"Zoom", "Teleport", "", "Zoo", "zoom"}, {"Zoom", "Zoom"}},
      {{"Zoom ", " Zoom", "Usage Limits"}, {}},
      // Only ASCII letters fold: a long s is not an "s".
      {{"Diagno\u017ftics", "Diagn\u00f6stics"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filterSetupItems(c.items), c.expected) << ::testing::PrintToString(c.items);
  }
}

// Each test gets a fresh server whose store lives in the fixture's temporary directory.
class HandlerTest : public ::testing::Test {
 protected:
  // Failures are fed on purpose: dpanic must not end the test process.
  HandlerTest() { gDebug = false; }

  // Also called directly by StoreFailuresAreAnsweredAsFailures after resetting server_, to open a
  // new server on the same store path.
  void SetUp() override {
    ServerSettings settings;
    settings.store_path = dir_.File("store");
    auto created = Server::NewServer(settings);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    server_ = std::move(*created);
  }

  // Stores devices "A1" (an Orvis phone) and "B2" (a Kalder tablet).
  void insertDevices() {
    Device a;
    a.Serial_number = "A1";
    a.Model = "Quill 5";
    a.OS = "Orvis";
    a.Device_family = "Phone";
    a.Profile_push_time = "2024-01-02T03:04:05Z";
    Device b;
    b.Serial_number = "B2";
    b.Model = "Slate 2";
    b.OS = "Kalder";
    b.Device_family = "Tablet";
    std::vector<Device> devices = {a, b};
    ASSERT_TRUE(server_->db().InsertDevices(devices).has_value());
  }

  // GetDevice returns a result holding an optional device. A store error or an absent device
  // records a test failure and yields a default Device, so callers can still compare fields.
  Device stored(const std::string& serial) {
    auto device = server_->db().GetDevice(serial);
    EXPECT_TRUE(device.has_value() && device->has_value()) << serial;
    return device && *device ? **device : Device();
  }

  // "serial op_type" of every change record, sorted (the store keeps no
  // order that a walk could show).
  std::vector<std::string> changeTypes() {
    std::vector<std::string> types;
    server_->db().db().Use("changes")->ForEachDoc([&types](int64_t, const std::string& bytes) {
      auto change = common::json::DecodeAs<Device>(bytes);
      EXPECT_TRUE(change.has_value()) << bytes;
      if (change) types.push_back(change->Serial_number + " " + change->Op_type);
      return true;
    });
    std::sort(types.begin(), types.end());
    return types;
  }

  int64_t profileCount() {
    int64_t count = 0;
    server_->db().db().Use("profiles")->ForEachDoc([&count](int64_t, const std::string&) {
      ++count;
      return true;
    });
    return count;
  }

  // Routes on the exact target string. Anything other than the two device paths, including
  // "/profile" with a query, goes to handleProfile, which chooses by method.
  HandlerResult callHandler(http::verb method, const std::string& target, const std::string& body,
                            const std::string& version = "2") {
    Request request = apiRequest(method, target, body, version);
    if (target == "/devices") return handleDeviceDetails(*server_, request);
    if (target == "/devices/disown") return handleDisown(*server_, request);
    return handleProfile(*server_, request);
  }
  // The answer of a call that the store serves without failing.
  HandlerAnswer call(http::verb method, const std::string& target, const std::string& body,
                     const std::string& version = "2") {
    // A handler failure is recorded as a test failure, and status -1 is returned, which no
    // expectation in these tests matches.
    HandlerResult result = callHandler(method, target, body, version);
    if (!result) ADD_FAILURE() << result.error().message;
    return result ? std::move(*result) : HandlerAnswer{.status = -1};
  }

  // Defines a valid profile (with `extra` JSON members) and returns its UUID.
  std::string define(const std::string& extra = "", const std::string& version = "2") {
    HandlerAnswer result =
        call(http::verb::post, "/profile",
             R"({"profile_name":"Lab","url":"https://mdm.quorvel.test","org_magic":"m",)"
             R"("is_supervised":true)" +
                 extra + "}",
             version);
    const auto* answer = result.body.get<Define_Profile_Response>();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(answer, nullptr) << encoded(result);
    return answer ? answer->Profile_uuid : "";
  }

  // Declared before server_, so it is destroyed after it: the store closes before its directory is
  // removed.
  testsupport::TempDir dir_;
  std::unique_ptr<Server> server_;
};

// Every case is refused or ignored. The change records and device A1 are compared before and after
// all the cases. Several profile bodies list "A1", which shows that a failed check assigns
// nothing.
TEST_F(HandlerTest, RefusedRequestsChangeNothing) {
  insertDevices();
  const std::string known = define();
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // The GET cases show that the UUID must be in the profile_uuid parameter and must match exactly:
  // a stored UUID with an extra character is not found.
  const std::vector<Case> cases = {
      {http::verb::post, "/devices", "", 400, "\"MALFORMED_REQUEST_BODY\""},
      {http::verb::post, "/devices", R"({"devices":"A1"})", 400, "\"MALFORMED_REQUEST_BODY\""},
      {http::verb::post, "/devices", "[]", 400, "\"MALFORMED_REQUEST_BODY\""},
      {http::verb::post, "/devices", "{}", 400, "\"DEVICE_ID_REQUIRED\""},
      {http::verb::post, "/devices", R"({"devices":null})", 400, "\"DEVICE_ID_REQUIRED\""},
      {http::verb::post, "/devices", R"({"devices":[]})", 400, "\"DEVICE_ID_REQUIRED\""},
      {http::verb::post, "/devices/disown", "{", 400, "\"MALFORMED_REQUEST_BODY\""},
      {http::verb::post, "/devices/disown", R"({"devices":[7]})", 400,
       "\"MALFORMED_REQUEST_BODY\""},
      {http::verb::post, "/devices/disown", "{}", 400, "\"DEVICE_ID_REQUIRED\""},
      {http::verb::post, "/devices/disown", R"({"devices":[]})", 400, "\"DEVICE_ID_REQUIRED\""},
      {http::verb::post, "/profile", "nonsense", 400, "\"MALFORMED_REQUEST_BODY\""},
      {http::verb::post, "/profile", R"({"is_supervised":"yes"})", 400,
       "\"MALFORMED_REQUEST_BODY\""},
      {http::verb::post, "/profile",
       R"({"profile_name":"n","url":"u","org_magic":"m","devices":["A1"]})", 400,
       "\"FLAGS_INVALID\""},
      {http::verb::post, "/profile",
       R"({"profile_name":"n","org_magic":"m","is_supervised":true,"devices":["A1"]})", 400,
       "\"CONFIG_URL_REQUIRED\""},
      {http::verb::post, "/profile",
       R"({"profile_name":"n","url":"u","org_magic":"m","is_supervised":true,)"
       R"("department":"","devices":["A1"]})",
       400, "\"DEPARTMENT_INVALID\""},
      {http::verb::get, "/profile", "", 400, "\"PROFILE_UUID_REQUIRED\""},
      {http::verb::get, "/profile?profile_uuid=", "", 400, "\"PROFILE_UUID_REQUIRED\""},
      {http::verb::get, "/profile?other=" + known, "", 400, "\"PROFILE_UUID_REQUIRED\""},
      {http::verb::get, "/profile?profile_uuid=0123456789ABCDEF", "", 404, "\"PROFILE_NOT_FOUND\""},
      {http::verb::get, "/profile?profile_uuid=" + known + "x", "", 404, "\"PROFILE_NOT_FOUND\""},
      {http::verb::put, "/profile/devices", "x", 400, "\"MALFORMED_REQUEST_BODY\""},
      {http::verb::put, "/profile/devices", "{}", 400, "\"PROFILE_UUID_REQUIRED\""},
      {http::verb::put, "/profile/devices", R"({"devices":[]})", 400, "\"PROFILE_UUID_REQUIRED\""},
      {http::verb::put, "/profile/devices", R"({"profile_uuid":"","devices":["A1"]})", 400,
       "\"PROFILE_UUID_REQUIRED\""},
      {http::verb::put, "/profile/devices", R"({"profile_uuid":")" + known + R"("})", 400,
       "\"DEVICE_ID_REQUIRED\""},
      {http::verb::put, "/profile/devices", R"({"profile_uuid":")" + known + R"(","devices":null})",
       400, "\"DEVICE_ID_REQUIRED\""},
      {http::verb::put, "/profile/devices", R"({"profile_uuid":"NOPE","devices":["A1"]})", 404,
       "\"PROFILE_NOT_FOUND\""},
      {http::verb::delete_, "/profile/devices", "", 400, "\"MALFORMED_REQUEST_BODY\""},
      {http::verb::delete_, "/profile/devices", "{}", 400, "\"DEVICE_ID_REQUIRED\""},
      {http::verb::delete_, "/profile/devices", R"({"devices":[]})", 400, "\"DEVICE_ID_REQUIRED\""},
      // handleProfile answers a method it does not know with nothing.
      {http::verb::patch, "/profile", R"({"devices":["A1"]})", 0, "null"},
  };
  // The snapshot is taken after the setup writes, so only the effects of the cases are compared.
  const std::vector<std::string> changes = changeTypes();
  const Device a = stored("A1");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " " + c.body);
    HandlerAnswer result = call(c.method, c.target, c.body);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(encoded(result), c.answer);
  }
  EXPECT_EQ(changeTypes(), changes);
  EXPECT_EQ(stored("A1").Profile_uuid, a.Profile_uuid);
  // "empty" is the status of a device that has never had a profile, as the details answers below
  // show.
  EXPECT_EQ(stored("A1").Profile_status, "empty");
}

// Both missing fields are reported in the order device, then UUID, and the answer carries the last
// one, matching the last-check-wins rule in checkProfileReq.
TEST_F(HandlerTest, AssignWithoutEitherFieldLogsBothChecks) {
  gDebug = true;
  // The debug messages go to stdout only while gDebug is set. Capture and gDebug bracket just this
  // one call.
  testing::internal::CaptureStdout();
  HandlerAnswer result = call(http::verb::put, "/profile/devices", "{}");
  const std::string printed = testing::internal::GetCapturedStdout();
  gDebug = false;
  EXPECT_EQ(encoded(result), "\"PROFILE_UUID_REQUIRED\"");
  EXPECT_EQ(printed,
            "Device id is required for 'Assign Profile'. Error response sent.\n"
            "Profile uuid is required for 'Assign Profile'. Error response sent.\n");
}

// Version 1 omits os and device_family. "2" and "+3" include them, so a leading plus sign parses
// as a version.
TEST_F(HandlerTest, DetailsByProtocolVersion) {
  insertDevices();
  struct Case {
    std::string version;
    std::string a1;  // the answer's entry for A1
  };
  const std::vector<Case> cases = {
      {"1", R"({"serial_number":"A1","model":"Quill 5","profile_status":"empty",)"
            R"("profile_push_time":"2024-01-02T03:04:05Z","response_status":"SUCCESS"})"},
      {"2", R"({"serial_number":"A1","model":"Quill 5","profile_status":"empty",)"
            R"("profile_push_time":"2024-01-02T03:04:05Z","os":"Orvis","device_family":"Phone",)"
            R"("response_status":"SUCCESS"})"},
      {"+3", R"({"serial_number":"A1","model":"Quill 5","profile_status":"empty",)"
             R"("profile_push_time":"2024-01-02T03:04:05Z","os":"Orvis","device_family":"Phone",)"
             R"("response_status":"SUCCESS"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + c.version);
    // Each serial number once, in ascending order; an unknown one listed
    // twice stays NOT_FOUND.
    HandlerAnswer result =
        call(http::verb::post, "/devices", R"({"devices":["ZZ9","A1","ZZ9","A1"]})", c.version);
    // Entries are keyed by serial number. An unknown serial number gets an empty serial_number and
    // NOT_FOUND.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(encoded(result),
              R"({"devices":{"A1":)" + c.a1 +
                  R"(,"ZZ9":{"serial_number":"","response_status":"NOT_FOUND"}}})");
  }
}

// Each unreadable version makes the three handlers answer status 0 with no body. Each handler
// prints one parse error, so there are three lines per version.
TEST_F(HandlerTest, UnreadableProtocolVersionAnswersNothingAndStoresNothing) {
  insertDevices();
  const std::string known = define();
  const std::vector<std::string> changes = changeTypes();
  for (const std::string version : {"abc", "1.5", "-1", ""}) {
    SCOPED_TRACE("version '" + version + "'");
    gDebug = true;
    testing::internal::CaptureStdout();
    HandlerAnswer details = call(http::verb::post, "/devices", R"({"devices":["A1"]})", version);
    HandlerAnswer defined = call(
        http::verb::post, "/profile",
        R"({"profile_name":"n","url":"u","org_magic":"m","is_supervised":true,"devices":["A1"]})",
        version);
    HandlerAnswer fetched = call(http::verb::get, "/profile?profile_uuid=" + known, "", version);
    const std::string printed = testing::internal::GetCapturedStdout();
    gDebug = false;
    for (const HandlerAnswer* result : {&details, &defined, &fetched}) {
      EXPECT_EQ(result->status, 0);
      EXPECT_FALSE(result->body.has_value()) << encoded(*result);
    }
    int lines = 0;
    // Advancing `at` by one after each match keeps the search from finding the same occurrence
    // again.
    for (std::size_t at = 0;
         (at = printed.find("Error parsing protocol version from request headers\n", at)) !=
         std::string::npos;
         ++at)
      ++lines;
    EXPECT_EQ(lines, 3) << printed;
  }
  // Only the profile stored by define() exists, and A1 was never assigned, although the define
  // calls listed it.
  EXPECT_EQ(changeTypes(), changes);
  EXPECT_EQ(stored("A1").Profile_uuid, "");
  EXPECT_EQ(profileCount(), 1);
}

// Duplicates are handled once. A serial number that is not stored answers NOT_ACCESSIBLE and
// writes no change record.
TEST_F(HandlerTest, DisownDeletesAndRecordsTheChange) {
  insertDevices();
  HandlerAnswer result =
      call(http::verb::post, "/devices/disown", R"({"devices":["A1","X","A1"]})");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(encoded(result), R"({"devices":{"A1":"SUCCESS","X":"NOT_ACCESSIBLE"}})");
  EXPECT_EQ(changeTypes(), (std::vector<std::string>{"A1 added", "A1 deleted", "B2 added"}));
  // A deleted device reads back as a successful lookup with no value, not as an error.
  auto gone = server_->db().GetDevice("A1");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(stored("B2").Model, "Slate 2");

  EXPECT_EQ(encoded(call(http::verb::post, "/devices", R"({"devices":["A1"]})")),
            R"({"devices":{"A1":{"serial_number":"","response_status":"NOT_FOUND"}}})");
  // A second disown sees A1 as gone, so it answers NOT_ACCESSIBLE and writes no new record for A1.
  EXPECT_EQ(encoded(call(http::verb::post, "/devices/disown", R"({"devices":["A1","B2"]})")),
            R"({"devices":{"A1":"NOT_ACCESSIBLE","B2":"SUCCESS"}})");
  EXPECT_EQ(changeTypes(),
            (std::vector<std::string>{"A1 added", "A1 deleted", "B2 added", "B2 deleted"}));
}

// The client's profile_uuid "MINE" is ignored and replaced by 16 uppercase hex digits.
// is_mdm_removable alone satisfies the flags check, and the unknown member is ignored.
TEST_F(HandlerTest, DefineAssignsTheListedDevices) {
  insertDevices();
  // before and after bracket the call, so the stored assign time must fall between them.
  const int64_t before = CurrentUnixTime();
  HandlerAnswer result = call(
      http::verb::post, "/profile",
      R"({"profile_uuid":"MINE","profile_name":"Lab","url":"https://mdm.quorvel.test",)"
      R"("org_magic":"m","is_mdm_removable":true,"skip_setup_items":["zoom","Teleport","PRIVACY"],)"
      R"("devices":["A1","X","A1"],"unknown":1})");
  const int64_t after = CurrentUnixTime();
  ASSERT_EQ(result.status, 0) << encoded(result);
  const auto* answer = result.body.get<Define_Profile_Response>();
  ASSERT_NE(answer, nullptr);
  const std::string uuid = answer->Profile_uuid;
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{16}"))) << uuid;
  // The answer lists each serial number once, although A1 was sent twice.
  EXPECT_EQ(encoded(result), R"({"profile_uuid":")" + uuid +
                                 R"(","devices":{"A1":"SUCCESS","X":"NOT_ACCESSIBLE"}})");

  const Device a = stored("A1");
  EXPECT_EQ(a.Profile_uuid, uuid);
  EXPECT_EQ(a.Profile_status, "assigned");
  auto assigned = ParseTimeString(a.Profile_assign_time);
  ASSERT_TRUE(assigned.has_value()) << a.Profile_assign_time;
  EXPECT_GE(UnixSeconds(*assigned), before);
  EXPECT_LE(UnixSeconds(*assigned), after);
  EXPECT_EQ(a.Profile_push_time, "2024-01-02T03:04:05Z");
  EXPECT_EQ(stored("B2").Profile_status, "empty");
  // A1 was listed twice but has only one "modified" record.
  EXPECT_EQ(changeTypes(), (std::vector<std::string>{"A1 added", "A1 modified", "B2 added"}));

  // The stored profile: the client's UUID replaced, the setup items
  // filtered, the device list as received.
  auto profile = server_->db().GetProfile(uuid);
  ASSERT_TRUE(profile.has_value() && profile->has_value());
  EXPECT_EQ((*profile)->Skip_setup_items, (std::vector<std::string>{"Zoom", "Privacy"}));
  EXPECT_EQ((*profile)->Devices, (std::vector<std::string>{"A1", "X", "A1"}));
  auto mine = server_->db().GetProfile("MINE");
  ASSERT_TRUE(mine.has_value());
  EXPECT_FALSE(mine->has_value());

  // Defined without devices: an empty "devices" object.
  HandlerAnswer bare =
      call(http::verb::post, "/profile",
           R"({"profile_name":"L","url":"u","org_magic":"m","is_supervised":true})");
  ASSERT_EQ(bare.status, 0);
  EXPECT_TRUE(std::regex_match(encoded(bare),
                               std::regex(R"(\{"profile_uuid":"[0-9A-F]{16}","devices":\{\}\})")))
      << encoded(bare);
}

// The support email and Await_device_configured are stored only when defined at version 2 or
// later, and shown only when fetched at version 2 or later. The fetch answer always includes
// Await_device_configured; a hidden value reads as false.
TEST_F(HandlerTest, ProfileFieldsByProtocolVersion) {
  // "nothing" is not a known setup item, so it is filtered away and skip_setup_items is absent
  // from the expected answers.
  const std::string extra =
      R"(,"support_email_address":"help@quorvel.test","await_device_configured":true,)"
      R"("skip_setup_items":["nothing"])";
  struct Case {
    std::string define_version;
    std::string fetch_version;
    bool email;
    bool await;
  };
  const std::vector<Case> cases = {
      {"2", "2", true, true},
      {"2", "1", false, false},  // hidden from the answer only
      {"2", "0", false, false},
      {"1", "3", false, false},  // dropped at definition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("define " + c.define_version + ", fetch " + c.fetch_version);
    const std::string uuid = define(extra, c.define_version);
    // The query repeats profile_uuid, and the fetch succeeds with the first value.
    HandlerAnswer fetched =
        call(http::verb::get, "/profile?profile_uuid=" + uuid + "&profile_uuid=other", "",
             c.fetch_version);
    ASSERT_EQ(fetched.status, 0);
    const std::string email =
        c.email ? R"("support_email_address":"help@quorvel.test",)" : std::string();
    EXPECT_EQ(encoded(fetched), R"({"profile_uuid":")" + uuid +
                                    R"(","profile_name":"Lab","url":"https://mdm.quorvel.test",)"
                                    R"("is_supervised":true,)" +
                                    email + R"("org_magic":"m","Await_device_configured":)" +
                                    (c.await ? "true" : "false") + "}");
    // A version-1 fetch leaves the stored profile as it was.
    auto stored_profile = server_->db().GetProfile(uuid);
    ASSERT_TRUE(stored_profile.has_value() && stored_profile->has_value());
    // The stored value is false only when the profile was defined at version 1, whatever the fetch
    // version was.
    EXPECT_EQ((*stored_profile)->Await_device_configured, c.define_version != "1");
  }
  // Version 1 takes a support address of any length and drops it.
  const std::string long_address = "\"" + std::string(400, 'h') + "@quorvel.test\"";
  EXPECT_FALSE(define(R"(,"support_email_address":)" + long_address, "1").empty());
  HandlerAnswer refused =
      call(http::verb::post, "/profile",
           R"({"profile_name":"n","url":"u","org_magic":"m","is_supervised":true,)"
           R"("support_email_address":)" +
               long_address + "}",
           "2");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(encoded(refused), "\"SUPPORT_EMAIL_INVALID\"");
}

// Walks one device through assignment, replacement, an empty assignment and removal, checking the
// stored fields and the change records at each step.
TEST_F(HandlerTest, AssignAndRemoveChangeTheDevices) {
  insertDevices();
  const std::string first = define();
  const std::string second = define();

  HandlerAnswer assigned = call(http::verb::put, "/profile/devices",
                                R"({"profile_uuid":")" + first + R"(","devices":["A1","X","A1"]})");
  ASSERT_EQ(assigned.status, 0);
  EXPECT_EQ(encoded(assigned), R"({"profile_uuid":")" + first +
                                   R"(","devices":{"A1":"SUCCESS","X":"NOT_ACCESSIBLE"}})");
  const Device a = stored("A1");
  EXPECT_EQ(a.Profile_uuid, first);
  EXPECT_EQ(a.Profile_status, "assigned");
  // The assign time must be a parseable timestamp.
  EXPECT_TRUE(ParseTimeString(a.Profile_assign_time).has_value()) << a.Profile_assign_time;

  // A second profile replaces the first.
  HandlerAnswer replaced = call(http::verb::put, "/profile/devices",
                                R"({"profile_uuid":")" + second + R"(","devices":["A1"]})");
  ASSERT_EQ(replaced.status, 0);
  EXPECT_EQ(stored("A1").Profile_uuid, second);
  EXPECT_EQ(stored("A1").Profile_status, "assigned");

  // An empty list is a valid assignment of nothing.
  HandlerAnswer nothing = call(http::verb::put, "/profile/devices",
                               R"({"profile_uuid":")" + first + R"(","devices":[]})");
  // The empty assignment touches no device and adds no change record.
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(encoded(nothing), R"({"profile_uuid":")" + first + R"(","devices":{}})");

  // Removal clears whatever profile a device has, also none.
  HandlerAnswer removed =
      call(http::verb::delete_, "/profile/devices", R"({"devices":["B2","A1","X","B2"]})");
  ASSERT_EQ(removed.status, 0);
  EXPECT_EQ(encoded(removed),
            R"({"devices":{"A1":"SUCCESS","B2":"SUCCESS","X":"NOT_ACCESSIBLE"}})");
  for (const std::string serial : {"A1", "B2"}) {
    SCOPED_TRACE(serial);
    const Device device = stored(serial);
    EXPECT_EQ(device.Profile_status, "removed");
    EXPECT_EQ(device.Profile_uuid, "");
    EXPECT_EQ(device.Profile_assign_time, "");
  }
  EXPECT_EQ(stored("A1").Profile_push_time, "2024-01-02T03:04:05Z");

  // One "modified" record per device found and request.
  EXPECT_EQ(changeTypes(), (std::vector<std::string>{"A1 added", "A1 modified", "A1 modified",
                                                     "A1 modified", "B2 added", "B2 modified"}));
  // The profiles themselves did not change.
  auto profile = server_->db().GetProfile(first);
  ASSERT_TRUE(profile.has_value() && profile->has_value());
  // The profile's own device list stays empty, because define() sent none and assignment updates
  // only the devices.
  EXPECT_TRUE((*profile)->Devices.empty());

  // Details show the removal.
  EXPECT_EQ(encoded(call(http::verb::post, "/devices", R"({"devices":["B2"]})", "1")),
            R"({"devices":{"B2":{"serial_number":"B2","model":"Slate 2",)"
            R"("profile_status":"removed","response_status":"SUCCESS"}}})");
}

// A store that fails (a collection the route needs is gone): the handler
// reports a failure, never an answer. Through the pipeline the client gets
// 500 with body null (debug mode: no answer, the connection is abandoned),
// the log has exactly one entry for the exchange, and nothing was written.
TEST_F(HandlerTest, StoreFailuresAreAnsweredAsFailures) {
  // Each case drops one collection the route touches, then sends a request that would otherwise
  // succeed.
  struct Case {
    std::string collection;  // dropped before the request
    http::verb method;
    std::string target;  // "{uuid}" stands for a defined profile's UUID
    std::string body;
    // Profiles stored before the failure (define stores the profile, then
    // assigns its devices).
    int64_t profiles_written = 0;
  };
  const std::vector<Case> cases = {
      {"devices", http::verb::post, "/devices", R"({"devices":["A1"]})"},
      {"devices", http::verb::post, "/devices/disown", R"({"devices":["A1"]})"},
      {"changes", http::verb::post, "/devices/disown", R"({"devices":["A1"]})"},
      {"devices", http::verb::put, "/profile/devices",
       R"({"profile_uuid":"{uuid}","devices":["A1"]})"},
      {"profiles", http::verb::put, "/profile/devices",
       R"({"profile_uuid":"{uuid}","devices":["A1"]})"},
      {"changes", http::verb::put, "/profile/devices",
       R"({"profile_uuid":"{uuid}","devices":["A1"]})"},
      {"devices", http::verb::delete_, "/profile/devices", R"({"devices":["A1"]})"},
      {"changes", http::verb::delete_, "/profile/devices", R"({"devices":["A1"]})"},
      {"profiles", http::verb::get, "/profile?profile_uuid={uuid}", ""},
      {"profiles", http::verb::post, "/profile",
       R"({"profile_name":"n","url":"u","org_magic":"m","is_supervised":true})"},
      {"devices", http::verb::post, "/profile",
       R"({"profile_name":"n","url":"u","org_magic":"m","is_supervised":true,"devices":["A1"]})",
       1},
  };
  // Replaces only the first "{uuid}"; 6 is the length of that marker.
  auto withUuid = [](std::string text, const std::string& uuid) {
    if (auto at = text.find("{uuid}"); at != std::string::npos) text.replace(at, 6, uuid);
    return text;
  };
  for (const Case& c : cases) {
    // Each case runs twice, once per value of gDebug, each time on a newly created server over the
    // same store path.
    for (const bool debug : {false, true}) {
      SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " without " +
                   c.collection + (debug ? ", debug mode" : ""));
      server_.reset();  // the new server takes the store directory
      SetUp();
      insertDevices();
      const std::string uuid = define();
      const std::vector<std::string> changes_before = changeTypes();
      // Counts are taken after this iteration's setup, so later comparisons do not depend on
      // earlier iterations.
      const int64_t profiles_before = profileCount();
      ASSERT_TRUE(server_->db().db().Drop(c.collection).has_value());
      const std::string target = withUuid(c.target, uuid);
      const std::string body = withUuid(c.body, uuid);
      HandlerResult direct = callHandler(c.method, target, body);
      // The message, which dereferences the result, is built only when the expectation fails, that
      // is, only when a value is present.
      EXPECT_FALSE(direct.has_value()) << encoded(*direct);

      // The same request through the pipeline, as a client sends it.
      const std::string path = target.substr(0, target.find('?'));
      // The descriptor routes to callHandler with the case's own target. Authentication is off so
      // that no credentials are needed, and the only method accepted is the case's own.
      RequestHandler descriptor{
          .Type = "Test",
          .handler_func =
              [this, c, target](Server&, Request& request) {
                return callHandler(c.method, target, request.body());
              },
          .requires_auth = false,
          .has_body = false,
          .methods = {{std::string(http::to_string(c.method)), RouteMethod{}}}};
      Request request = apiRequest(c.method, target, body, "2");
      request.set(http::field::user_agent, "test");
      ResponseWriter response;
      // The feed size is recorded here so that exactly one new entry can be required after the
      // exchange.
      const int64_t entries_before = server_->feed().Size();
      gDebug = debug;
      {
        RequestScope scope;
        // In debug mode, the pipeline throws RequestAbandoned instead of answering.
        if (debug) {
          EXPECT_THROW(runPipeline(*server_, descriptor, path, request, response),
                       RequestAbandoned);
        } else {
          runPipeline(*server_, descriptor, path, request, response);
          EXPECT_EQ(response.result_int(), 500u);
          EXPECT_EQ(response.body(), "null");
        }
      }
      gDebug = false;
      EXPECT_EQ(server_->feed().Size(), entries_before + 1);
      // The change records are compared only when "changes" itself was not dropped.
      if (c.collection != "changes") {
        EXPECT_EQ(changeTypes(), changes_before);
      }
      // Two requests: the handler's own and the pipeline's.
      if (c.collection != "profiles") {
        EXPECT_EQ(profileCount(), profiles_before + 2 * c.profiles_written);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
