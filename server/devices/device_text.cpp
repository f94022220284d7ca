#include "server/devices/device_text.h"

#include <cstring>
#include <optional>

#include "common/ascii.h"
#include "common/json/record.h"
#include "common/json/reindent.h"

namespace quorvel {
namespace {

// The stored key of the write sequence (store/device_listing.h), the one key
// of a stored record that is not a Device field.
constexpr std::string_view kSequenceKey = "listing_sequence";

// The field whose key is `key`, or kDeviceFieldCount for none. Stored
// records keep their keys in field order, so the search starts at `from`,
// the field after the one before, and mostly ends there.
std::size_t fieldOf(std::string_view key, std::size_t from) {
  for (std::size_t n = 0; n < kDeviceFieldCount; ++n) {
    const std::size_t i = (from + n) % kDeviceFieldCount;
    const std::string_view candidate = kDeviceKeys[i];
    // Lengths and first letters tell most keys apart before any comparison.
    if (candidate.size() == key.size() && candidate[0] == key[0] && candidate == key) return i;
  }
  return kDeviceFieldCount;
}

// The position after the string literal whose opening quote is at `open`, or
// kNotPlain when it holds an escape or is cut short: the quick reading copies
// only plain strings, which the writer writes back unchanged. (A plain number
// rather than an optional: g++ returns an optional through memory in a way
// that stalls the caller's read of it, once for every key and value.)
constexpr std::size_t kNotPlain = std::string_view::npos;
std::size_t plainStringEnd(std::string_view text, std::size_t open) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  // Eight bytes at a time first: the usual value has none of the three.
  for (const auto* p = common::SkipJsonStringWords(begin + open + 1, end, /*non_ascii_too=*/false);
       p < end; ++p) {
    const unsigned char c = *p;
    if (c == '"') return static_cast<std::size_t>(p - begin) + 1;
    if (c == '\\' || c < 0x20) return kNotPlain;
  }
  return kNotPlain;
}

// The quick reading: each field's quoted value as it stands in `stored`, or
// false for anything but a flat object of plain strings under the exact
// field keys (and a plain integer write sequence).
using FieldValues = std::array<std::string_view, kDeviceFieldCount>;
bool readPlainFields(std::string_view stored, FieldValues& values) {
  std::size_t i = 0;
  std::size_t next_field = 0;
  const auto at = [&](char c) { return i < stored.size() && stored[i] == c; };
  if (!at('{')) return false;
  ++i;
  if (at('}')) return false;  // a record always has members
  for (;;) {
    if (!at('"')) return false;
    const std::size_t key_end = plainStringEnd(stored, i);
    if (key_end == kNotPlain) return false;
    const std::string_view key = stored.substr(i + 1, key_end - i - 2);
    i = key_end;
    if (!at(':')) return false;
    ++i;
    if (key == kSequenceKey) {
      const std::size_t digits = i;
      while (i < stored.size() && stored[i] >= '0' && stored[i] <= '9')
        ++i;
      if (i == digits) return false;
    } else {
      const std::size_t field = fieldOf(key, next_field);
      if (field == kDeviceFieldCount || !values[field].empty() || !at('"')) return false;
      const std::size_t value_end = plainStringEnd(stored, i);
      if (value_end == kNotPlain) return false;
      values[field] = stored.substr(i, value_end - i);
      i = value_end;
      next_field = field + 1;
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
  // The members written, in field order. The serial number is written even
  // when the record lacks it.
  std::array<std::size_t, kDeviceFieldCount> written;
  std::size_t count = 0;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    if (values[i].empty()) values[i] = "\"\"";
    if (omitted.contains(i) || (kDeviceOmitsEmpty[i] && values[i] == "\"\"")) continue;
    written[count++] = i;
  }
  // Each output is written in one go into room made for it: the compact
  // member text is never longer than the stored one, but for a serial
  // number the record lacks.
  const auto copy = [](char* to, std::string_view text) {
    std::memcpy(to, text.data(), text.size());
    return to + text.size();
  };
  const auto writeCompact = [&](char* w) {
    *w++ = '{';
    for (std::size_t n = 0; n < count; ++n) {
      const std::size_t i = written[n];
      if (n > 0) *w++ = ',';
      *w++ = '"';
      w = copy(w, kDeviceKeys[i]);
      *w++ = '"';
      *w++ = ':';
      w = copy(w, values[i]);
    }
    *w++ = '}';
    return w;
  };
  // The writes start at the text's old end, taken before the call: when the
  // string grows, g++ 12's library hands the callback the new capacity in
  // place of the size asked for, so the size argument cannot place them.
  const std::size_t compact_room = stored.size() + 32;
  const std::size_t compact_start = out.size();
  out.resize_and_overwrite(compact_start + compact_room, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(writeCompact(data + compact_start) - data);
  });
  if (indented == nullptr) return common::Ok();
  const std::size_t member_indent = static_cast<std::size_t>(2 * (depth + 1));
  const auto writeIndented = [&](char* w) {
    *w++ = '{';
    for (std::size_t n = 0; n < count; ++n) {
      const std::size_t i = written[n];
      if (n > 0) *w++ = ',';
      *w++ = '\n';
      std::memset(w, ' ', member_indent);
      w += member_indent;
      *w++ = '"';
      w = copy(w, kDeviceKeys[i]);
      w = copy(w, "\": ");
      w = copy(w, values[i]);
    }
    *w++ = '\n';  // a device always has its serial number
    std::memset(w, ' ', member_indent - 2);
    w += member_indent - 2;
    *w++ = '}';
    return w;
  };
  const std::size_t indented_room =
      compact_room + kDeviceFieldCount * (member_indent + 2) + member_indent + 2;
  const std::size_t indented_start = indented->size();
  indented->resize_and_overwrite(indented_start + indented_room, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(writeIndented(data + indented_start) - data);
  });
  return common::Ok();
}

}  // namespace quorvel
