/*
 * Tests loading of the server's JSON configuration: the built-in default account and server token,
 * the decoding of each top-level key, the merging of several files in order, and the refusal of
 * bad input. Tests either write files into a per-test TempDir and pass their paths to
 * parseConfigurationFiles, or feed text straight to NewConfigurationWithData. They then compare
 * fields, or the text that common::json::Encode produces from the records. The fixture clears
 * gDebug so refusals come back as error values; the death test sets it again only inside its child
 * process. The last test loads every shipped example file and checks that decoding then encoding
 * keeps each key.
 */
#include "server/config/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "server/base/debug.h"
#include "server/base/utility.h"
#include "server/devices/device.h"
#include "tests/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A directory for one test's configuration files.
class TempDir : public testsupport::TempDir {
 public:
  // Writes `content` to a file called `name` and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    // The ofstream is a temporary, so it is flushed and closed at the end of its statement and the
    // file is complete before its path is returned.
    const std::string file = File(name);
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  // Gives a path without creating anything, for the missing-file and directory cases.
  std::string PathOf(const std::string& name) const { return File(name); }
};

// Bad input must come back as an error value, so debug mode (whose dpanic
// would end the process) is off unless a test turns it on in a child.
class ConfigurationTest : public ::testing::Test {
 protected:
  // Saving the value before clearing it lets TearDown restore the process's setting for later
  // tests.
  void SetUp() override {
    saved_debug_ = gDebug;
    gDebug = false;
  }
  void TearDown() override { gDebug = saved_debug_; }

  // parseConfigurationFiles over files made from `contents`, in order.
  common::Result<Configuration> parseContents(const std::vector<std::string>& contents) {
    // Files are named file0.json, file1.json and so on from the growing paths.size(). Their order
    // is the merge order, so later contents override earlier ones.
    std::vector<std::string> paths;
    for (const std::string& content : contents) {
      paths.push_back(dir_.Write("file" + std::to_string(paths.size()) + ".json", content));
    }
    return parseConfigurationFiles(paths);
  }

  TempDir dir_;

 private:
  bool saved_debug_ = true;
};

// On an encode failure the test is marked failed but keeps running; the empty string returned then
// makes any following comparison fail visibly.
std::string encode(const auto& value) {
  auto text = common::json::Encode(value);
  EXPECT_TRUE(text.has_value()) << text.error().message;
  return text.value_or("");
}

// --- Defaults -------------------------------------------------------------

TEST_F(ConfigurationTest, DefaultAccountIsTheExampleOrganisation) {
  // The mail fields are checked only by their domain suffix, while the other texts are checked
  // exactly.
  const Account account = NewAccount();
  EXPECT_EQ(account.Server_name, "Example Server");
  EXPECT_EQ(account.Server_uuid, "677cab70-fe18-11e2-b778-0800200c9a66");
  EXPECT_EQ(account.Org_phone, "111-222-3333");
  EXPECT_EQ(account.Org_name, "Example Inc");
  EXPECT_EQ(account.Org_address, "123 Main St. Anytown, USA");
  EXPECT_EQ(account.Org_type, "edu");
  EXPECT_EQ(account.Org_version, "v1");
  for (const std::string* mail : {&account.Facilitator_id, &account.Org_email, &account.Admin_id}) {
    EXPECT_TRUE(mail->ends_with("@example.com")) << *mail;
  }
}

TEST_F(ConfigurationTest, DefaultAccountListsTheEightApisInOrder) {
  struct Row {
    std::string uri;
    std::vector<std::string> methods;
    int64_t default_limit;  // 0: no limit object
    int64_t maximum_limit;
  };
  // Rows are in the order of Account::URLS, and the loop compares them index by index, so
  // reordering either side fails the test.
  const std::vector<Row> expected = {
      {"/server/devices", {"POST"}, 100, 1000},
      {"/devices/sync", {"POST"}, 100, 1000},
      {"/account", {"GET"}, 0, 0},
      {"/devices/disown", {"POST"}, 0, 0},
      {"/profile", {"POST", "GET"}, 0, 0},
      {"/profile/devices", {"PUT", "DELETE"}, 0, 0},
      {"/devices", {"POST"}, 0, 0},
      {"/session", {"GET"}, 0, 0},
  };
  const Account account = NewAccount();
  // The size is asserted first so that indexing both URLS[i] and expected[i] stays in range.
  ASSERT_EQ(account.URLS.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const URL& url = account.URLS[i];
    EXPECT_EQ(url.Uri, expected[i].uri);
    EXPECT_EQ(url.Http_method, expected[i].methods) << url.Uri;
    if (expected[i].default_limit == 0) {
      EXPECT_FALSE(url.Limit.has_value()) << url.Uri;
    } else {
      ASSERT_TRUE(url.Limit.has_value()) << url.Uri;
      EXPECT_EQ(url.Limit->Default, expected[i].default_limit);
      EXPECT_EQ(url.Limit->Maximum, expected[i].maximum_limit);
    }
  }
}

