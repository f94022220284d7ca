/*
 * Implements the listing order of device records, both as a comparator and as a sortable Devices
 * sequence, along with identifier generators whose _panic variants end the program on failure, and
 * a serial-number index over a list of devices.
 */
#include "server/devices/device.h"

#include <algorithm>
#include <utility>

#include "common/random.h"
#include "server/base/debug.h"

namespace quorvel {

void Devices::Swap(std::size_t i, std::size_t j) {
  std::swap(Devices[i], Devices[j]);
}

bool Devices::Less(std::size_t i, std::size_t j) const {
  return ListingLess(Devices[i], Devices[j]);
}

// Example: records at Mod_timestamp 100 with sequences 2 and 5 sort 2 first; when both have
// sequence 0, the lower id comes first.
bool ListingLess(const Device& a, const Device& b) {
  if (a.Mod_timestamp != b.Mod_timestamp) return a.Mod_timestamp < b.Mod_timestamp;
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  return a.id < b.id;
}

void SortDevices(std::vector<Device>& devices) {
  std::sort(devices.begin(), devices.end(), ListingLess);
}

namespace {

std::string orEnd(common::Result<std::string> made) {
  // failIf gets the error; the header says a failure of the source ends the program here.
  if (!made) failIf(made.error());
  return std::move(*made);
}

}  // namespace

common::Result<std::string> GenerateUUID(int n) {
  // A negative count is refused before the cast, since casting -1 to size_t would ask for an
  // enormous count.
  if (n < 0) return common::Fail("GenerateUUID: negative byte count");
  return common::random::SecureHex(static_cast<std::size_t>(n), /*upper_case=*/true);
}

std::string GenerateUUID_panic(int n) {
  return orEnd(GenerateUUID(n));
}

common::Result<std::string> GenerateIdentifier(int n) {
  if (n < 0) return common::Fail("GenerateIdentifier: negative byte count");
  return common::random::IdentifierHex(static_cast<std::size_t>(n));
}

std::string GenerateIdentifier_panic(int n) {
  return orEnd(GenerateIdentifier(n));
}

std::map<std::string, Device> DevicesBySerialNumber(const std::vector<Device>& list) {
  std::map<std::string, Device> by_serial;
  for (const Device& device : list)
    by_serial.insert_or_assign(device.Serial_number, device);
  return by_serial;
}

}  // namespace quorvel
