#include "server/devices/generator.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "common/random.h"
#include "server/base/utility.h"

namespace quorvel {
namespace {

constexpr std::string_view kTabletModels[] = {
    "Vexa (9th generation)",
    "Vexa (10th generation)",
    "Vexa (11th generation)",
    "Vexa mini (5th generation)",
    "Vexa mini (6th generation)",
    "Vexa mini (7th generation)",
    "Vexa Air (3rd generation)",
    "Vexa Air (4th generation)",
    "Vexa Air (5th generation)",
    "Vexa Air 11-inch (1st generation)",
    "Vexa Air 11-inch (2nd generation)",
    "Vexa Air 13-inch (1st generation)",
    "Vexa Air 13-inch (2nd generation)",
    "Vexa Pro 11-inch (2nd generation)",
    "Vexa Pro 11-inch (3rd generation)",
    "Vexa Pro 11-inch (4th generation)",
    "Vexa Pro 12.9-inch (4th generation)",
    "Vexa Pro 12.9-inch (5th generation)",
    "Vexa Pro 12.9-inch (6th generation)",
    "Vexa Pro 13-inch (1st generation)",
    "Vexa Pro 13-inch (2nd generation)",
};

constexpr std::string_view kPhoneModels[] = {
    "Corla 11",
    "Corla 11 Pro",
    "Corla 12",
    "Corla 12 Lite",
    "Corla 12 Pro",
    "Corla 13",
    "Corla 13 Pro",
    "Corla 14",
    "Corla 14 Plus",
    "Corla 14 Pro",
    "Corla SE (2nd generation)",
    "Corla SE (3rd generation)",
};

constexpr std::string_view kPlayerModels[] = {
    "Mirel touch (4th generation)",   "Mirel touch (5th generation)",
    "Mirel touch (6th generation)",   "Mirel touch (7th generation)",
    "Mirel nano (7th generation)",    "Mirel shuffle (4th generation)",
    "Mirel classic (2nd generation)",
};

constexpr std::string_view kComputerModels[] = {
    "Tessin Book Air 11-inch (2015)",
    "Tessin Book Air 13-inch (2020)",
    "Tessin Book Air 13-inch (2022)",
    "Tessin Book Air 13-inch (2024)",
    "Tessin Book Air 15-inch (2023)",
    "Tessin Book Air 15-inch (2024)",
    "Tessin Book 12-inch (2017)",
    "Tessin Book Pro 13-inch (2020)",
    "Tessin Book Pro 13-inch (2022)",
    "Tessin Book Pro 14-inch (2021)",
    "Tessin Book Pro 14-inch (2023)",
    "Tessin Book Pro 14-inch (2024)",
    "Tessin Book Pro 15-inch (2019)",
    "Tessin Book Pro 16-inch (2021)",
    "Tessin Book Pro 16-inch (2023)",
    "Tessin Book Pro 16-inch (2024)",
    "Tessin Desk 24-inch (2021)",
    "Tessin Desk 24-inch (2023)",
    "Tessin Desk 24-inch (2024)",
    "Tessin Desk 27-inch (2019)",
    "Tessin Desk 27-inch (2020)",
    "Tessin Desk Pro (2017)",
    "Tessin mini (2018)",
    "Tessin mini (2020)",
    "Tessin mini (2023)",
    "Tessin mini (2024)",
    "Tessin Studio (2022)",
    "Tessin Studio (2023)",
    "Tessin Studio (2025)",
    "Tessin Tower (2019)",
    "Tessin Tower (2023)",
    "Tessin Tower (2025)",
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
constexpr Family kComputerFamily = {"tessin", kComputerModels, kComputerColors};

// A mobile family (the ones listed above) or the computer family.
const Family& familyOf(std::string_view type) {
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Family& family : kFamilies)
    if (family.type == lower) return family;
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
  return 1000000 + common::random::Intn(5000000);
}

std::string osType(std::string_view type) {
  return std::string(&familyOf(type) == &kComputerFamily ? kComputerOS : kMobileOS);
}

common::Result<std::vector<Device>> GenerateRandomDevices(
    int count, const std::vector<std::string>& device_types) {
  if (count < 0) return common::Fail("Please specify correct number of devices to generate");
  std::vector<Device> devices;
  devices.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto serial_number = GenerateIdentifier(9);
    if (!serial_number) return common::Fail(serial_number.error());
    auto assigner = GenerateIdentifier(9);
    if (!assigner) return common::Fail(assigner.error());

    const std::string type = randomDeviceType(device_types);
    Device device;
    device.Serial_number = std::move(*serial_number);
    device.Model = randomModel(type);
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

}  // namespace quorvel
