/*
 * Makes random device records from fixed tables of model names and colours, keyed by a family
 * chosen from the type text without regard to letter case. Every choice goes through familyOf,
 * which turns a type into one of four constant Family entries, so models, colours and the OS name
 * always agree for one type. GenerateRandomDevices checks the count, draws all serial and assigner
 * identifiers up front unless a replay is running, then fills each Device in a fixed order of
 * random draws. GenerateInBatches calls it repeatedly so that at most kGenerationBatch records
 * exist at once.
 */
#include "server/devices/generator.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <string_view>

#include "common/random.h"
#include "server/base/utility.h"

namespace quorvel {
namespace {

constexpr std::string_view kTabletModels[] = {
    "Vexa Slate 3",      "Vexa Slate 4",      "Vexa Slate 5",      "Vexa Slate 6",
    "Vexa Slate 7",      "Vexa Slate 8",      "Vexa Slate 9",      "Vexa Slate Lite 1",
    "Vexa Slate Lite 2", "Vexa Slate Lite 3", "Vexa Slate Lite 4", "Vexa Slate Lite 5",
    "Vexa Slate Lite 6", "Vexa Slate Lite 7", "Vexa Grand 1",      "Vexa Grand 2",
    "Vexa Grand 3",      "Vexa Grand 4",      "Vexa Grand 5",      "Vexa Grand 6",
    "Vexa Grand 7",
};

constexpr std::string_view kPhoneModels[] = {
    "Corla Q1",      "Corla Q1 Max", "Corla Q2",      "Corla Q2 Lite",
    "Corla Q2 Max",  "Corla Q3",     "Corla Q3 Max",  "Corla Q4",
    "Corla Q4 Wide", "Corla Q4 Max", "Corla Basic 2", "Corla Basic 3",
};

constexpr std::string_view kPlayerModels[] = {
    "Mirel Tune 4",   "Mirel Tune 5", "Mirel Tune 6",  "Mirel Tune 7",
    "Mirel Pebble 7", "Mirel Clip 4", "Mirel Wheel 2",
};

constexpr std::string_view kComputerModels[] = {
    "Tessin Leaf 11 (2015)",        "Tessin Leaf 13 (2020)",        "Tessin Leaf 13 (2022)",
    "Tessin Leaf 13 (2024)",        "Tessin Leaf 15 (2023)",        "Tessin Leaf 15 (2024)",
    "Tessin Fold 12 (2017)",        "Tessin Fold Studio 13 (2020)", "Tessin Fold Studio 13 (2022)",
    "Tessin Fold Studio 14 (2021)", "Tessin Fold Studio 14 (2023)", "Tessin Fold Studio 14 (2024)",
    "Tessin Fold Studio 15 (2019)", "Tessin Fold Studio 16 (2021)", "Tessin Fold Studio 16 (2023)",
    "Tessin Fold Studio 16 (2024)", "Tessin Desk 24 (2021)",        "Tessin Desk 24 (2023)",
    "Tessin Desk 24 (2024)",        "Tessin Desk 27 (2019)",        "Tessin Desk 27 (2020)",
    "Tessin Desk Studio (2017)",    "Tessin Cube (2018)",           "Tessin Cube (2020)",
    "Tessin Cube (2023)",           "Tessin Cube (2024)",           "Tessin Atelier (2022)",
    "Tessin Atelier (2023)",        "Tessin Atelier (2025)",        "Tessin Tower (2019)",
    "Tessin Tower (2023)",          "Tessin Tower (2025)",
};

constexpr std::string_view kTabletColors[] = {"SPACE GRAY", "WHITE"};
constexpr std::string_view kPhoneColors[] = {"SPACE GRAY", "SILVER", "GOLD"};
constexpr std::string_view kPlayerColors[] = {"SPACE GRAY", "SILVER", "PINK",
                                              "YELLOW",     "BLUE",   "RED"};
// Computers carry no colour: the one entry is empty, so no "color" key.
constexpr std::string_view kComputerColors[] = {""};

constexpr std::string_view kDefaultDeviceTypes[] = {"Corla", "Vexa", "Tessin", "Mirel"};

constexpr std::string_view kMobileOS = "Orvis";
constexpr std::string_view kComputerOS = "Kalder";

// Ties a lower-case type text to the tables its devices draw from; the spans point into the
// constant arrays above, so a Family never owns its data.
struct Family {
  std::string_view type;  // lower case
  std::span<const std::string_view> models;
  std::span<const std::string_view> colors;
};

// Types not listed here, "tessin" among them, are computers.
constexpr Family kFamilies[] = {
    {"vexa", kTabletModels, kTabletColors},
    {"corla", kPhoneModels, kPhoneColors},
    {"mirel", kPlayerModels, kPlayerColors},
};
// Kept apart from kFamilies so that familyOf can return it for every text no mobile entry matches,
// and so that osType can recognise it by address.
constexpr Family kComputerFamily = {"tessin", kComputerModels, kComputerColors};

// A mobile family (the ones listed above) or the computer family.
const Family& familyOf(std::string_view type) {
  // The copy is lowered byte by byte, so "CORLA" and "Corla" both match "corla"; bytes go through
  // unsigned char so that values above 127 do not reach tolower as negatives.
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Family& family : kFamilies)
    if (family.type == lower) return family;
  // Returns a reference to the one constant object rather than a copy, so callers may compare its
  // address with &kComputerFamily.
  return kComputerFamily;
}

// A uniformly chosen position below `size`. REQUIRES: size > 0.
std::size_t pickIndex(std::size_t size) {
  return static_cast<std::size_t>(common::random::Intn(static_cast<int64_t>(size)));
}

}  // namespace