// The answer of GET /account at protocol version 3 is this text; its key
// order is the field order.
TEST_F(ConfigurationTest, DefaultAccountEncodesInFieldOrder) {
  // Comparing the exact text checks key order as well as values. It also shows that "limit" is
  // written only for the two URLs that have one.
  EXPECT_EQ(encode(NewAccount()),
            "{\"server_name\":\"Example Server\","
            "\"server_uuid\":\"677cab70-fe18-11e2-b778-0800200c9a66\","
            "\"facilitator_id\":\"facilitator@example.com\","
            "\"org_phone\":\"111-222-3333\","
            "\"org_name\":\"Example Inc\","
            "\"org_email\":\"organisation@example.com\","
            "\"org_address\":\"123 Main St. Anytown, USA\","
            "\"org_type\":\"edu\","
            "\"org_version\":\"v1\","
            "\"urls\":["
            "{\"uri\":\"/server/devices\",\"http_method\":[\"POST\"],"
            "\"limit\":{\"default\":100,\"maximum\":1000}},"
            "{\"uri\":\"/devices/sync\",\"http_method\":[\"POST\"],"
            "\"limit\":{\"default\":100,\"maximum\":1000}},"
            "{\"uri\":\"/account\",\"http_method\":[\"GET\"]},"
            "{\"uri\":\"/devices/disown\",\"http_method\":[\"POST\"]},"
            "{\"uri\":\"/profile\",\"http_method\":[\"POST\",\"GET\"]},"
            "{\"uri\":\"/profile/devices\",\"http_method\":[\"PUT\",\"DELETE\"]},"
            "{\"uri\":\"/devices\",\"http_method\":[\"POST\"]},"
            "{\"uri\":\"/session\",\"http_method\":[\"GET\"]}],"
            "\"admin_id\":\"administrator@example.com\"}");
}

// MergeAccount with an empty Account empties every text but keeps URLS, hence the clear(). After
// that, seven keys remain: org_type, org_version, admin_id and urls are left out when empty, while
// the others are always written.
TEST_F(ConfigurationTest, EmptiedAccountKeepsOnlyTheKeysNeverOmitted) {
  Account account = NewAccount();
  account.MergeAccount(Account{});
  account.URLS.clear();
  EXPECT_EQ(encode(account),
            "{\"server_name\":\"\",\"server_uuid\":\"\",\"facilitator_id\":\"\","
            "\"org_phone\":\"\",\"org_name\":\"\",\"org_email\":\"\",\"org_address\":\"\"}");
}

// Each credential is 131 characters long: a three-character prefix, checked by starts_with,
// followed by lowercase hex from index 3 on, which makes 128 hex digits.
TEST_F(ConfigurationTest, DefaultCredentialsAreFixedAndWellFormed) {
  const ServerToken token = NewServerToken();
  struct Credential {
    const char* name;
    const std::string& value;
    const char* initials;
  };
  const Credential credentials[] = {
      {"consumer key", token.Consumer_key, "CK_"},
      {"consumer secret", token.Consumer_secret, "CS_"},
      {"access token", token.Access_token, "AT_"},
      {"access secret", token.Access_secret, "AS_"},
  };
  for (const Credential& c : credentials) {
    ASSERT_EQ(c.value.size(), 131u) << c.name;
    EXPECT_TRUE(c.value.starts_with(c.initials)) << c.name;
    EXPECT_EQ(c.value.find_first_not_of("0123456789abcdef", 3), std::string::npos) << c.name;
  }
  // The two secrets must differ after their prefixes, not just in the prefix itself.
  EXPECT_NE(token.Consumer_secret.substr(3), token.Access_secret.substr(3));

  // The same values in every configuration the process makes.
  const ServerToken again = NewServerToken();
  EXPECT_EQ(again.Consumer_key, token.Consumer_key);
  EXPECT_EQ(again.Consumer_secret, token.Consumer_secret);
  EXPECT_EQ(again.Access_token, token.Access_token);
  EXPECT_EQ(again.Access_secret, token.Access_secret);
}

// Switches the process's local zone until the end of the scope.
class ZoneGuard {
 public:
  // The old TZ is saved before it is overwritten. tzset makes the C library reread TZ, so
  // local-time conversions use the new zone straight away.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;
  // An unset TZ is unset again, rather than set to an empty string, which would be a different
  // zone setting.
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // nullopt records that TZ was unset, while an empty string records that it was set to an empty
  // value.
  std::optional<std::string> saved_;
};

