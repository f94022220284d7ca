/*
 * Tests for random device generation: the per-family model and colour tables, lookup of a family
 * ignoring letter case with a fallback for unknown names, single random draws, the fields of
 * generated devices, replay by seed, and limits on counts. GenerateInBatches is checked to hand
 * generated devices to a consumer in bounded, non-empty batches and to stop at the consumer's
 * first error. The helper contains checks that a drawn value is an entry of a table. The seeding
 * test reseeds common::random from the clock at its end.
 */
#include "server/devices/generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/random.h"
#include "server/base/utility.h"

namespace quorvel {
namespace {

using Names = std::vector<std::string_view>;

// Linear search of a table view; used to check that a drawn model or colour belongs to its
// family's table.
bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

TEST(GeneratorTables, FamiliesHaveTheirModelsAndColours) {
  struct Case {
    const char* type;
    std::size_t models;
    const char* model_prefix;
    Names colors;
  };
  // The model counts 21 + 12 + 7 + 32 add up to the 72 checked at the end. Tessin's only colour is
  // the empty string, so computers get an empty colour.
  const Case cases[] = {
      {"vexa", 21, "Vexa", {"SPACE GRAY", "WHITE"}},
      {"corla", 12, "Corla", {"SPACE GRAY", "SILVER", "GOLD"}},
      {"mirel", 7, "Mirel", {"SPACE GRAY", "SILVER", "PINK", "YELLOW", "BLUE", "RED"}},
      {"tessin", 32, "Tessin", {""}},
  };
  std::set<std::string_view> all_models;
  for (const Case& c : cases) {
    const auto models = modelsFor(c.type);
    EXPECT_EQ(models.size(), c.models) << c.type;
    for (std::string_view model : models) {
      EXPECT_TRUE(model.starts_with(c.model_prefix)) << model;
      // insert().second is false for a repeat, so no model may appear twice in one family or in
      // two families.
      EXPECT_TRUE(all_models.insert(model).second) << "repeated model " << model;
    }
    const auto colors = colorsFor(c.type);
    EXPECT_EQ(Names(colors.begin(), colors.end()), c.colors) << c.type;
  }
  EXPECT_EQ(all_models.size(), 72u);
}

TEST(GeneratorTables, TypesMatchWithoutLetterCaseAndUnknownOnesAreComputers) {
  struct Case {
    const char* type;
    const char* same_as;
    const char* os;
  };
  // Known names match in any letter case. Anything else, including the empty string and "vexa "
  // with a trailing space, gets the tessin tables and the Kalder OS.
  const Case cases[] = {
      {"Vexa", "vexa", "Orvis"},   {"VEXA", "vexa", "Orvis"},      {"cOrLa", "corla", "Orvis"},
      {"MIREL", "mirel", "Orvis"}, {"Tessin", "tessin", "Kalder"}, {"Quill", "tessin", "Kalder"},
      {"", "tessin", "Kalder"},    {"vexa ", "tessin", "Kalder"},
  };
  for (const Case& c : cases) {
    // Comparing data() pointers checks that the very same table is returned, not an equal copy.
    EXPECT_EQ(modelsFor(c.type).data(), modelsFor(c.same_as).data()) << c.type;
    EXPECT_EQ(colorsFor(c.type).data(), colorsFor(c.same_as).data()) << c.type;
    EXPECT_EQ(osType(c.type), c.os) << c.type;
    EXPECT_TRUE(contains(modelsFor(c.same_as), randomModel(c.type))) << c.type;
    EXPECT_TRUE(contains(colorsFor(c.same_as), randomColor(c.type))) << c.type;
  }
}

TEST(RandomChoices, DeviceTypeComesFromTheGivenOrDefaultList) {
  std::set<std::string> defaults;
  for (int i = 0; i < 400; ++i)
    defaults.insert(randomDeviceType({}));
  EXPECT_EQ(defaults, (std::set<std::string>{"Corla", "Vexa", "Tessin", "Mirel"}));

  std::set<std::string> given;
  // Given names come back as written: "VEXA" keeps its case and an unknown "weird" is still
  // accepted.
  for (int i = 0; i < 200; ++i)
    given.insert(randomDeviceType({"VEXA", "weird"}));
  EXPECT_EQ(given, (std::set<std::string>{"VEXA", "weird"}));  // returned exactly as listed
}

TEST(RandomChoices, EveryModelAndColourCanBeDrawn) {
  std::set<std::string> players, colours;
  for (int i = 0; i < 500; ++i) {
    players.insert(randomModel("mirel"));
    colours.insert(randomColor("mirel"));
  }
  // 500 draws must reach all 7 mirel models and all 6 of its colours.
  EXPECT_EQ(players.size(), 7u);
  EXPECT_EQ(colours.size(), 6u);
}

TEST(RandomChoices, AssetNumbersHaveSevenDigits) {
  for (int i = 0; i < 2000; ++i) {
    const int64_t asset = randomAsset();
    ASSERT_GE(asset, 1000000);
    ASSERT_LE(asset, 5999999);
  }
}

TEST(GenerateRandomDevices, DefaultFamilies) {
  auto devices = GenerateRandomDevices(3, {});
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  ASSERT_EQ(devices->size(), 3u);
  const std::regex serial("[0-9A-F]{18}");
  const std::regex assigned_by("[0-9A-F]{18}@example\\.com");
  const std::regex asset("[1-5][0-9]{6}");
  std::set<std::string> serials;
  for (const Device& device : *devices) {
    EXPECT_TRUE(contains(std::vector<std::string_view>{"Corla", "Vexa", "Tessin", "Mirel"},
                         device.Device_family))
        << device.Device_family;
    EXPECT_TRUE(std::regex_match(device.Serial_number, serial)) << device.Serial_number;
    EXPECT_TRUE(std::regex_match(device.Device_assigned_by, assigned_by))
        << device.Device_assigned_by;
    EXPECT_NE(device.Device_assigned_by.substr(0, 18), device.Serial_number);
    EXPECT_TRUE(std::regex_match(device.Asset_tag, asset)) << device.Asset_tag;
    // Generated devices carry profile_status "empty" and a description copied from the model.
    EXPECT_EQ(device.Profile_status, "empty");
    EXPECT_EQ(device.Description, device.Model);
    EXPECT_TRUE(contains(modelsFor(device.Device_family), device.Model));
    EXPECT_TRUE(contains(colorsFor(device.Device_family), device.Color));
    EXPECT_EQ(device.OS, osType(device.Device_family));
    EXPECT_TRUE(ParseTimeString(device.Device_assigned_date).has_value())
        << device.Device_assigned_date;
    // Left for the store and the profile handlers.
    EXPECT_TRUE(device.Profile_uuid.empty() && device.Profile_assign_time.empty() &&
                device.Profile_push_time.empty() && device.Response_status.empty() &&
                device.Op_type.empty() && device.Op_date.empty());
    // The timestamp and the id stay 0; the generator does not fill them.
    EXPECT_EQ(device.Mod_timestamp, 0);
    EXPECT_EQ(device.id, 0);
    serials.insert(device.Serial_number);
  }
  EXPECT_EQ(serials.size(), 3u);
}

TEST(GenerateRandomDevices, EveryIdentifierOfABatchIsItsOwn) {
  // The identifiers of a batch are drawn together: no two devices, and no
  // device's serial number and assigner, share their digits.
  auto devices = GenerateRandomDevices(1000, {});
  ASSERT_TRUE(devices.has_value()) << devices.error().message;
  std::set<std::string> identifiers;
  for (const Device& device : *devices) {
    identifiers.insert(device.Serial_number);
    identifiers.insert(device.Device_assigned_by.substr(0, 18));
  }
  // 1000 devices with two identifiers each must give 2000 distinct values, so no identifier
  // repeats across or within devices.
  EXPECT_EQ(identifiers.size(), 2000u);
}

TEST(GenerateRandomDevices, FamilyDecidesModelColourAndOs) {
  auto computer = GenerateRandomDevices(1, {"tessin"});
  ASSERT_TRUE(computer.has_value());
  ASSERT_EQ(computer->size(), 1u);
  EXPECT_TRUE(contains(modelsFor("tessin"), (*computer)[0].Model));
  EXPECT_EQ((*computer)[0].OS, "Kalder");
  // The empty tessin colour is left out when encoded, so the text has no "color" key.
  EXPECT_EQ(common::json::Encode((*computer)[0]).value().find("\"color\""), std::string::npos);

  auto tablet = GenerateRandomDevices(1, {"VEXA"});
  ASSERT_TRUE(tablet.has_value());
  ASSERT_EQ(tablet->size(), 1u);
  // The family stays as given ("VEXA"), while model, colour and OS are looked up without regard to
  // letter case.
  EXPECT_EQ((*tablet)[0].Device_family, "VEXA");
  EXPECT_TRUE(contains(modelsFor("vexa"), (*tablet)[0].Model));
  EXPECT_TRUE(contains(colorsFor("vexa"), (*tablet)[0].Color));
  EXPECT_EQ((*tablet)[0].OS, "Orvis");
}

// Every field but the assigned date (the clock's) comes from the seed.
TEST(GenerateRandomDevices, SameSeedSameDevicesOtherSeedOthers) {
  auto generate = [](uint64_t seed) {
    common::random::SeedForReplay(seed);
    auto devices = GenerateRandomDevices(5, {});
    EXPECT_TRUE(devices.has_value());
    // The assigned date comes from the clock, so it is cleared before the encoded texts are
    // compared.
    for (Device& device : *devices)
      device.Device_assigned_date.clear();
    return common::json::Encode(*devices).value();
  };
  const std::string first = generate(7);
  EXPECT_EQ(generate(7), first);
  EXPECT_NE(generate(8), first);
  // Leaves replay seeding so tests that run later do not draw seeded values.
  common::random::SeedFromClock();
}

TEST(GenerateRandomDevices, CountRules) {
  auto none = GenerateRandomDevices(0, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Negative counts are refused with a fixed message, while zero gives an empty list.
  for (int count : {-1, -100}) {
    auto refused = GenerateRandomDevices(count, {"Vexa"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Please specify correct number of devices to generate");
  }
  // Counts beyond what can be made are refused before anything is made.
  for (int64_t count : {kMaxGeneratedDevices + 1, int64_t{2147483647}, INT64_MAX}) {
    auto refused = GenerateRandomDevices(count, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "Cannot generate " + std::to_string(count) + " devices: at most 1000000 at a time");
    int batches = 0;
    // The consumer counts its calls; zero calls shows the refusal comes before any batch is made.
    EXPECT_FALSE(GenerateInBatches(count, {}, [&](std::vector<Device>&&) {
      ++batches;
      return common::Ok();
    }));
    EXPECT_EQ(batches, 0);
  }
}

TEST(GenerateInBatches, HandsOverBoundedBatchesThatAddUpToTheCount) {
  // Counts include 0, a single device, one full batch, and two full batches plus 7. Each batch
  // must hold between 1 and kGenerationBatch devices, the sizes must sum to the count, and serials
  // must be unique across all batches.
  for (int64_t count : {int64_t{0}, int64_t{1}, kGenerationBatch, 2 * kGenerationBatch + 7}) {
    std::vector<std::size_t> sizes;
    std::set<std::string> serials;
    ASSERT_TRUE(GenerateInBatches(count, {"Vexa"}, [&](std::vector<Device>&& batch) {
      sizes.push_back(batch.size());
      for (const Device& device : batch)
        serials.insert(device.Serial_number);
      return common::Ok();
    }));
    int64_t total = 0;
    for (std::size_t size : sizes) {
      EXPECT_LE(size, static_cast<std::size_t>(kGenerationBatch));
      EXPECT_GT(size, 0u);
      total += static_cast<int64_t>(size);
    }
    EXPECT_EQ(total, count);
    EXPECT_EQ(serials.size(), static_cast<std::size_t>(count));
  }
  // The first error of the consumer ends the work.
  int calls = 0;
  // The consumer fails on its first call, so a count worth three batches stops after one call and
  // returns the consumer's own error.
  auto stopped = GenerateInBatches(3 * kGenerationBatch, {}, [&](std::vector<Device>&&) {
    ++calls;
    return common::Status(common::Fail("full"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorvel
