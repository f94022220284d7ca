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

bool ListingLess(const Device& a, const Device& b) {
  if (a.Mod_timestamp != b.Mod_timestamp) return a.Mod_timestamp < b.Mod_timestamp;
  return a.id < b.id;
}

void SortDevices(std::vector<Device>& devices) {
  std::sort(devices.begin(), devices.end(), ListingLess);
}

namespace {

// 2n upper-case hexadecimal digits of the n bytes `source` gives.
common::Result<std::string> hexIdentifier(int n,
                                          common::Result<std::string> (*source)(std::size_t)) {
  if (n < 0) return common::Fail("GenerateUUID: negative byte count");
  auto bytes = source(static_cast<std::size_t>(n));
  if (!bytes) return common::Fail(bytes.error());
  if (bytes->size() < static_cast<std::size_t>(n)) {
    return common::Fail("random source delivered too few bytes");
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes->size() * 2);
  for (unsigned char byte : *bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return hex;
}

std::string orEnd(common::Result<std::string> made) {
  if (!made) failIf(made.error());
  return std::move(*made);
}

}  // namespace

common::Result<std::string> GenerateUUID(int n) {
  return hexIdentifier(n, common::random::SecureBytes);
}

std::string GenerateUUID_panic(int n) {
  return orEnd(GenerateUUID(n));
}

common::Result<std::string> GenerateIdentifier(int n) {
  return hexIdentifier(n, common::random::IdentifierBytes);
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
