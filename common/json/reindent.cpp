#include "common/json/reindent.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/ascii.h"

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
  // A page of devices is a thousand short lines: the text is sized once and
  // copied eight bytes at a time, instead of two appends a line.
  const auto* const begin = reinterpret_cast<const unsigned char*>(indented.data());
  const auto* const end = begin + indented.size();
  std::size_t breaks = 0;
  const auto* p = begin;
  // One flag a byte: a multiply sums them (the build targets no popcount
  // instruction, and the library's popcount is a call).
  for (; end - p >= 8; p += 8)
    breaks += static_cast<std::size_t>(
        ((ExactByteFlags(LoadLittleWord(p), '\n') >> 7) * 0x0101010101010101ull) >> 56);
  for (; p < end; ++p)
    breaks += *p == '\n' ? 1 : 0;
  const std::size_t shift = static_cast<std::size_t>(2 * depth);
  const std::size_t start = out.size();
  MakeRoomAhead(out, indented.size() + breaks * shift);
  // The writes start at the old end, taken before the call (g++ 12's library
  // may hand the callback the grown capacity in place of the size asked for).
  out.resize_and_overwrite(start + indented.size() + breaks * shift, [&](char* data, std::size_t) {
    char* w = data + start;
    const auto* from = begin;
    // Each word is stored whole and then the position moves past its first
    // line break only. The store never reaches past the end: at least as
    // many bytes are still to come as the word holds.
    while (end - from >= 8) {
      std::memcpy(w, from, 8);
      const std::uint64_t flags = ExactByteFlags(LoadLittleWord(from), '\n');
      if (flags == 0) {
        from += 8;
        w += 8;
        continue;
      }
      const std::size_t through = static_cast<std::size_t>(std::countr_zero(flags)) / 8 + 1;
      from += through;
      w += through;
      std::memset(w, ' ', shift);
      w += shift;
    }
    for (; from < end; ++from) {
      *w++ = static_cast<char>(*from);
      if (*from != '\n') continue;
      std::memset(w, ' ', shift);
      w += shift;
    }
    return static_cast<std::size_t>(w - data);
  });
}

void MakeRoomAhead(std::string& out, std::size_t more) {
  const std::size_t needed = out.size() + more;
  if (needed <= out.capacity()) return;
  // The usual doubling when the text is small against what the string
  // holds, so that many appends still cost a copy each only now and then.
  constexpr std::size_t kTail = 4096;
  out.reserve(std::max(needed + needed / 16 + kTail, 2 * out.capacity()));
}

std::string Reindent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  AppendReindented(out, compact, 0);
  return out;
}

}  // namespace common::json
