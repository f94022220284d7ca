#include "server/devices/device_text.h"

#include <optional>

#include "common/json/record.h"
#include "common/json/reindent.h"

namespace quorvel {
namespace {

// The stored key of the write sequence (store/device_listing.h), the one key
// of a stored record that is not a Device field.
constexpr std::string_view kSequenceKey = "listing_sequence";

std::optional<std::size_t> fieldOf(std::string_view key) {
  // Lengths and first letters tell most keys apart before any comparison.
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    const std::string_view candidate = kDeviceKeys[i];
    if (candidate.size() == key.size() && candidate[0] == key[0] && candidate == key) return i;
  }
  return std::nullopt;
}

// The position after the string literal whose opening quote is at `open`, or
// nothing when it holds an escape or is cut short: the quick reading copies
// only plain strings, which the writer writes back unchanged.
std::optional<std::size_t> plainStringEnd(std::string_view text, std::size_t open) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  for (const auto* p = begin + open + 1; p < end; ++p) {
    const unsigned char c = *p;
    if (c == '"') return static_cast<std::size_t>(p - begin) + 1;
    if (c == '\\' || c < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

// The quick reading: each field's quoted value as it stands in `stored`, or
// false for anything but a flat object of plain strings under the exact
// field keys (and a plain integer write sequence).
using FieldValues = std::array<std::string_view, kDeviceFieldCount>;
bool readPlainFields(std::string_view stored, FieldValues& values) {
  std::size_t i = 0;
  const auto at = [&](char c) { return i < stored.size() && stored[i] == c; };
  if (!at('{')) return false;
  ++i;
  if (at('}')) return false;  // a record always has members
  for (;;) {
    if (!at('"')) return false;
    const auto key_end = plainStringEnd(stored, i);
    if (!key_end) return false;
    const std::string_view key = stored.substr(i + 1, *key_end - i - 2);
    i = *key_end;
    if (!at(':')) return false;
    ++i;
    if (key == kSequenceKey) {
      const std::size_t digits = i;
      while (i < stored.size() && stored[i] >= '0' && stored[i] <= '9')
        ++i;
      if (i == digits) return false;
    } else {
      const auto field = fieldOf(key);
      if (!field || !values[*field].empty() || !at('"')) return false;
      const auto value_end = plainStringEnd(stored, i);
      if (!value_end) return false;
      values[*field] = stored.substr(i, *value_end - i);
      i = *value_end;
    }
    if (at('}')) break;
    if (!at(',')) return false;
    ++i;
  }
  // Only the padding of the stored record may follow.
  for (++i; i < stored.size(); ++i) {
    if (stored[i] != ' ') return false;
  }
  return true;
}

// Field i is the quoted integer Mod_timestamp; every other field is a string.
bool isQuotedIntegerField(std::size_t i) {
  return kDeviceKeys[i] == "mod_timestamp";
}

// Whether the quick reading can take the quoted integer `quoted` of an
// omitted field as it stands: a plain integer literal well inside int64, so
// that decoding it could not fail.
bool isPlainQuotedInteger(std::string_view quoted) {
  std::string_view digits = quoted.substr(1, quoted.size() - 2);
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void newLine(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(2 * depth), ' ');
}

common::Status appendDecoded(std::string& out, std::string_view stored, DeviceFieldSet omitted,
                             std::string* indented, int depth) {
  auto document = common::json::Parse(stored);
  if (!document) return common::Fail(document.error());
  if (!document->is_object()) return common::Fail("json: stored document is not an object");
  Device device;
  if (auto decoded = common::json::DecodeValue(*document, device); !decoded) return decoded;
  ClearDeviceFields(device, omitted);
  auto text = common::json::Encode(device);
  if (!text) return common::Fail(text.error());
  out.append(*text);
  if (indented != nullptr) common::json::AppendReindented(*indented, *text, depth);
  return common::Ok();
}

}  // namespace

void ClearDeviceFields(Device& device, DeviceFieldSet fields) {
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        ((fields.contains(i++) ? void(device.*(field.member) = {}) : void()), ...);
      },
      Device::kJsonFields);
}

common::Status AppendDeviceAnswerText(std::string& out, std::string_view stored,
                                      DeviceFieldSet omitted, std::string* indented, int depth) {
  FieldValues values{};
  bool quick = readPlainFields(stored, values);
  // A quoted integer is written back by the decoder's rules; an omitted one
  // need only be one that decodes.
  for (std::size_t i = 0; quick && i < kDeviceFieldCount; ++i) {
    if (!isQuotedIntegerField(i) || values[i].empty()) continue;
    quick = omitted.contains(i) && isPlainQuotedInteger(values[i]);
  }
  if (!quick) return appendDecoded(out, stored, omitted, indented, depth);
  out.push_back('{');
  if (indented != nullptr) indented->push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    std::string_view value = values[i];
    if (value.empty()) value = "\"\"";  // absent from the record: the empty string
    if (omitted.contains(i) || (kDeviceOmitsEmpty[i] && value == "\"\"")) continue;
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(kDeviceKeys[i]);
    out.append("\":");
    out.append(value);
    if (indented != nullptr) {
      if (!first) indented->push_back(',');
      newLine(*indented, depth + 1);
      indented->push_back('"');
      indented->append(kDeviceKeys[i]);
      indented->append("\": ");
      indented->append(value);
    }
    first = false;
  }
  out.push_back('}');
  if (indented != nullptr) {
    newLine(*indented, depth);  // a device always has its serial number
    indented->push_back('}');
  }
  return common::Ok();
}

}  // namespace quorvel
