// ASCII character helpers that do not depend on the C locale: protocol words
// (an HTTP scheme, "OAuth", JSON field names) and hexadecimal digits are ASCII
// whatever language the process runs in. Bytes outside ASCII are never
// letters or digits here.
//
// Header-only so that the JSON layer, which sits below the rest of common/,
// can use it too.
//
// Thread safety: pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace common {

// `c` with "A" to "Z" turned into "a" to "z"; every other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal when ASCII letter case is ignored.
constexpr bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The value (0 to 15) of the hexadecimal digit `c`, of either case, or -1
// when `c` is not one.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The index (0 to 7) of the first of the eight bytes at `p` that ends a run
// a JSON string can copy as it is: a quote, a backslash or a control
// character, and with `non_ascii_too` any byte above 0x7F as well; 8 when
// none of them is one. Eight bytes are tested at once: each test flags its
// bytes exactly, and a false flag (from a borrow, which runs upwards) can
// only stand above a true one, so the lowest flag is the answer.
inline std::size_t FirstJsonStringStop(const unsigned char* p, bool non_ascii_too) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  // The first byte in memory becomes the lowest.
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  const std::uint64_t quotes = word ^ (kOnes * '"');
  const std::uint64_t backslashes = word ^ (kOnes * '\\');
  std::uint64_t flags = ((quotes - kOnes) & ~quotes) | ((backslashes - kOnes) & ~backslashes) |
                        ((word - kOnes * 0x20) & ~word);
  if (non_ascii_too) flags |= word;
  const std::uint64_t found = flags & kHighs;
  if (found == 0) return 8;
  return static_cast<std::size_t>(std::countr_zero(found)) / 8;
}

// Steps from `p` over whole words of eight bytes that hold no stop (above):
// the first stop when a word holds one, else the start of the last few bytes
// (under eight), which the caller looks at one by one.
inline const unsigned char* SkipJsonStringWords(const unsigned char* p, const unsigned char* end,
                                                bool non_ascii_too) {
  while (end - p >= 8) {
    const std::size_t stop = FirstJsonStringStop(p, non_ascii_too);
    p += stop;
    if (stop < 8) break;
  }
  return p;
}

// Flags the bytes of `word` equal to `byte`: 0x80 in exactly those bytes,
// zero in every other bit (no borrow runs between bytes, so unlike the
// test above every flag is true and they can be counted).
inline std::uint64_t ExactByteFlags(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const std::uint64_t x = word ^ (kOnes * byte);
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The eight bytes at `p` as one word whose lowest byte is the first in memory.
inline std::uint64_t LoadLittleWord(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

}  // namespace common
