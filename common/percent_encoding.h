// Percent-encoding of text (RFC 3986) and its two readings in this program:
// OAuth parameter values, where "+" is a plus and an escape that is not one
// is kept as written, and URL query components, where "+" is a space and an
// escape that is not one makes the whole component unreadable.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// ASCII letters, digits and "-._~" are kept; every other byte becomes "%"
// and two upper-case hexadecimal digits. This is also OAuth's encoding.
std::string PercentEncode(std::string_view text);

// Undoes PercentEncode leniently: every "%" followed by two hexadecimal
// digits (either case) becomes that byte; anything else, a "%" without two
// digits included ("100%", "%G1"), is kept as it is. "+" stays "+".
std::string PercentDecode(std::string_view text);

// Decodes one name or value of a URL query: "+" is a space and every "%"
// must be followed by two hexadecimal digits (either case); nullopt when one
// is not ("%G1", a trailing "%" or "%4"), since guessing could turn a
// mistyped parameter into another one.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace common
