/*
 * Tests fix the exact JSON text of Device and Devices, the rules for reading it back, the order
 * listings use, and the identifiers handed out for devices and sessions. The helpers stamped and
 * written build devices with only the fields the ordering and serial-keyed tests look at. Each
 * ordering case is checked through both ListingLess and Devices::Less, so the two must agree. The
 * identifier tests reseed common::random, whose state every later draw in the process shares.
 */
#include "server/devices/device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/random.h"

namespace quorvel {
namespace {

// Leaves the write sequence at its default, so two stamped devices with equal timestamps are
// ordered by id alone.
Device stamped(int64_t mod_timestamp, int64_t id, std::string serial = "") {
  Device device;
  device.Serial_number = std::move(serial);
  device.Mod_timestamp = mod_timestamp;
  device.id = id;
  return device;
}

// Also sets the write sequence, which ListingLess compares before the id when the timestamps
// match: written(5, 1, kMax) comes before written(5, 2, 1).
Device written(int64_t mod_timestamp, int64_t sequence, int64_t id) {
  Device device = stamped(mod_timestamp, id);
  device.sequence = sequence;
  return device;
}

// Each case pairs a device with the exact text Encode must give. Empty strings and a zero
// timestamp are left out, serial_number is written even when empty, and the id is never written.
TEST(DeviceJson, WritesOnlyWhatIsSet) {
  struct Case {
    const char* name;
    Device device;
    const char* json;
  };
  Device with_timestamp;
  with_timestamp.Serial_number = "S1";
  with_timestamp.Mod_timestamp = 42;
  with_timestamp.id = 777;  // never written
  Device negative_timestamp;
  negative_timestamp.Mod_timestamp = -5;
  // A nonzero timestamp, negative ones included, is written as a quoted decimal string, so -5
  // becomes "-5".
  const Case cases[] = {
      {"serial only", stamped(0, 0, "QV7XYZ"), R"({"serial_number":"QV7XYZ"})"},
      {"empty serial still written", Device{}, R"({"serial_number":""})"},
      {"timestamp in quotes, no id", with_timestamp,
       R"({"serial_number":"S1","mod_timestamp":"42"})"},
      {"negative timestamp", negative_timestamp, R"({"serial_number":"","mod_timestamp":"-5"})"},
  };
  for (const Case& c : cases) {
    auto text = common::json::Encode(c.device);
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.json) << c.name;
  }
}

TEST(DeviceJson, EveryFieldInTableOrder) {
  // Aggregate initialisation follows the member order: sixteen strings, then the timestamp
  // 1700000000 and the id 99. The expected text keeps that order and drops the id.
  Device device{"SN",    "Model",    "Desc",     "SILVER",  "1234567",  "assigned",
                "UUID",  "assign-t", "push-t",   "date",    "Orvis",    "Vexa",
                "a@b.c", "status",   "modified", "op-date", 1700000000, 99};
  auto text = common::json::Encode(device);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"serial_number":"SN","model":"Model","description":"Desc","color":"SILVER",)"
            R"("asset_tag":"1234567","profile_status":"assigned","profile_uuid":"UUID",)"
            R"("profile_assign_time":"assign-t","profile_push_time":"push-t",)"
            R"("device_assigned_date":"date","os":"Orvis","device_family":"Vexa",)"
            R"("device_assigned_by":"a@b.c","response_status":"status","op_type":"modified",)"
            R"("op_date":"op-date","mod_timestamp":"1700000000"})");
  // Reading the text back restores the fields, but the id comes back 0 even though 99 was set.
  auto back = common::json::DecodeAs<Device>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->Device_assigned_by, "a@b.c");
  EXPECT_EQ(back->Mod_timestamp, 1700000000);
  EXPECT_EQ(back->id, 0);  // the record ID never comes from JSON
}

// Only quoted decimal digits are read as a timestamp. A bare number or a string with other
// characters makes the whole decode fail, and a missing key leaves 0.
TEST(DeviceJson, ModTimestampIsReadOnlyFromQuotedDigits) {
  struct Case {
    const char* json;
    bool ok;
    int64_t mod_timestamp;
  };
  const Case cases[] = {
      {R"({"serial_number":"A","mod_timestamp":"42"})", true, 42},
      {R"({"serial_number":"A","MOD_TIMESTAMP":"7"})", true, 7},  // keys ignore letter case
      {R"({"serial_number":"A"})", true, 0},
      {R"({"serial_number":"A","mod_timestamp":42})", false, 0},
      {R"({"serial_number":"A","mod_timestamp":"4x"})", false, 0},
  };
  for (const Case& c : cases) {
    auto device = common::json::DecodeAs<Device>(c.json);
    EXPECT_EQ(device.has_value(), c.ok) << c.json;
    if (device) {
      EXPECT_EQ(device->Mod_timestamp, c.mod_timestamp) << c.json;
    }
  }
}

TEST(DevicesJson, EmptyListIsAnEmptyObject) {
  // An empty list is written without any "devices" key. A list with one entry writes the key with
  // an array.
  EXPECT_EQ(common::json::Encode(Devices{}).value(), "{}");
  Devices one{{stamped(0, 0, "A")}};
  EXPECT_EQ(common::json::Encode(one).value(), R"({"devices":[{"serial_number":"A"}]})");
  auto back = common::json::DecodeAs<Devices>(R"({"devices":[{"serial_number":"B"}]})");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->Devices.size(), 1u);
  EXPECT_EQ(back->Devices[0].Serial_number, "B");
}