// The current time string with its year moved on by one.
std::string sameTimeNextYear(std::string now) {
  // The first four characters are read as the year and replaced by year + 1, keeping the rest, so
  // a string starting 2036- comes back starting 2037-.
  const int year = std::stoi(now.substr(0, 4));
  return std::to_string(year + 1) + now.substr(4);
}

TEST_F(ConfigurationTest, DefaultExpiryIsOneCalendarYearAheadInTheTimeFormat) {
  // A zone without daylight saving time, so that the offset next year is
  // today's whatever the date.
  const ZoneGuard zone("CET-1");
  // Reading the clock before and after brackets the token's creation, so a second that ticks over
  // during the call still matches one side.
  const std::string before = CurrentTimeString();
  const std::string expiry = NewServerToken().Access_token_expiry;
  const std::string after = CurrentTimeString();

  auto parsed = ParseTimeString(expiry);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // Formatting the parsed time back must give the same string, which holds only when the expiry
  // has whole seconds and the local offset.
  EXPECT_EQ(FormatTime(*parsed), expiry);  // whole seconds, local offset
  // 365 days minus 2 hours up to 366 days plus 2 hours covers both leap and common years, with
  // slack for the time taken by the test.
  const auto ahead = *parsed - std::chrono::system_clock::now();
  EXPECT_GT(ahead, std::chrono::hours(24 * 365 - 2));
  EXPECT_LT(ahead, std::chrono::hours(24 * 366 + 2));
  // On 29 February the date moves to 1 March instead.
  if (before.substr(5, 5) != "02-29" && after.substr(5, 5) != "02-29") {
    // Characters 5 to 9 of the time string are the month and day, so this skips the comparison on
    // a leap day.
    EXPECT_TRUE(expiry == sameTimeNextYear(before) || expiry == sameTimeNextYear(after))
        << expiry << " vs " << before;
  }
  // The offset follows the zone set at the top of the test rather than UTC.
  EXPECT_TRUE(expiry.ends_with("+01:00")) << expiry;
}

TEST_F(ConfigurationTest, NoFilesGiveTheDefaultsAlone) {
  // An empty file list still yields the default account and token; every action and response list
  // stays absent.
  auto configuration = parseConfigurationFiles({});
  ASSERT_TRUE(configuration.has_value());
  ASSERT_TRUE(configuration->Account.has_value());
  EXPECT_EQ(encode(*configuration->Account), encode(NewAccount()));
  ASSERT_TRUE(configuration->Server_token.has_value());
  EXPECT_EQ(configuration->Server_token->Consumer_key, NewServerToken().Consumer_key);
  EXPECT_FALSE(configuration->Device_insertions.has_value());
  EXPECT_FALSE(configuration->Device_deletions.has_value());
  EXPECT_FALSE(configuration->Session_responses.has_value());
  EXPECT_FALSE(configuration->Delete_profile_responses.has_value());

  // Only the account and the token are written.
  auto generic = common::json::Parse(encode(*configuration));
  ASSERT_TRUE(generic.has_value());
  std::vector<std::string> keys;
  for (const auto& member : generic->as_object())
    keys.emplace_back(member.key());
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("account", "server_token"));
}

// --- Decoding ---------------------------------------------------------------

TEST_F(ConfigurationTest, DecodedConfigurationHoldsOnlyWhatTheDocumentGives) {
  // Decoding alone supplies no defaults, so nothing is encoded back. Defaults come only from
  // parseConfigurationFiles.
  auto configuration = NewConfigurationWithData("{}");
  ASSERT_TRUE(configuration.has_value());
  EXPECT_FALSE(configuration->Account.has_value());
  EXPECT_FALSE(configuration->Server_token.has_value());
  EXPECT_EQ(encode(*configuration), "{}");
}

