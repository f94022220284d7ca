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

#include <cstddef>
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

}  // namespace common
