/*
 * Converts bytes to standard Base64 text and back. Encoding takes three bytes at a time as one
 * 24-bit group and writes four six-bit characters, filling out a final one or two bytes with "=".
 * Decoding first drops line breaks, then rebuilds each group of four characters and writes back
 * three bytes, less one for each padding character. Both directions share one alphabet; a
 * 256-entry table built at compile time maps each byte back to its value.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace common {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each alphabet character; -1 for every other byte.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  // Every byte the loop below does not overwrite stays -1, so decoding rejects a foreign character
  // with one test.
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes gives four characters, e.g. 4 bytes reserve (4 + 2) / 3 * 4
  // = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6)
      out.push_back(kAlphabet[(group >> shift) & 63]);
  }
  // One or two bytes may be left; e.g. "M" (0x4D) gives the group 0x4D0000 and so "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // A cut-off input such as "TQ=" is refused here.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int padding = 0;
    uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      if (c == '=') {
        // Padding fills only the last one or two places of the last group.
        if (!last || j < 2) return std::nullopt;
        ++padding;
        // Shifting in zero bits keeps the three bytes at bits 16, 8 and 0 however many places are
        // padding.
        group <<= 6;
        continue;
      }
      const int value = kValues[static_cast<unsigned char>(c)];
      // A letter after "=" in the same group, as in "TQ=A", is refused.
      if (value < 0 || padding > 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(value);
    }
    // Each padding character drops one trailing byte: "TQ==" yields the single byte 0x4D.
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace common