TEST_F(ConfigurationTest, EveryResponseListHasItsOwnKey) {
  struct Case {
    const char* key;
    // A pointer to member lets one loop check that each key fills its own field and leaves every
    // other list absent.
    ResponseList Configuration::*list;
  };
  const Case cases[] = {
      {"get_session_responses", &Configuration::Session_responses},
      {"get_account_responses", &Configuration::Account_responses},
      {"post_server_devices_responses", &Configuration::Fetch_responses},
      {"post_devices_sync_responses", &Configuration::Sync_responses},
      {"post_devices_responses", &Configuration::Device_details_responses},
      {"post_devices_disown_responses", &Configuration::Disown_responses},
      {"post_profile_responses", &Configuration::Define_profile_responses},
      {"put_profile_devices_responses", &Configuration::Assign_profile_responses},
      {"get_profile_responses", &Configuration::Fetch_profile_responses},
      {"delete_profile_devices_responses", &Configuration::Delete_profile_responses},
  };
  for (const Case& c : cases) {
    const std::string document =
        std::string("{\"") + c.key + "\": [{\"response\": \"forbidden\", \"count\": 2}]}";
    auto configuration = NewConfigurationWithData(document);
    ASSERT_TRUE(configuration.has_value()) << c.key << ": " << configuration.error().message;
    for (const Case& other : cases) {
      // .* applies the member pointer to the decoded configuration, reaching the list field named
      // by the case.
      const ResponseList& list = (*configuration).*other.list;
      if (other.list != c.list) {
        EXPECT_FALSE(list.has_value()) << c.key << " reached " << other.key;
        continue;
      }
      ASSERT_TRUE(list.has_value()) << c.key;
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ((*list)[0].Response, "forbidden");
      EXPECT_EQ((*list)[0].Number_of_repetitions, 2);
    }
    // And it is written back under the same key.
    EXPECT_EQ(encode(*configuration),
              std::string("{\"") + c.key + "\":[{\"response\":\"forbidden\",\"count\":2}]}");
  }
}

TEST_F(ConfigurationTest, ResponseEntryRoundTrips) {
  // mod_timestamp is a quoted number in the text and an integer in the record; encoding writes it
  // back quoted, so the text is unchanged after the round trip.
  const std::string text =
      "{\"device_list\":[{\"serial_number\":\"A\",\"mod_timestamp\":\"42\"}],"
      "\"response\":\"too_many_requests\",\"count\":3,\"retry_after\":\"30\"}";
  auto response = common::json::DecodeAs<Response>(text);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  ASSERT_EQ(response->Device_list.size(), 1u);
  EXPECT_EQ(response->Device_list[0].Mod_timestamp, 42);
  EXPECT_EQ(response->RetryAfter, "30");
  EXPECT_EQ(encode(*response), text);
  // "response" is written even when empty; the others are left out.
  EXPECT_EQ(encode(Response{}), "{\"response\":\"\"}");
}

TEST_F(ConfigurationTest, DeviceRecordsEncodeByTheirTable) {
  // serial_number is written even when empty, other fields only when set, and id never, as the
  // later line shows.
  Device device;
  device.Serial_number = "QV7XK1";
  EXPECT_EQ(encode(device), "{\"serial_number\":\"QV7XK1\"}");
  EXPECT_EQ(encode(Device{}), "{\"serial_number\":\"\"}");

  device.Model = "Vexa Slate";
  device.Mod_timestamp = 42;
  device.id = 7;  // never written
  EXPECT_EQ(encode(device),
            "{\"serial_number\":\"QV7XK1\",\"model\":\"Vexa Slate\",\"mod_timestamp\":\"42\"}");

  EXPECT_EQ(encode(Devices{}), "{}");
  Devices list;
  list.Devices = {device, Device{}};
  EXPECT_EQ(encode(list), "{\"devices\":[" + encode(device) + ",{\"serial_number\":\"\"}]}");

  // Decoding accepts an "id" member but leaves id at 0, and it reads a quoted negative timestamp.
  auto read = common::json::DecodeAs<Device>(
      "{\"serial_number\":\"S\",\"mod_timestamp\":\"-5\",\"id\":9,\"OS\":\"Orvis\"}");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->Mod_timestamp, -5);
  EXPECT_EQ(read->OS, "Orvis");
  EXPECT_EQ(read->id, 0);
  // A bare number for mod_timestamp is refused, matching the "bare mod_timestamp" case further
  // down.
  EXPECT_FALSE(common::json::DecodeAs<Device>("{\"mod_timestamp\": 42}").has_value());
}

TEST_F(ConfigurationTest, ActionKeepsItsFieldsInOrder) {
  // The text's key order is the record's field order, so a full round trip must give back the same
  // string. An empty action encodes as {}.
  const std::string text =
      "{\"interval_in_seconds\":10,\"initial_delay_in_seconds\":5,\"devices_per_event\":2,"
      "\"max_event_count\":3,\"device_list\":[{\"serial_number\":\"A\"}],"
      "\"device_types\":[\"Vexa\"]}";
  auto action = common::json::DecodeAs<ConcurrentAction>(text);
  ASSERT_TRUE(action.has_value()) << action.error().message;
  EXPECT_EQ(encode(*action), text);
  EXPECT_EQ(encode(ConcurrentAction{}), "{}");
}

