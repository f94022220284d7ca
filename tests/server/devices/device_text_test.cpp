#include "server/devices/device_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/record.h"
#include "common/json/reindent.h"

namespace quorvel {
namespace {

constexpr DeviceFieldSet kFetchLike = {"response_status", "op_type", "op_date",
                                       "mod_timestamp",   "os",      "device_family"};
constexpr DeviceFieldSet kSyncLike = {"response_status", "mod_timestamp", "os", "device_family"};
constexpr DeviceFieldSet kNothing = {};

// What the answer held before: the stored text decoded into a Device, the
// fields cleared and the record encoded again.
std::string decodedAnswer(std::string_view stored, DeviceFieldSet omitted) {
  Device device;
  EXPECT_TRUE(common::json::Decode(stored, device)) << stored;
  ClearDeviceFields(device, omitted);
  return common::json::Encode(device).value();
}

// A device as the store keeps it: its generic object (keys in order) with
// the write sequence, followed by the padding of the document file.
std::string storedText(const Device& device, int64_t sequence) {
  auto value = common::json::Parse(common::json::Encode(device).value()).value();
  value.as_object()["listing_sequence"] = sequence;
  return common::json::Write(value).value() + "    ";
}

Device fullDevice() {
  Device device;
  device.Serial_number = "C02X7XYZABCD";
  device.Model = "Orvis Slate 14";
  device.Description = "Orvis Slate 14";
  device.Color = "SPACE GRAY";
  device.Asset_tag = "AT-000123";
  device.Profile_status = "assigned";
  device.Profile_uuid = "A1B2C3D4E5F60718";
  device.Profile_assign_time = "2026-12-17T10:00:00Z";
  device.Profile_push_time = "2026-12-17T10:00:01Z";
  device.Device_assigned_date = "2026-12-01T08:00:00+01:00";
  device.OS = "Orvis";
  device.Device_family = "Slate";
  device.Device_assigned_by = "someone@example.org";
  device.Response_status = "SUCCESS";
  device.Op_type = "modified";
  device.Op_date = "2026-12-17T10:00:02Z";
  device.Mod_timestamp = 1797501602;
  return device;
}

TEST(DeviceAnswerText, MatchesDecodingAndEncodingForStoredRecords) {
  std::vector<Device> devices;
  devices.push_back(fullDevice());
  devices.push_back(Device{});  // nothing but the (empty) serial number
  Device tricky = fullDevice();
  tricky.Model = "quote \" backslash \\ tab \t newline \n";
  tricky.Description = "\x01 control, \xC3\xA9 two bytes, \xE2\x98\x83 three";
  tricky.Color = "not UTF-8 \xFF\xFE";
  tricky.Asset_tag = "{\"looks\":[\"like\",\"json\"]}";
  tricky.Op_type.clear();
  devices.push_back(tricky);
  Device sparse;
  sparse.Serial_number = "ONLY";
  sparse.Op_date = "2026-12-17T10:00:02Z";
  devices.push_back(sparse);

  for (const Device& device : devices) {
    const std::string stored = storedText(device, 42);
    for (DeviceFieldSet omitted : {kFetchLike, kSyncLike, kNothing}) {
      // Appended after what the text already holds.
      std::string out = "[";
      ASSERT_TRUE(AppendDeviceAnswerText(out, stored, omitted)) << stored;
      std::string expected = "[";
      expected.append(decodedAnswer(stored, omitted));
      EXPECT_EQ(out, expected) << stored;
      // The indented form, as an element of a list, is the writer's, at a
      // page's depth and at one whose indent is wider than a short copy.
      for (int depth : {1, 20}) {
        std::string compact, indented;
        ASSERT_TRUE(AppendDeviceAnswerText(compact, stored, omitted, &indented, depth));
        std::string reindented;
        common::json::AppendReindented(reindented, compact, depth);
        EXPECT_EQ(indented, reindented) << stored << " at " << depth;
      }
    }
  }
}

// A page is rendered into one growing string: each device lands right after
// the text before it, also when the string must grow for it (to less than
// twice its capacity, where the library's growth rounds the room up).
TEST(DeviceAnswerText, AppendsRightAfterTheTextWhenTheStringGrows) {
  const std::string stored = storedText(fullDevice(), 7);
  std::string one_compact, one_indented;
  ASSERT_TRUE(AppendDeviceAnswerText(one_compact, stored, kSyncLike, &one_indented, 1));
  for (std::size_t before : {0, 1, 15, 200, 399, 400, 1000}) {
    std::string compact(before, 'c'), indented(before, 'i');
    compact.shrink_to_fit();
    indented.shrink_to_fit();
    std::string expected_compact = compact, expected_indented = indented;
    for (int n = 0; n < 3; ++n) {
      ASSERT_TRUE(AppendDeviceAnswerText(compact, stored, kSyncLike, &indented, 1));
      expected_compact += one_compact;
      expected_indented += one_indented;
    }
    EXPECT_EQ(compact, expected_compact) << before;
    EXPECT_EQ(indented, expected_indented) << before;
  }
}

// Texts the quick reading does not take as they stand give the decoder's
// answer all the same.
TEST(DeviceAnswerText, UnusualTextsGiveTheDecodersAnswer) {
  const char* const texts[] = {
      R"({"Serial_Number":"case","model":"M"})",           // a key of another case
      R"({"serial_number":"S","model":"M","extra":1})",    // an unknown key
      R"({"serial_number":"S","model":"M","model":"N"})",  // a key twice
      R"({"model":"\u0041\/"})",                           // escapes written otherwise
      R"({"mod_timestamp":"17","serial_number":"S"})",     // a quoted integer kept
      R"({"serial_number":"S","listing_sequence":1.5})",   // a sequence that is no integer
      R"({ "serial_number" : "S" })",                      // white space
      R"({"serial_number":null,"model":"M"})",             // null leaves a field empty
  };
  for (const char* text : texts) {
    for (DeviceFieldSet omitted : {kFetchLike, kNothing}) {
      std::string out, indented;
      ASSERT_TRUE(AppendDeviceAnswerText(out, text, omitted, &indented, 2)) << text;
      EXPECT_EQ(out, decodedAnswer(text, omitted)) << text;
      std::string reindented;
      common::json::AppendReindented(reindented, out, 2);
      EXPECT_EQ(indented, reindented) << text;
    }
  }
}

// The quick reading looks at eight bytes at a time for the end of a value:
// a quote, backslash or control character at every place of those eight,
// also after bytes above 0x7F and next to one another, is found where it is.
TEST(DeviceAnswerText, FindsEveryCharacterThatEndsAPlainValueWhereverItStands) {
  const std::string specials[] = {"\\\"", "\\/", "\\u0041", "\\n", "\\u001f", " "};
  for (const std::string& special : specials) {
    for (std::size_t before = 0; before < 20; ++before) {
      for (const std::string& filler : {std::string("x"), std::string("\xC3\xA9")}) {
        std::string value;
        for (std::size_t i = 0; i < before; ++i)
          value += filler;
        const std::string model = value + special + value;
        const std::string text = R"({"serial_number":"S","model":")" + model + R"(","color":"C"})";
        std::string out, indented;
        ASSERT_TRUE(AppendDeviceAnswerText(out, text, kFetchLike, &indented, 1)) << text;
        EXPECT_EQ(out, decodedAnswer(text, kFetchLike)) << text;
        // A control character as it stands is no JSON: refused, not copied.
        const std::string raw_control =
            R"({"serial_number":"S","model":")" + value + "\x01" + value + R"("})";
        std::string refused;
        EXPECT_FALSE(AppendDeviceAnswerText(refused, raw_control, kFetchLike)) << before;
      }
    }
  }
}

TEST(DeviceAnswerText, TextThatIsNoDeviceIsAnErrorAndAppendsNothing) {
  const char* const texts[] = {"[1]", R"({"model":5})", R"({"serial_number":"S")", "",
                               R"({"mod_timestamp":"soon"})"};
  for (const char* text : texts) {
    std::string out = "kept";
    EXPECT_FALSE(AppendDeviceAnswerText(out, text, kFetchLike)) << text;
    EXPECT_EQ(out, "kept") << text;
  }
}

TEST(ClearDeviceFields, EmptiesExactlyTheNamedFields) {
  Device device = fullDevice();
  ClearDeviceFields(device, kSyncLike);
  EXPECT_TRUE(device.Response_status.empty());
  EXPECT_EQ(device.Mod_timestamp, 0);
  EXPECT_TRUE(device.OS.empty());
  EXPECT_TRUE(device.Device_family.empty());
  EXPECT_EQ(device.Op_type, "modified");
  EXPECT_EQ(device.Serial_number, "C02X7XYZABCD");
}

}  // namespace
}  // namespace quorvel
