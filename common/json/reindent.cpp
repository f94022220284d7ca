#include "common/json/reindent.h"

#include <array>
#include <cstring>

namespace common::json {
namespace {

// The bytes that change the layout outside strings; every other byte is
// copied as it is, a run at a time.
enum ByteRole : unsigned char { kCopy, kQuote, kOpen, kClose, kComma, kColon };

constexpr std::array<unsigned char, 256> MakeRoles() {
  std::array<unsigned char, 256> roles{};
  roles['"'] = kQuote;
  roles['{'] = kOpen;
  roles['['] = kOpen;
  roles['}'] = kClose;
  roles[']'] = kClose;
  roles[','] = kComma;
  roles[':'] = kColon;
  return roles;
}
constexpr std::array<unsigned char, 256> kRoles = MakeRoles();

void newLine(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(2 * depth), ' ');
}

// Where the string whose opening quote is at `open` ends: the index of its
// closing quote (an escaped quote or backslash never ends it), or the end
// of the text when it is cut short.
std::size_t stringEnd(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  for (;;) {
    const void* found = std::memchr(text.data() + i, '"', text.size() - i);
    if (found == nullptr) return text.size();
    const std::size_t quote = static_cast<const char*>(found) - text.data();
    // The quote is escaped when an odd number of backslashes precede it.
    std::size_t backslashes = 0;
    while (quote - backslashes > open + 1 && text[quote - backslashes - 1] == '\\')
      ++backslashes;
    if (backslashes % 2 == 0) return quote;
    i = quote + 1;
  }
}

}  // namespace

void AppendReindented(std::string& out, std::string_view compact, int depth) {
  const std::size_t size = compact.size();
  std::size_t i = 0;
  while (i < size) {
    // The run of plain bytes (numbers, literals) up to the next structural one.
    const std::size_t run = i;
    while (i < size && kRoles[static_cast<unsigned char>(compact[i])] == kCopy)
      ++i;
    out.append(compact.data() + run, i - run);
    if (i == size) break;
    const char c = compact[i];
    switch (kRoles[static_cast<unsigned char>(c)]) {
      case kQuote: {
        const std::size_t end = stringEnd(compact, i);
        out.append(compact.substr(i, end - i + 1));
        i = end + 1;
        continue;
      }
      case kOpen:
        out.push_back(c);
        if (i + 1 < size && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);  // an empty container stays on its line
        } else {
          newLine(out, ++depth);
        }
        break;
      case kClose:
        newLine(out, --depth);
        out.push_back(c);
        break;
      case kComma:
        out.push_back(',');
        newLine(out, depth);
        break;
      case kColon:
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
    ++i;
  }
}

void AppendShifted(std::string& out, std::string_view indented, int depth) {
  if (depth <= 0) {
    out.append(indented);
    return;
  }
  const std::size_t shift = static_cast<std::size_t>(2 * depth);
  std::size_t start = 0;
  for (;;) {
    const void* found = std::memchr(indented.data() + start, '\n', indented.size() - start);
    if (found == nullptr) break;
    const std::size_t line_end = static_cast<const char*>(found) - indented.data() + 1;
    out.append(indented.data() + start, line_end - start);
    out.append(shift, ' ');
    start = line_end;
  }
  out.append(indented.data() + start, indented.size() - start);
}

std::string Reindent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  AppendReindented(out, compact, 0);
  return out;
}

}  // namespace common::json