// --- Merging ------------------------------------------------------------------

TEST_F(ConfigurationTest, AccountGivenInAFileReplacesAllTenTexts) {
  // An account from a file replaces the defaults' texts whole: texts the file does not give become
  // empty instead of keeping their defaults.
  auto configuration = parseContents({R"({"account": {"server_name": "Acme Server"}})"});
  ASSERT_TRUE(configuration.has_value());
  const Account& account = *configuration->Account;
  EXPECT_EQ(account.Server_name, "Acme Server");
  for (const std::string* text : {&account.Server_uuid, &account.Facilitator_id, &account.Org_phone,
                                  &account.Org_name, &account.Org_email, &account.Org_address,
                                  &account.Org_type, &account.Org_version, &account.Admin_id}) {
    EXPECT_EQ(*text, "");
  }
  // The URL list stays the default one, because a file's account does not touch URLS.
  EXPECT_EQ(encode(account.URLS), encode(NewAccount().URLS));
}

TEST_F(ConfigurationTest, AccountFromAFileTakesEveryTextButNeverTheUrls) {
  // The file's urls differ from the defaults; the expected account keeps the default URLs, showing
  // that they are ignored.
  auto configuration = parseContents({R"({"account": {
      "server_name": "N", "server_uuid": "U", "facilitator_id": "F", "org_phone": "P",
      "org_name": "O", "org_email": "E", "org_address": "A", "org_type": "T",
      "org_version": "V", "admin_id": "D",
      "urls": [{"uri": "/elsewhere", "http_method": ["GET"]}]}})"});
  ASSERT_TRUE(configuration.has_value());
  Account expected = NewAccount();
  expected.Server_name = "N";
  expected.Server_uuid = "U";
  expected.Facilitator_id = "F";
  expected.Org_phone = "P";
  expected.Org_name = "O";
  expected.Org_email = "E";
  expected.Org_address = "A";
  expected.Org_type = "T";
  expected.Org_version = "V";
  expected.Admin_id = "D";
  EXPECT_EQ(encode(*configuration->Account), encode(expected));
}

TEST_F(ConfigurationTest, AccountMergedIntoAConfigurationWithoutOneHasNoUrls) {
  // A default-constructed Configuration has no account, so after merging there are no URLs to keep
  // and the list stays empty.
  Configuration empty;
  auto body = NewConfigurationWithData(R"({"account": {"server_name": "Acme Server"}})");
  ASSERT_TRUE(body.has_value());
  empty.MergeConfiguration(*body);
  ASSERT_TRUE(empty.Account.has_value());
  EXPECT_EQ(empty.Account->Server_name, "Acme Server");
  EXPECT_TRUE(empty.Account->URLS.empty());
}

TEST_F(ConfigurationTest, ServerTokenIsReplacedAsAWhole) {
  // The token is replaced whole, so missing fields become empty rather than keeping the default
  // credentials.
  auto configuration = parseContents({R"({"server_token": {"consumer_key": "CK_mine"}})"});
  ASSERT_TRUE(configuration.has_value());
  const ServerToken& token = *configuration->Server_token;
  EXPECT_EQ(token.Consumer_key, "CK_mine");
  EXPECT_EQ(token.Consumer_secret, "");
  EXPECT_EQ(token.Access_token, "");
  EXPECT_EQ(token.Access_secret, "");
  EXPECT_EQ(token.Access_token_expiry, "");
  // Unlike the account's texts, the encoder writes all five token keys even when empty.
  EXPECT_EQ(encode(token),
            "{\"consumer_key\":\"CK_mine\",\"consumer_secret\":\"\",\"access_token\":\"\","
            "\"access_secret\":\"\",\"access_token_expiry\":\"\"}");
}

