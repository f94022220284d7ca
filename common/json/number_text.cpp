#include "common/json/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace common::json {

namespace {

// Widest exponent at which the plain decimal form is used; see the header.
constexpr int kMinPlainExponent = -4;
constexpr int kMaxPlainExponent = 5;

}  // namespace

void AppendNumberText(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX. The
  // exponent form we want is exactly that text, so only the plain form needs
  // rebuilding from the digits.
  char buf[40];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 40 bytes hold any double in scientific form
  const char* e_pos = buf;
  while (e_pos != end && *e_pos != 'e')
    ++e_pos;
  int exponent = 0;  // from "e+06" / "e-05"; from_chars takes no '+'
  const char* exponent_digits = e_pos + 1;
  if (*exponent_digits == '+') ++exponent_digits;
  std::from_chars(exponent_digits, end, exponent);
  if (exponent < kMinPlainExponent || exponent > kMaxPlainExponent) {
    out.append(buf, end);
    return;
  }

  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int count = 0;
  for (; p != e_pos; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  const int integer_digits = exponent + 1;
  if (count <= integer_digits) {
    out.append(digits, count);
    out.append(static_cast<size_t>(integer_digits - count), '0');
    return;
  }
  out.append(digits, integer_digits);
  out += '.';
  out.append(digits + integer_digits, count - integer_digits);
}

std::string NumberText(double value) {
  std::string out;
  AppendNumberText(out, value);
  return out;
}

}  // namespace common::json