std::span<const std::string_view> modelsFor(std::string_view type) {
  return familyOf(type).models;
}

std::span<const std::string_view> colorsFor(std::string_view type) {
  return familyOf(type).colors;
}

std::string randomDeviceType(const std::vector<std::string>& device_types) {
  if (device_types.empty()) {
    return std::string(kDefaultDeviceTypes[pickIndex(std::size(kDefaultDeviceTypes))]);
  }
  // The entry is returned as given, with its letter case kept, and this text later becomes
  // Device_family.
  return device_types[pickIndex(device_types.size())];
}

std::string randomModel(std::string_view type) {
  const auto models = modelsFor(type);
  return std::string(models[pickIndex(models.size())]);
}

std::string randomColor(std::string_view type) {
  const auto colors = colorsFor(type);
  return std::string(colors[pickIndex(colors.size())]);
}

int64_t randomAsset() {
  // The offset keeps the number at seven digits: a draw of 0 gives 1000000, and a draw of 4999999
  // gives 5999999.
  return 1000000 + common::random::Intn(5000000);
}

std::string osType(std::string_view type) {
  // This works only because familyOf hands back the same object for "tessin" and for every unknown
  // type; if it returned a copy, every type would get the mobile OS name.
  return std::string(&familyOf(type) == &kComputerFamily ? kComputerOS : kMobileOS);
}

common::Status CheckDeviceCount(int64_t count) {
  if (count < 0) return common::Fail("Please specify correct number of devices to generate");
  // Zero passes both tests, so a count of 0 is accepted and produces no devices.
  if (count > kMaxGeneratedDevices) {
    return common::Fail("Cannot generate " + std::to_string(count) + " devices: at most " +
                        std::to_string(kMaxGeneratedDevices) + " at a time");
  }
  return common::Ok();
}

common::Result<std::vector<Device>> GenerateRandomDevices(
    int64_t count, const std::vector<std::string>& device_types) {
  if (auto checked = CheckDeviceCount(count); !checked) return common::Fail(checked.error());
  std::vector<Device> devices;
  devices.reserve(static_cast<std::size_t>(count));
  // Each call of the secure source costs far more than its bytes (a million
  // devices spent half their making in it), so the identifiers of all the
  // devices are drawn in one call. A replay draws them device by device
  // instead, between the device's other choices, as seeded files always had.
  constexpr std::size_t kIdentifierBytes = 9;
  constexpr std::size_t kIdentifierDigits = 2 * kIdentifierBytes;  // upper-case hex
  std::string drawn;
  if (!common::random::Replaying() && count > 0) {
    auto digits = common::random::SecureHex(2 * kIdentifierBytes * static_cast<std::size_t>(count),
                                            /*upper_case=*/true);
    if (!digits) return common::Fail(digits.error());
    drawn = std::move(*digits);
  }
  // Device i owns two consecutive 18-digit slices of `drawn`, the serial at `which` 0 and the
  // assigner at 1. For example, device 1's assigner starts at (2*1+1)*18 = 54 and takes digits 54
  // to 71. An empty `drawn` (a replay, or a count of 0) means one GenerateIdentifier call per
  // identifier instead.
  const auto identifier = [&](int64_t device, int which) -> common::Result<std::string> {
    if (drawn.empty()) return GenerateIdentifier(static_cast<int>(kIdentifierBytes));
    const std::size_t at = (2 * static_cast<std::size_t>(device) + which) * kIdentifierDigits;
    return drawn.substr(at, kIdentifierDigits);
  };
  for (int64_t i = 0; i < count; ++i) {
    // The identifiers are drawn before the type, model and colour. In a replay the draws are
    // interleaved with those choices, so changing this order would change the records that a given
    // seed produces.
    auto serial_number = identifier(i, 0);
    if (!serial_number) return common::Fail(serial_number.error());
    auto assigner = identifier(i, 1);
    if (!assigner) return common::Fail(assigner.error());

    const std::string type = randomDeviceType(device_types);
    Device device;
    device.Serial_number = std::move(*serial_number);
    device.Model = randomModel(type);
    // Description is always a copy of the model name. Device_assigned_date is the only field that
    // a seed cannot reproduce.
    device.Description = device.Model;
    device.OS = osType(type);
    device.Color = randomColor(type);
    device.Asset_tag = std::to_string(randomAsset());
    device.Profile_status = "empty";
    device.Device_assigned_date = CurrentTimeString();
    device.Device_assigned_by = *assigner + "@" + std::string(kAssignedByMailDomain);
    device.Device_family = type;
    devices.push_back(std::move(device));
  }
  return devices;
}

common::Status GenerateInBatches(
    int64_t count, const std::vector<std::string>& device_types,
    const std::function<common::Status(std::vector<Device>&& batch)>& use) {
  if (auto checked = CheckDeviceCount(count); !checked) return checked;
  // Batches are full except possibly the last one: a count of 2500 gives batches of 1000, 1000 and
  // 500. Each batch is well inside the limit that GenerateRandomDevices checks again, and each
  // batch makes its own draw of identifiers.
  for (int64_t done = 0; done < count; done += kGenerationBatch) {
    auto batch = GenerateRandomDevices(std::min(kGenerationBatch, count - done), device_types);
    if (!batch) return common::Fail(batch.error());
    if (auto used = use(std::move(*batch)); !used) return used;
  }
  return common::Ok();
}

}  // namespace quorvel
