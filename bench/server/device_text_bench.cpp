// A device's answer form rendered straight from its stored text (the way
// fetch and sync pages are made) against decoding the stored text into a
// Device and encoding it again (the way they were made before), measured in
// the same run on the same records, in both layouts as a page needs them.
// Usage: device_text_bench [records]   (default: 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/server/bench_support.h"
#include "common/json/reader.h"
#include "common/json/record.h"
#include "common/json/reindent.h"
#include "common/json/writer.h"
#include "server/devices/device_text.h"
#include "server/devices/generator.h"

namespace {

constexpr quorvel::DeviceFieldSet kFetchOmits = {"response_status", "op_type", "op_date",
                                                 "mod_timestamp",   "os",      "device_family"};

// The stored form of generated devices, as the store keeps them: a generic
// object of their fields and the write sequence, its keys in ascending order.
std::vector<std::string> storedDevices(int count) {
  auto devices = quorvel::GenerateRandomDevices(count, {}).value();
  std::vector<std::string> stored;
  stored.reserve(devices.size());
  int64_t sequence = 1;
  for (const quorvel::Device& device : devices) {
    common::json::Value document =
        common::json::Parse(common::json::Encode(device).value()).value();
    document.as_object()["listing_sequence"] = sequence++;
    stored.push_back(common::json::Write(document).value());
  }
  return stored;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (count <= 0 || count > quorvel::kMaxGeneratedDevices) return 2;
  const std::vector<std::string> stored = storedDevices(count);
  std::string compact, indented;
  compact.reserve(stored.size() * 600);
  indented.reserve(stored.size() * 900);
  const double rendered = bench::best(5, [&] {
    compact.clear();
    indented.clear();
    for (const std::string& text : stored)
      (void)quorvel::AppendDeviceAnswerText(compact, text, kFetchOmits, &indented, 2);
  });
  const double decoded = bench::best(5, [&] {
    compact.clear();
    indented.clear();
    for (const std::string& text : stored) {
      quorvel::Device device;
      (void)common::json::Decode(text, device);
      quorvel::ClearDeviceFields(device, kFetchOmits);
      const std::string encoded = common::json::Encode(device).value();
      compact += encoded;
      common::json::AppendReindented(indented, encoded, 2);
    }
  });
  std::printf("%d stored devices, both layouts\n", count);
  std::printf("  rendered from the stored text: %.0f ns a device\n", rendered * 1e9 / count);
  std::printf("  decoded and encoded again:     %.0f ns a device\n", decoded * 1e9 / count);
  std::printf("  ratio rendered / decoded:      %.3f\n", rendered / decoded);
  return 0;
}
