// The device record: one device that the simulated service holds for the
// organisation, in the JSON form every document that carries a device uses
// (API answers, configuration files, control requests, stored documents),
// and `Devices`, the wrapper {"devices": [...]} for a bare list of them.
//
// Thread safety: plain values; a record shared between threads needs its
// owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"

namespace quorvel {

// Every text field is empty when not set. Only `Serial_number` is always
// written; the others are left out of the JSON when empty.
struct Device {
  std::string Serial_number;  // the key by which devices are found
  std::string Model;
  std::string Description;  // the generator sets it to `Model`
  std::string Color;        // upper case, e.g. "SPACE GRAY"
  std::string Asset_tag;
  std::string Profile_status;  // "empty", "assigned" or "removed"
  std::string Profile_uuid;
  std::string Profile_assign_time;   // time string
  std::string Profile_push_time;     // time string, carried unchanged
  std::string Device_assigned_date;  // time string
  std::string OS;                    // "Orvis" or "Kalder"
  std::string Device_family;         // device type, in the letter case given
  std::string Device_assigned_by;    // mail address
  std::string Response_status;       // carried unchanged
  std::string Op_type;               // last change by the store: "added", "modified", "deleted"
  std::string Op_date;               // time string of that change
  int64_t Mod_timestamp = 0;         // seconds since the epoch of that change

  // The document ID of the record in the store collection it was read from
  // or inserted into; 0 for a record that has not been stored. Private to the
  // process: it has no row in the field table, so JSON never carries it.
  int64_t id = 0;
  // The store's write sequence of the record: where it stands among the
  // records of its second, earlier writes first (see device_listing.h). 0
  // for a record that has not been stored; private like `id`.
  int64_t sequence = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("serial_number", &Device::Serial_number),
      common::json::Field("model", &Device::Model, common::json::kOmitEmpty),
      common::json::Field("description", &Device::Description, common::json::kOmitEmpty),
      common::json::Field("color", &Device::Color, common::json::kOmitEmpty),
      common::json::Field("asset_tag", &Device::Asset_tag, common::json::kOmitEmpty),
      common::json::Field("profile_status", &Device::Profile_status, common::json::kOmitEmpty),
      common::json::Field("profile_uuid", &Device::Profile_uuid, common::json::kOmitEmpty),
      common::json::Field("profile_assign_time", &Device::Profile_assign_time,
                          common::json::kOmitEmpty),
      common::json::Field("profile_push_time", &Device::Profile_push_time,
                          common::json::kOmitEmpty),
      common::json::Field("device_assigned_date", &Device::Device_assigned_date,
                          common::json::kOmitEmpty),
      common::json::Field("os", &Device::OS, common::json::kOmitEmpty),
      common::json::Field("device_family", &Device::Device_family, common::json::kOmitEmpty),
      common::json::Field("device_assigned_by", &Device::Device_assigned_by,
                          common::json::kOmitEmpty),
      common::json::Field("response_status", &Device::Response_status, common::json::kOmitEmpty),
      common::json::Field("op_type", &Device::Op_type, common::json::kOmitEmpty),
      common::json::Field("op_date", &Device::Op_date, common::json::kOmitEmpty),
      // Written and read as decimal digits in quotes; a bare number is refused.
      common::json::Field("mod_timestamp", &Device::Mod_timestamp,
                          common::json::kOmitEmpty | common::json::kAsString));
};

// The list wrapper {"devices": [...]}; an empty list is written as {}.
struct Devices {
  std::vector<Device> Devices;

  // Qualified: inside the class the bare name is the member.
  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("devices", &quorvel::Devices::Devices, common::json::kOmitEmpty));

  // The listing order, as a sortable sequence (ListingLess). REQUIRES: i and
  // j are below Len().
  std::size_t Len() const { return Devices.size(); }
  void Swap(std::size_t i, std::size_t j);
  bool Less(std::size_t i, std::size_t j) const;
};

// The listing order of two records: ascending Mod_timestamp; inside one
// second the order of the writes (ascending write sequence), and records
// that carry no sequence by ascending record ID. The order of every device
// or change listing; nothing sorts devices by serial number.
bool ListingLess(const Device& a, const Device& b);
// Sorts `devices` in the listing order.
void SortDevices(std::vector<Device>& devices);

// 2n upper-case hexadecimal digits from n bytes of the secure random source,
// or the source's error (also when n is negative). For values a client must
// not guess, seed or not: session tokens use n = 64.
common::Result<std::string> GenerateUUID(int n);
// The same, for values made while the program starts: a failure of the
// source ends the program (status 1, the error on standard error).
std::string GenerateUUID_panic(int n);

// The same form, for the identifiers the simulator makes for devices and
// profiles (serial numbers and assigner names n = 9, profile UUIDs n = 8):
// in a run started with -seed from the seeded pseudo-random source, so that
// a replay repeats them; otherwise from the secure source, as GenerateUUID.
common::Result<std::string> GenerateIdentifier(int n);
// GenerateIdentifier for values made while the program starts; a failure
// ends the program as GenerateUUID_panic does.
std::string GenerateIdentifier_panic(int n);

// The records of `list` (copies) by serial number; of two records with the
// same serial number the later in the list wins.
std::map<std::string, Device> DevicesBySerialNumber(const std::vector<Device>& list);

// The random generator lives in generator.h.

}  // namespace quorvel
