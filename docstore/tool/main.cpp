// The `docstore` command-line tool (usage in commands.h).
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "docstore/tool/commands.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // Growing a file past the file-size limit (ulimit -f) is then an error of
  // the command that needed the room, not the end of the shell.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return docstore::tool::Run(args, std::cin, std::cout, std::cerr);
}