TEST(ListingOrder, TimestampFirstThenWriteOrderThenRecordId) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    Device a, b;
    bool a_before_b;
  };
  // The equal pair (5,3)/(5,3) must give false, because sorting needs a strict order. The kMax
  // case shows the timestamp decides before any id, however large.
  const Case cases[] = {
      {stamped(1, 9), stamped(2, 1), true},  // older first, whatever the ID
      {stamped(2, 1), stamped(1, 9), false},
      {stamped(5, 1), stamped(5, 2), true},  // same second: smaller ID first
      {stamped(5, 2), stamped(5, 1), false},
      {stamped(5, 3), stamped(5, 3), false},  // strict
      {stamped(-1, 0), stamped(0, 0), true},  // signed comparisons
      {stamped(5, -1), stamped(5, 0), true},
      {stamped(5, kMax), stamped(6, 0), true},
      // Same second: the earlier write first, whatever the IDs.
      {written(5, 1, kMax), written(5, 2, 1), true},
      {written(5, 2, 1), written(5, 1, kMax), false},
      {written(4, 9, 9), written(5, 1, 1), true},
  };
  for (const Case& c : cases) {
    // The same pair is compared by the free function and by a two-element Devices list, so both
    // must give the same answer.
    EXPECT_EQ(ListingLess(c.a, c.b), c.a_before_b)
        << c.a.Mod_timestamp << "/" << c.a.id << " vs " << c.b.Mod_timestamp << "/" << c.b.id;
    Devices list{{c.a, c.b}};
    EXPECT_EQ(list.Less(0, 1), c.a_before_b);
  }
}

TEST(ListingOrder, SortsBySecondThenId) {
  std::vector<Device> devices = {stamped(20, 1, "d"), stamped(10, 30, "c"), stamped(10, 5, "a"),
                                 stamped(30, 0, "e"), stamped(10, 20, "b")};
  // Timestamp 10 holds ids 5, 20 and 30, which become a, b, c. Then come 20 (d) and 30 (e), giving
  // "abcde".
  SortDevices(devices);
  std::string order;
  for (const Device& device : devices)
    order += device.Serial_number;
  EXPECT_EQ(order, "abcde");
}

TEST(ListingOrder, DevicesIsASortableSequence) {
  // x has timestamp 2 and y has 1, so Less(0, 1) is false at first and true after Swap puts y at
  // index 0.
  Devices list{{stamped(2, 0, "x"), stamped(1, 0, "y")}};
  EXPECT_EQ(list.Len(), 2u);
  EXPECT_FALSE(list.Less(0, 1));
  list.Swap(0, 1);
  EXPECT_EQ(list.Devices[0].Serial_number, "y");
  EXPECT_TRUE(list.Less(0, 1));
}

TEST(DevicesBySerialNumber, LaterRecordWins) {
  Device first = stamped(0, 1, "A");
  first.Model = "first";
  Device second = stamped(0, 2, "A");
  second.Model = "second";
  // Two records share serial A, and the later one in the input replaces the earlier: A maps to id
  // 2 with model "second".
  const auto by_serial = DevicesBySerialNumber({first, stamped(0, 3, "B"), second});
  ASSERT_EQ(by_serial.size(), 2u);
  EXPECT_EQ(by_serial.at("A").Model, "second");
  EXPECT_EQ(by_serial.at("A").id, 2);
  EXPECT_EQ(by_serial.at("B").id, 3);
  EXPECT_TRUE(DevicesBySerialNumber({}).empty());
}

TEST(GenerateUUID, UpperCaseHexOfTheRequestedLength) {
  const std::regex upper_hex("[0-9A-F]*");
  // GenerateUUID(n) gives 2n uppercase hex characters, so 8 gives 16 and 0 gives an empty string
  // that still counts as success. A negative n gives no value.
  for (int n : {0, 1, 8, 9, 64}) {
    auto uuid = GenerateUUID(n);
    ASSERT_TRUE(uuid.has_value()) << n;
    EXPECT_EQ(uuid->size(), static_cast<std::size_t>(2 * n));
    EXPECT_TRUE(std::regex_match(*uuid, upper_hex)) << *uuid;
  }
  EXPECT_EQ(GenerateUUID_panic(8).size(), 16u);
  EXPECT_FALSE(GenerateUUID(-1).has_value());
}

TEST(GenerateUUID, ValuesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i)
    seen.insert(GenerateUUID(9).value());
  EXPECT_EQ(seen.size(), 50u);
}

// With -seed, device and profile identifiers repeat in a replay; session
// tokens (GenerateUUID) never do. Without it, identifiers are secure too.
TEST(GenerateIdentifier, RepeatsOnlyInAReplayAndNeverForSecrets) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    bool replayed;  // same value after the same seed
  };
  const Case cases[] = {
      {"serial number", [] { return GenerateIdentifier(9).value(); }, true},
      {"answer-table profile UUID", [] { return GenerateIdentifier_panic(8); }, true},
      {"session token", [] { return GenerateUUID(64).value(); }, false},
      {"token made at start", [] { return GenerateUUID_panic(8); }, false},
  };
  for (const Case& c : cases) {
    // After the same replay seed, GenerateIdentifier values repeat, while session tokens from
    // GenerateUUID differ.
    common::random::SeedForReplay(99);
    const std::string first = c.make();
    common::random::SeedForReplay(99);
    const std::string again = c.make();
    EXPECT_EQ(first == again, c.replayed) << c.name;

    // Outside replay mode a reseed repeats no identifier.
    common::random::SeedFromClock();
    common::random::Seed(99);
    const std::string secure = c.make();
    common::random::Seed(99);
    EXPECT_NE(secure, c.make()) << c.name;
  }
  EXPECT_FALSE(GenerateIdentifier(-1).has_value());
  // The length rule matches GenerateUUID's: 9 gives 18 characters.
  EXPECT_EQ(GenerateIdentifier(9)->size(), 18u);
}

}  // namespace
}  // namespace quorvel
