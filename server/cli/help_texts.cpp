#include "server/cli/help_texts.h"

#include <string>

#include "server/base/debug.h"

namespace quorvel {
namespace {

// Each text is printed followed by exactly one newline, whether or not the
// file it was embedded from ends with one.
void printText(std::string_view text) {
  while (text.ends_with('\n'))
    text.remove_suffix(1);
  writeStdout(std::string(text) + "\n");
}

}  // namespace

void usage() {
  printText(texts::description());
}

void Documentation(const std::vector<std::string>&) {
  usage();
  printText(texts::options());
}

void OutputLicense(const std::vector<std::string>&) {
  printText(texts::license());
}

void OutputAcknowledgments(const std::vector<std::string>&) {
  printText(texts::acknowledgments());
}

}  // namespace quorvel
