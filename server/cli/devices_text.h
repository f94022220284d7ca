// The indented {"devices": [...]} text of many devices, made a batch at a
// time: createdevice writes a million devices without holding a million
// records, and the text is byte for byte what encoding all of them at once
// as a Devices object, indented by two spaces, gives.
//
// Thread safety: one writer belongs to one thread.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/devices/device.h"

namespace quorvel {

class DevicesTextWriter {
 public:
  // `sink` receives the text in pieces, in order; its first error ends the
  // writing (Add and Finish return it).
  explicit DevicesTextWriter(std::function<common::Status(std::string_view)> sink)
      : sink_(std::move(sink)) {}

  // Appends the batch's devices to the list.
  common::Status Add(const std::vector<Device>& batch);
  // Closes the list: after no device at all the text is "{}", as the
  // "devices" key is left out when empty.
  common::Status Finish();

 private:
  std::function<common::Status(std::string_view)> sink_;
  bool any_ = false;
};

}  // namespace quorvel
