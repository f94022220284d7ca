// The table of command words and the functions that carry them out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

using CommandFunc = void (*)(const std::vector<std::string>& args);

struct Command {
  std::string_view word;  // compared exactly, case-sensitive
  CommandFunc run;
};

// The entry for `word`, or nullptr when it is no command word.
const Command* findCommand(std::string_view word);

}  // namespace quorvel
