// The random device generator: new device records with a random family,
// model, colour and asset tag, for the control client's createdevice command,
// and the building blocks that the scheduled insertions also use.
//
// Families: "Vexa" (tablets), "Corla" (phones), "Mirel" (players) and
// "Tessin" (computers); any other type text is treated as a computer with no
// colour. Type texts are matched without regard to letter case.
//
// Thread safety: every function may be called from any thread; the model and
// colour tables are constant.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/devices/device.h"

namespace quorvel {

// The mail domain of the generated `Device_assigned_by` addresses.
inline constexpr std::string_view kAssignedByMailDomain = "example.com";

// The model names and colours a type draws from (computer models and the one
// empty colour for "tessin" and every unknown type).
std::span<const std::string_view> modelsFor(std::string_view type);
std::span<const std::string_view> colorsFor(std::string_view type);

// One entry of `device_types`, exactly as given, or of the default list
// "Corla", "Vexa", "Tessin", "Mirel" when `device_types` is empty.
std::string randomDeviceType(const std::vector<std::string>& device_types);
// One model name of the type's family.
std::string randomModel(std::string_view type);
// One colour of the type's family; empty for computers and unknown types.
std::string randomColor(std::string_view type);
// An asset number from 1000000 to 5999999.
int64_t randomAsset();
// "Orvis" for the tablet, phone and player families, "Kalder" otherwise.
std::string osType(std::string_view type);

// `count` new device records with fresh serial numbers (GenerateIdentifier),
// drawn from `device_types` (the default families when empty); every choice
// comes from the shared pseudo-random source, so with -seed the same seed
// gives the same records (but for Device_assigned_date, the current time).
// Errors: a negative count ("Please specify correct number of devices to
// generate"), or a failure of the secure random source; no records are
// returned with an error.
common::Result<std::vector<Device>> GenerateRandomDevices(
    int count, const std::vector<std::string>& device_types);

}  // namespace quorvel
