#include "server/cli/devices_text.h"

#include <string>

#include "common/json/record.h"

namespace quorvel {
namespace {

// What the indented encoding of a Devices object puts around its elements.
constexpr std::string_view kOpening = "{\n  \"devices\": [\n";
constexpr std::string_view kClosing = "\n  ]\n}";

}  // namespace

common::Status DevicesTextWriter::Add(const std::vector<Device>& batch) {
  if (batch.empty()) return common::Ok();
  // The batch encoded as a whole object has its elements at the depth the
  // whole list needs; only the opening and closing are cut off.
  auto text = common::json::Encode(Devices{batch}, common::json::Layout::kIndented);
  if (!text) return common::Fail(text.error());
  if (!text->starts_with(kOpening) || !text->ends_with(kClosing)) {
    return common::Fail("devices: unexpected encoding");
  }
  const std::string_view elements = std::string_view(*text).substr(
      kOpening.size(), text->size() - kOpening.size() - kClosing.size());
  if (auto written = sink_(any_ ? ",\n" : kOpening); !written) return written;
  any_ = true;
  return sink_(elements);
}

common::Status DevicesTextWriter::Finish() {
  return sink_(any_ ? kClosing : "{}");
}

}  // namespace quorvel