// The expiry of a configured server token must be a time string that the
// session check can read; anything else would make every GET /session answer
// 500, so the configuration is refused when it is loaded. Empty (or absent)
// loads as before.
TEST_F(ConfigurationTest, ServerTokenExpiryMustBeATimeString) {
  struct Case {
    const char* expiry;  // nullptr: the key is left out
    bool accepted;
  };
  const Case cases[] = {
      {"2036-01-01T00:00:00Z", true},
      {"2036-01-01T00:00:00+05:00", true},
      {"2036-01-01T00:00:00-03:30", true},
      {"2036-01-01T00:00:00.25Z", true},  // ParseTimeString reads fractions
      {"", true},
      {nullptr, true},
      {"tomorrow", false},
      {"2036-01-01", false},
      {"2036-01-01 00:00:00Z", false},
      {"2036-01-01T00:00:00", false},  // no zone
      {"2036-02-30T00:00:00Z", false},
      {"2036-01-01T00:00:00Z ", false},
      {"2036-01-01T00:00:00.Z", false},
  };
  // A good file comes first, to show that a bad token in a later file fails the whole load and not
  // just its own file.
  const std::string good = dir_.Write("good.json", R"({"account": {"server_name": "Good"}})");
  for (const Case& c : cases) {
    const std::string shown = c.expiry == nullptr ? "(absent)" : c.expiry;
    SCOPED_TRACE(shown);
    common::json::Object token = {{"consumer_key", "CK_mine"}};
    // The key is added only when the case gives an expiry, so the absent case tests a missing key
    // rather than a null value.
    if (c.expiry != nullptr) token["access_token_expiry"] = c.expiry;
    auto text = common::json::Write(common::json::Object{{"server_token", token}});
    ASSERT_TRUE(text.has_value());

    // The same text goes through the decoder alone and through the file loader, and both must give
    // the same verdict and the same message.
    auto decoded = NewConfigurationWithData(*text);
    auto loaded = parseConfigurationFiles({good, dir_.Write("token.json", *text)});
    if (c.accepted) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_EQ(loaded->Server_token->Access_token_expiry, c.expiry == nullptr ? "" : c.expiry);
      EXPECT_EQ(loaded->Account->Server_name, "Good");
      continue;
    }
    // Only cases with a given string are refused, so the message always quotes that string rather
    // than "(absent)".
    const std::string message = "server token access_token_expiry \"" + shown +
                                "\" is not a time string like 2006-01-02T15:04:05Z";
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, message);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, message);
  }
}

TEST_F(ConfigurationTest, RandomInsertionsAskingMoreDevicesThanCanBeMadeAreRefused) {
  struct Case {
    const char* action;  // the JSON of the action under the key
    const char* key;
    bool accepted;
  };
  // The limit of 1000000 applies to generated insertions only. A device_list bounds an insertion
  // by its length, and a deletion is bounded by what is stored, so both accept larger values.
  const Case cases[] = {
      {R"({"devices_per_event": 1000000})", "device_insertions", true},
      {R"({"devices_per_event": 1000001})", "device_insertions", false},
      {R"({"devices_per_event": 2147483647})", "device_insertions", false},
      {R"({"devices_per_event": 9007199254740992})", "device_insertions", false},
      {R"({"devices_per_event": -5})", "device_insertions", true},  // becomes 1
      // A listed insertion never takes more than its list.
      {R"({"devices_per_event": 2147483647, "device_list": [{"serial_number": "S1"}]})",
       "device_insertions", true},
      // A deletion removes at most what is stored.
      {R"({"devices_per_event": 2147483647})", "device_deletions", true},
  };
  for (const Case& c : cases) {
    // Wraps the action under its key, giving for example {"device_insertions":
    // {"devices_per_event": 1000001}}.
    const std::string text = std::string("{\"") + c.key + "\": " + c.action + "}";
    SCOPED_TRACE(text);
    auto decoded = NewConfigurationWithData(text);
    if (c.accepted) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
      continue;
    }
    ASSERT_FALSE(decoded.has_value());
    // The number sits between a fixed start and end, so the check does not depend on how the value
    // is printed.
    EXPECT_TRUE(decoded.error().message.starts_with("device_insertions: devices_per_event "))
        << decoded.error().message;
    EXPECT_TRUE(decoded.error().message.ends_with(
        " is more than the 1000000 devices one event can generate"))
        << decoded.error().message;
    // The loader must report exactly the decoder's message, without adding the file name.
    auto loaded = parseConfigurationFiles({dir_.Write("insert.json", text)});
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, decoded.error().message);
  }
}

TEST_F(ConfigurationTest, ActionsAreReplacedAsAWholeAndKeptWhenAbsent) {
  // The second file replaces the insertions whole, so the interval and device types from the first
  // are lost. Deletions are kept because no later file mentions them.
  auto configuration = parseContents({
      R"({"device_insertions": {"interval_in_seconds": 30, "device_types": ["Vexa"]},
          "device_deletions": {"devices_per_event": 4}})",
      R"({"device_insertions": {"initial_delay_in_seconds": 5}})",
      R"({"get_session_responses": []})",
  });
  ASSERT_TRUE(configuration.has_value());
  ASSERT_TRUE(configuration->Device_insertions.has_value());
  EXPECT_EQ(encode(*configuration->Device_insertions), "{\"initial_delay_in_seconds\":5}");
  ASSERT_TRUE(configuration->Device_deletions.has_value());
  EXPECT_EQ(encode(*configuration->Device_deletions), "{\"devices_per_event\":4}");
}

