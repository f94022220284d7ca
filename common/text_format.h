// Printf-style formatting with the verbs the program's messages use:
//   %v   a value in its default form        %s  a string (same as %v)
//   %#v  a value in its detailed form       %d  an integer (same as %v)
//   %q   a double-quoted, escaped string    %%  a percent sign
// Strings are detailed as quoted text; types that want a detailed form of
// their own provide `std::string FormatDetailed(const T&)` (found by ADL) and
// optionally `std::string FormatPlain(const T&)`.
//
// Thread safety: pure functions.
#pragma once

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace common {

// Double-quotes text, escaping quotes, backslashes and control characters.
std::string Quote(std::string_view text);
// Shortest text of a double, as the JSON writer prints numbers.
std::string FormatDouble(double value);

// One argument of Sprintf, rendered in its two forms.
struct FormatArg {
  std::string plain;     // %v, %s, %d
  std::string detailed;  // %#v, %q

  template <class T>
  FormatArg(const T& value) {  // NOLINT: implicit on purpose, Sprintf builds these
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      plain = std::string(std::string_view(value));
      detailed = Quote(plain);
    } else if constexpr (std::is_same_v<T, bool>) {
      plain = detailed = value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      plain = detailed = std::to_string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
      plain = detailed = FormatDouble(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, Error>) {
      plain = value.message;
      detailed = Quote(value.message);
    } else if constexpr (requires { FormatPlain(value); }) {
      plain = FormatPlain(value);
      detailed = FormatDetailed(value);
    } else {
      plain = detailed = FormatDetailed(value);
    }
  }
};

// Formats with already rendered arguments; missing or extra arguments are
// marked in the output ("%!v(MISSING)", "%!(EXTRA ...)") rather than dropped.
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FormatArg rendered[] = {FormatArg(args)...};
    return FormatArgs(format, rendered);
  }
}

}  // namespace common
