/*
 * Expands printf-style verbs over arguments that arrive already rendered in both forms, so the
 * formatting here never depends on argument types.
 */
#include "common/text_format.h"

#include <cstdio>

#include "common/json/number_text.h"

namespace common {

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and DEL become \x with two lower-case hex digits; bytes from 0x80 up
        // pass through unchanged.
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatDouble(double value) {
  return json::NumberText(value);
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone '%' at the very end is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    bool detailed = false;
    if (verb == '#' && i + 1 < format.size()) {
      detailed = true;
      verb = format[++i];
    }
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // A verb past the last argument consumes nothing: "%v %v" with the single argument 1 gives "1
    // %!v(MISSING)".
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    // Every verb letter except 'q', or one after '#', picks the plain form, so %d, %s and %x print
    // the same text.
    out += (detailed || verb == 'q') ? arg.detailed : arg.plain;
  }
  // Unused arguments are listed in plain form, e.g. "%!(EXTRA 2 3)".
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (; next < args.size(); ++next)
      out += " " + args[next].plain;
    out += ")";
  }
  return out;
}

}  // namespace common