// The second file's list replaces the first's outright rather than adding to it. The third file
// then decides the result according to its own case.
TEST_F(ConfigurationTest, ResponseListsAcrossThreeFiles) {
  const std::string first = R"({"post_devices_responses": [{"response": "first", "count": 1}],
                                 "get_session_responses": [{"response": "session", "count": 1}]})";
  const std::string second = R"({"post_devices_responses": [{"response": "second", "count": 2},
                                                              {"response": "more", "count": 1}]})";
  struct Case {
    const char* third;
    std::vector<std::string> expected;  // names of post_devices_responses
  };
  // A present list, even an empty one, replaces the earlier list. null, a different key or an
  // empty object leaves the earlier list in place.
  const Case cases[] = {
      {R"({"post_devices_responses": [{"response": "third", "count": 1}]})", {"third"}},
      {R"({"post_devices_responses": []})", {}},
      {R"({"post_devices_responses": null})", {"second", "more"}},
      {R"({"get_account_responses": []})", {"second", "more"}},
      {R"({})", {"second", "more"}},
  };
  for (const Case& c : cases) {
    auto configuration = parseContents({first, second, c.third});
    ASSERT_TRUE(configuration.has_value()) << c.third;
    const ResponseList& list = configuration->Device_details_responses;
    ASSERT_TRUE(list.has_value()) << c.third;
    std::vector<std::string> names;
    for (const Response& response : *list)
      names.push_back(response.Response);
    EXPECT_EQ(names, c.expected) << c.third;
    // A list no later file mentions is the first file's.
    ASSERT_TRUE(configuration->Session_responses.has_value()) << c.third;
    EXPECT_EQ(configuration->Session_responses->at(0).Response, "session");
  }
}

// --- Bad input ------------------------------------------------------------------

TEST_F(ConfigurationTest, BadFilesGiveAnErrorAndNoConfiguration) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: the file does not exist
    const char* message;  // part of the error text
  };
  // An empty message part matches any text, because HasSubstr("") always holds; those cases check
  // only that the load fails.
  const Case cases[] = {
      {"missing", nullptr, "no-such-file.json"},
      {"empty", "", ""},
      {"not JSON", "account: yes", ""},
      {"truncated", R"({"account": {"server_name": "A")", ""},
      {"two documents", "{} {}", ""},
      {"string count", R"({"get_session_responses": [{"response": "forbidden", "count": "2"}]})",
       "count"},
      {"fractional count", R"({"get_session_responses": [{"response": "x", "count": 1.5}]})",
       "count"},
      {"number for a text", R"({"account": {"server_name": 7}})", "server_name"},
      {"list for the account", R"({"account": []})", "account"},
      {"object for a list", R"({"post_devices_responses": {"response": "x"}})",
       "post_devices_responses"},
      {"bare mod_timestamp",
       R"({"device_insertions": {"device_list": [{"serial_number": "A", "mod_timestamp": 4}]}})",
       "mod_timestamp"},
      {"text interval", R"({"device_deletions": {"interval_in_seconds": "10"}})",
       "interval_in_seconds"},
  };
  const std::string good = dir_.Write("good.json", R"({"account": {"server_name": "Good"}})");
  for (const Case& c : cases) {
    const std::string path =
        c.content == nullptr ? dir_.PathOf("no-such-file.json") : dir_.Write("bad.json", c.content);
    // The good file comes first, so each case shows that one bad file fails the whole load.
    auto configuration = parseConfigurationFiles({good, path});
    ASSERT_FALSE(configuration.has_value()) << c.name;
    EXPECT_FALSE(configuration.error().message.empty()) << c.name;
    EXPECT_THAT(configuration.error().message, HasSubstr(c.message)) << c.name;

    // The decoder alone refuses the same content.
    if (c.content != nullptr) {
      EXPECT_FALSE(NewConfigurationWithData(c.content).has_value()) << c.name;
    }
  }
}

TEST_F(ConfigurationTest, UnreadablePathNamesTheFile) {
  // PathOf("") is the temporary directory itself, which cannot be read as a file; the message must
  // name that path.
  auto configuration = parseConfigurationFiles({dir_.PathOf("")});  // a directory
  ASSERT_FALSE(configuration.has_value());
  EXPECT_THAT(configuration.error().message, HasSubstr(dir_.PathOf("")));
}

TEST_F(ConfigurationTest, BadFileAfterGoodOnesStopsTheWork) {
  // Files after the bad one are not looked at: the missing third file would
  // be an error of its own.
  const std::string good = dir_.Write("good.json", "{}");
  const std::string bad = dir_.Write("bad.json", "[");
  // never-read.json does not exist, so its absence from the message shows that loading stopped at
  // the bad file.
  auto configuration = parseConfigurationFiles({good, bad, dir_.PathOf("never-read.json")});
  ASSERT_FALSE(configuration.has_value());
  EXPECT_THAT(configuration.error().message, ::testing::Not(HasSubstr("never-read.json")));
}

