// Signed varints: the encoding of a signed 64-bit integer used in every file
// of the store (record rooms, bucket links, entry keys and values). The value
// is zig-zag mapped (v >= 0 -> 2v, v < 0 -> -2v - 1) and written in groups of
// 7 bits, least significant first, with the high bit set on every byte but the
// last. Examples: 0 -> 00, 4 -> 08, 200 -> 90 03, 10485760 -> 80 80 80 0A.
// Byte layouts that use it: docs/STORE_FORMAT.md.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace docstore::data {

// Longest encoding, and the width of every varint field in the store's files.
inline constexpr std::size_t kMaxVarintLen = 10;

// The zig-zag value of `value` (v >= 0 -> 2v, v < 0 -> -2v - 1), in unsigned
// arithmetic: no signed overflow for the extremes. Its low seven bits are
// the low bits of the first byte of every encoding of `value`.
constexpr std::uint64_t ZigZag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0);
}

// Writes `value` at `out` (which has room for kMaxVarintLen bytes) and answers
// the number of bytes written. Bytes after the encoding are left untouched.
std::size_t PutVarint(std::uint8_t* out, std::int64_t value);

struct DecodedVarint {
  std::int64_t value = 0;
  // False when no byte without the high bit was found within the field, or
  // when the encoding does not fit 64 bits (damaged bytes).
  bool ok = false;
};

// Decodes the varint at the start of `in`, reading at most min(length,
// kMaxVarintLen) bytes.
DecodedVarint ReadVarint(const std::uint8_t* in, std::size_t length);

}  // namespace docstore::data
