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
#include <functional>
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

// The most devices one command or one scheduled event generates. More would
// not fit in memory as records, nor in one request body as JSON (about 430
// bytes a device); a larger count is refused before anything is generated.
inline constexpr int64_t kMaxGeneratedDevices = 1'000'000;
// How many devices are generated (and then encoded or stored) at a time, so
// that a large count never holds more than this many records at once.
inline constexpr int64_t kGenerationBatch = 1000;

// Whether `count` devices can be generated: an error for a negative count
// ("Please specify correct number of devices to generate") and for one above
// kMaxGeneratedDevices ("Cannot generate N devices: at most 1000000 at a
// time").
common::Status CheckDeviceCount(int64_t count);

// `count` new device records with fresh serial numbers (GenerateIdentifier),
// drawn from `device_types` (the default families when empty); every choice
// comes from the shared pseudo-random source, so with -seed the same seed
// gives the same records (but for Device_assigned_date, the current time).
// Errors: a count CheckDeviceCount refuses, or a failure of the secure random
// source; no records are returned with an error.
common::Result<std::vector<Device>> GenerateRandomDevices(
    int64_t count, const std::vector<std::string>& device_types);

// Generates `count` devices as GenerateRandomDevices does, kGenerationBatch
// at a time, handing each batch to `use` in order (no call for a count of
// 0). Stops at the first error, of the count, the generator or `use`.
common::Status GenerateInBatches(
    int64_t count, const std::vector<std::string>& device_types,
    const std::function<common::Status(std::vector<Device>&& batch)>& use);

}  // namespace quorvel
