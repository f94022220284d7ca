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

// The fields by key length, a few field numbers each, so that finding a
// key's field costs a look-up and a comparison or two whatever order the
// keys come in (the store writes them in ascending order, not field order).
constexpr std::size_t kLongestKey = 24;
constexpr std::size_t kSameLengthKeys = 4;
using FieldsOfLength = std::array<std::array<std::uint8_t, kSameLengthKeys>, kLongestKey + 1>;
constexpr FieldsOfLength MakeFieldsByLength() {
  FieldsOfLength table{};
  for (auto& fields : table)
    fields.fill(static_cast<std::uint8_t>(kDeviceFieldCount));
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    auto& fields = table[kDeviceKeys[i].size()];  // out of range: no build
    std::size_t n = 0;
    while (fields[n] != kDeviceFieldCount)
      ++n;
    fields[n] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr FieldsOfLength kFieldsByLength = MakeFieldsByLength();

// Whether two texts of the same short length (at most kLongestKey) are
// equal, by overlapping words of eight bytes rather than a library call.
bool sameShortText(const char* a, const char* b, std::size_t size) {
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (size < 8) {
    for (std::size_t i = 0; i < size; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return word(a) == word(b) && word(a + size - 8) == word(b + size - 8) &&
         (size <= 16 || word(a + 8) == word(b + 8));
}

// The field whose key is `key`, or kDeviceFieldCount for none.
std::size_t fieldOf(std::string_view key) {
  if (key.size() > kLongestKey) return kDeviceFieldCount;
  for (std::uint8_t i : kFieldsByLength[key.size()]) {
    if (i == kDeviceFieldCount) break;
    if (sameShortText(kDeviceKeys[i].data(), key.data(), key.size())) return i;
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
      const std::size_t field = fieldOf(key);
      if (field == kDeviceFieldCount || !values[field].empty() || !at('"')) return false;
      const std::size_t value_end = plainStringEnd(stored, i);
      if (value_end == kNotPlain) return false;
      values[field] = stored.substr(i, value_end - i);
      i = value_end;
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

// Texts of a few bytes are copied by a fixed move of kCopyWidth bytes,
// which the compiler makes two vector moves instead of a library call; what
// lands past the text is written over by what follows, and the rooms the
// texts go into keep kCopyWidth bytes spare at their end. `wide` says that
// kCopyWidth bytes can be read at `from`.
constexpr std::size_t kCopyWidth = 32;
char* copyText(char* to, const char* from, std::size_t size, bool wide) {
  if (wide && size <= kCopyWidth) {
    std::memcpy(to, from, kCopyWidth);
  } else {
    std::memcpy(to, from, size);
  }
  return to + size;
}

using PaddedText = std::array<char, kCopyWidth>;
constexpr PaddedText kSpaces = [] {
  PaddedText spaces{};
  spaces.fill(' ');
  return spaces;
}();
char* writeSpaces(char* to, std::size_t count) {
  if (count > kCopyWidth) {
    std::memset(to, ' ', count);
    return to + count;
  }
  return copyText(to, kSpaces.data(), count, true);
}

// The empty string's quotes, readable kCopyWidth wide.
constexpr PaddedText kEmptyString = {'"', '"'};

// Each field's member opening in both layouts ("key": and "key": with a
// space), padded for wide copies.
struct MemberOpening {
  PaddedText bytes{};
  std::size_t size = 0;
};
using MemberOpenings = std::array<MemberOpening, kDeviceFieldCount>;
constexpr MemberOpenings MakeMemberOpenings(std::string_view after_key) {
  MemberOpenings openings{};
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    MemberOpening& opening = openings[i];
    const auto put = [&](std::string_view text) {
      for (char c : text)
        opening.bytes[opening.size++] = c;  // past the width: no build
    };
    put("\"");
    put(kDeviceKeys[i]);
    put(after_key);
  }
  return openings;
}
constexpr MemberOpenings kCompactKeys = MakeMemberOpenings("\":");
constexpr MemberOpenings kIndentedKeys = MakeMemberOpenings("\": ");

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
    if (values[i].empty()) values[i] = std::string_view(kEmptyString.data(), 2);
    if (omitted.contains(i) || (kDeviceOmitsEmpty[i] && values[i] == "\"\"")) continue;
    written[count++] = i;
  }
  // A value can be copied wide when kCopyWidth bytes can be read from its
  // start: the stored text (or the padded empty string) holds them.
  const char* const stored_end = stored.data() + stored.size();
  const auto copyValue = [&](char* to, std::string_view value) {
    const bool wide = value.data() == kEmptyString.data() ||
                      static_cast<std::size_t>(stored_end - value.data()) >= kCopyWidth;
    return copyText(to, value.data(), value.size(), wide);
  };
  const auto writeCompact = [&](char* w) {
    *w++ = '{';
    for (std::size_t n = 0; n < count; ++n) {
      const std::size_t i = written[n];
      if (n > 0) *w++ = ',';
      w = copyText(w, kCompactKeys[i].bytes.data(), kCompactKeys[i].size, true);
      w = copyValue(w, values[i]);
    }
    *w++ = '}';
    return w;
  };
  // Each output is written in one go into room made for it: the compact
  // member text is never longer than the stored one, but for a serial
  // number the record lacks; the wide copies need kCopyWidth more.
  // The writes start at the text's old end, taken before the call: when the
  // string grows, g++ 12's library hands the callback the new capacity in
  // place of the size asked for, so the size argument cannot place them.
  const std::size_t compact_room = stored.size() + 32;
  const std::size_t compact_start = out.size();
  out.resize_and_overwrite(compact_start + compact_room + kCopyWidth, [&](char* data, std::size_t) {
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
      w = writeSpaces(w, member_indent);
      w = copyText(w, kIndentedKeys[i].bytes.data(), kIndentedKeys[i].size, true);
      w = copyValue(w, values[i]);
    }
    *w++ = '\n';  // a device always has its serial number
    w = writeSpaces(w, member_indent - 2);
    *w++ = '}';
    return w;
  };
  const std::size_t indented_room =
      compact_room + kDeviceFieldCount * (member_indent + 2) + member_indent + 2;
  const std::size_t indented_start = indented->size();
  indented->resize_and_overwrite(
      indented_start + indented_room + kCopyWidth, [&](char* data, std::size_t) {
        return static_cast<std::size_t>(writeIndented(data + indented_start) - data);
      });
  return common::Ok();
}

}  // namespace quorvel
