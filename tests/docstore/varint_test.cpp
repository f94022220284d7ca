/*
 * Checks the signed variable-length integer codec against fixed byte strings. Values are
 * zigzag-mapped (0→0, -1→1, 1→2) and written seven bits per byte, low bits first, with the high
 * bit meaning that another byte follows, so any 64-bit value takes one to ten bytes. Decoding must
 * refuse fields that end early, fields that run past ten bytes, and a tenth byte that overflows.
 */
#include "docstore/data/varint.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace docstore::data {
namespace {

struct VarintCase {
  std::int64_t value;
  std::vector<std::uint8_t> bytes;
};

TEST(Varint, EncodesAndDecodesKnownValues) {
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Worked example: 200 zigzags to 400 = 0x190; its low seven bits 0x10 go out with the high bit
  // set as 0x90, and the remaining 0x03 ends the field.
  const VarintCase cases[] = {
      {0, {0x00}},
      {4, {0x08}},
      {200, {0x90, 0x03}},
      {10485760, {0x80, 0x80, 0x80, 0x0A}},
      {-1, {0x01}},
      {1, {0x02}},
      {-65, {0x81, 0x01}},
      {65536, {0x80, 0x80, 0x08}},
      {kMax, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {kMin, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Bytes after the encoding must be left as they were.
    std::array<std::uint8_t, kMaxVarintLen + 2> out;
    out.fill(0xAA);
    const std::size_t n = PutVarint(out.data(), c.value);
    ASSERT_EQ(n, c.bytes.size());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), c.bytes);
    EXPECT_EQ(out[n], 0xAA);

    const DecodedVarint decoded = ReadVarint(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.value, c.value);
  }
}

TEST(Varint, RefusesDamagedOrUnfinishedEncodings) {
  struct DamagedCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t length;
  };
  // The tenth byte may hold only the one bit left of 64, so 0x02 would be a 65th bit.
  const DamagedCase cases[] = {
      {"ten continuation bytes", std::vector<std::uint8_t>(12, 0x80), 12},
      {"tenth byte too large", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 10},
      {"field ends before the last byte", {0x90, 0x03}, 1},
      {"empty field", {0x00}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadVarint(c.bytes.data(), c.length).ok);
  }
}

TEST(Varint, DecodingStopsAtTheFirstByteWithoutHighBit) {
  // The rest of a 10-byte field is whatever was there before.
  const std::uint8_t field[kMaxVarintLen] = {0x90, 0x03, 0x7F, 0xFF, 0x80, 0x01, 0, 0, 0, 0};
  const DecodedVarint decoded = ReadVarint(field, sizeof field);
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.value, 200);
}

}  // namespace
}  // namespace docstore::data
