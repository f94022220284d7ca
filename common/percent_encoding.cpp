#include "common/percent_encoding.h"

#include "common/ascii.h"

namespace common {
namespace {

// What "+" means in the text being decoded.
enum class Plus { kPlus, kSpace };
// What becomes of a "%" that is not followed by two hexadecimal digits.
enum class BadEscape { kKeep, kRefuse };

std::optional<std::string> decode(std::string_view text, Plus plus, BadEscape bad_escape) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == Plus::kSpace) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    const int high = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (bad_escape == BadEscape::kRefuse) {
      return std::nullopt;
    } else {
      // Only the "%" is taken as written: what follows it may still start
      // an escape ("%%41" is "%A").
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  // Keeping bad escapes, the decoding never fails.
  return *decode(text, Plus::kPlus, BadEscape::kKeep);
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  return decode(text, Plus::kSpace, BadEscape::kRefuse);
}

}  // namespace common
