#include "common/json/reindent.h"

namespace common::json {
namespace {

void newLine(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(2 * depth), ' ');
}

}  // namespace

std::string Reindent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  int depth = 0;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copies the string up to its closing quote; an escaped quote or
        // backslash never ends it.
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"')
          i += compact[i] == '\\' ? 2 : 1;
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);  // an empty container stays on its line
        } else {
          newLine(out, ++depth);
        }
        break;
      case '}':
      case ']':
        newLine(out, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newLine(out, depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace common::json
