// The text form of a JSON number.
//
// Every number this layer writes as a double goes through NumberText, and the
// document store hashes and compares numbers by the same text, so the two must
// never diverge: there is one implementation, here.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string>

namespace common::json {

// The shortest decimal digits that read back as the same double. Plain decimal
// when the decimal exponent e of the first significant digit satisfies
// -4 <= e < 6, otherwise d[.ddd]e±XX with at least two exponent digits:
//   1 -> 1, 2.5 -> 2.5, 123456 -> 123456, 1000000 -> 1e+06,
//   1234567 -> 1.234567e+06, 0.0001 -> 0.0001, 0.00001 -> 1e-05, -0.0 -> -0.
// REQUIRES: value is finite (NaN and infinities have no JSON form; callers
// that write JSON reject them first). For them the result is "NaN", "+Inf" or
// "-Inf", which is only good for messages.
std::string NumberText(double value);

// Appends NumberText(value) to out without a temporary string.
void AppendNumberText(std::string& out, double value);

}  // namespace common::json
