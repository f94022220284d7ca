/*
 * Encodes and decodes the store's zig-zag varints; ReadVarint undoes PutVarint and rejects fields
 * that run past kMaxVarintLen bytes or overflow 64 bits.
 */
#include "docstore/data/varint.h"

namespace docstore::data {

std::size_t PutVarint(std::uint8_t* out, std::int64_t value) {
  std::uint64_t u = ZigZag(value);
  std::size_t n = 0;
  // Each pass writes the low seven bits with the continuation bit set; for example, 200 zig-zags
  // to 400 and is written as 90 03.
  while (u >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(u) | 0x80;
    u >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(u);
  return n;
}

DecodedVarint ReadVarint(const std::uint8_t* in, std::size_t length) {
  if (length > kMaxVarintLen) length = kMaxVarintLen;
  std::uint64_t u = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t byte = in[i];
    if (byte < 0x80) {
      // The tenth byte may only carry the one remaining bit.
      if (i == kMaxVarintLen - 1 && byte > 1) return {};
      u |= static_cast<std::uint64_t>(byte) << shift;
      const auto half = static_cast<std::int64_t>(u >> 1);
      // An odd zig-zag value is negative: 3 gives half 1, and ~1 is -2.
      return {(u & 1) != 0 ? ~half : half, true};
    }
    u |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    shift += 7;
  }
  return {};
}

}  // namespace docstore::data
