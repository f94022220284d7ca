// Entry point: registers the options, parses them on both sides of the
// command word and runs the command.
#include <string>
#include <string_view>
#include <vector>

#include "common/random.h"
#include "server/cli/commands.h"
#include "server/cli/flag_set.h"
#include "server/cli/help_texts.h"
#include "server/cli/options.h"

int main(int argc, char** argv) {
  using namespace quorvel;

  FlagSet flags("quorvel");
  RegisterOptions(flags);
  common::random::SeedFromClock();

  std::vector<std::string> args(argv + 1, argv + argc);
  args = flags.Parse(args);
  // From here on an option error shows the description text.
  flags.SetUsage(usage);
  if (args.empty()) {
    usage();
    return 0;
  }

  const std::string word = args.front();
  args = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  gServerBaseURL = "http://" + gServerHost + ":" + gServerPort;

  const Command* command = findCommand(word);
  if (!command) {
    usage();
    return 0;
  }
  command->run(args);
  return 0;
}
