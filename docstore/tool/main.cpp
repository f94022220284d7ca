// The `docstore` command-line tool (usage in commands.h).
#include <iostream>
#include <string>
#include <vector>

#include "docstore/tool/commands.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return docstore::tool::Run(args, std::cin, std::cout, std::cerr);
}