using ConfigurationDeathTest = ConfigurationTest;

TEST_F(ConfigurationDeathTest, BadJsonInDebugModeEndsTheProcessWithStatus2) {
  // The threadsafe style runs the child by re-executing the test binary, which avoids forking a
  // process that may hold other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // gDebug is set only inside the child, so the parent keeps it off. Reaching exit(0) would mean
  // no dpanic happened, and exit code 0 fails the expectation of code 2, whose output must mention
  // "count".
  EXPECT_EXIT(
      {
        gDebug = true;
        (void)NewConfigurationWithData(R"({"get_session_responses": [{"count": "2"}]})");
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "count");
}

// --- The shipped examples ------------------------------------------------------

std::vector<std::string> exampleFiles() {
  std::vector<std::string> files;
  // QUORVEL_EXAMPLES_DIR is a macro the build must define. Only .json files are taken.
  for (const auto& entry : fs::directory_iterator(QUORVEL_EXAMPLES_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  }
  // Directory order is unspecified, so sorting gives a stable order of files in the test output.
  std::sort(files.begin(), files.end());
  return files;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists the values the records leave out when encoding: null, an empty string or array, a zero
// double and false. Integers and objects fall to the default branch and count as not empty.
bool isEmptyJson(const common::json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::string:
      return value.get_string().empty();
    case boost::json::kind::array:
      return value.get_array().empty();
    case boost::json::kind::double_:
      return value.get_double() == 0;
    case boost::json::kind::bool_:
      return !value.get_bool();
    default:
      return false;
  }
}

// Every key of `original` comes back in `encoded` with the same value, except
// empty values, which the records leave out; `encoded` adds no key.
void expectSameKeys(const common::json::Value& original, const common::json::Value& encoded,
                    const std::string& where) {
  // Objects are compared key by key in both directions, arrays by length and then element by
  // element, and anything else by equality. where grows into a path such as $.account.urls[0] for
  // the messages.
  if (original.is_object()) {
    ASSERT_TRUE(encoded.is_object()) << where;
    for (const auto& member : original.as_object()) {
      const std::string key(member.key());
      const common::json::Value* back = encoded.as_object().if_contains(key);
      if (back == nullptr) {
        EXPECT_TRUE(isEmptyJson(member.value())) << where << "." << key << " was lost";
        continue;
      }
      expectSameKeys(member.value(), *back, where + "." + key);
    }
    for (const auto& member : encoded.as_object()) {
      EXPECT_TRUE(original.as_object().contains(member.key()))
          << where << "." << std::string(member.key()) << " was added";
    }
  } else if (original.is_array()) {
    ASSERT_TRUE(encoded.is_array()) << where;
    ASSERT_EQ(original.as_array().size(), encoded.as_array().size()) << where;
    for (std::size_t i = 0; i < original.as_array().size(); ++i) {
      expectSameKeys(original.as_array()[i], encoded.as_array()[i],
                     where + "[" + std::to_string(i) + "]");
    }
  } else {
    EXPECT_EQ(original, encoded) << where;
  }
}

TEST_F(ConfigurationTest, EveryExampleLoadsAndKeepsItsKeys) {
  const std::vector<std::string> files = exampleFiles();
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // Each example must load on its own through the file loader, and the account and token are
    // present because the defaults fill them in.
    auto merged = parseConfigurationFiles({file});
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    ASSERT_TRUE(merged->Account.has_value());
    ASSERT_TRUE(merged->Server_token.has_value());

    const std::string text = readFile(file);
    // The same text is also decoded directly, with no defaults merged in, so the encoded keys can
    // be compared with the file's own keys.
    auto decoded = NewConfigurationWithData(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    auto original = common::json::Parse(text);
    auto encoded = common::json::Parse(encode(*decoded));
    ASSERT_TRUE(original.has_value() && encoded.has_value());
    expectSameKeys(*original, *encoded, "$");
  }
  // The example that clears a list holds a present, empty one after loading.
  auto cleared =
      parseConfigurationFiles({std::string(QUORVEL_EXAMPLES_DIR) + "/clear_session_errors.json"});
  ASSERT_TRUE(cleared.has_value());
  ASSERT_TRUE(cleared->Session_responses.has_value());
  EXPECT_TRUE(cleared->Session_responses->empty());
}

}  // namespace
}  // namespace quorvel
