// Entry point: registers the options, parses them on both sides of the
// command word and runs the command.
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.h"
#include "server/cli/commands.h"
#include "server/cli/flag_set.h"
#include "server/cli/help_texts.h"
#include "server/cli/options.h"

namespace {

// A -seed that is not an integer is an option error like any other: the
// error, the usage text that fits where it stood, status 2.
void checkSeedOption(const std::function<void()>& show_usage) {
  auto seed = quorvel::SeedOption();
  if (seed) return;
  std::cout.flush();
  std::cerr << seed.error().message << "\n";
  std::cerr.flush();
  show_usage();
  std::cout.flush();
  std::cerr.flush();
  std::exit(2);
}

// Seeds the pseudo-random source before anything draws: with -seed every
// choice and every device or profile identifier repeats in a replay;
// without it the clock seeds the choices and identifiers stay secure.
void seedRandomSource() {
  if (auto seed = quorvel::SeedOption(); seed && *seed) {
    common::random::SeedForReplay(static_cast<uint64_t>(**seed));
  } else {
    common::random::SeedFromClock();
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;

  FlagSet flags("quorvel");
  RegisterOptions(flags);

  std::vector<std::string> args(argv + 1, argv + argc);
  args = flags.Parse(args);
  checkSeedOption([&flags] { std::cerr << "Usage of quorvel:\n" << flags.Defaults(); });
  // From here on an option error shows the description text.
  flags.SetUsage(usage);
  if (args.empty()) {
    usage();
    return 0;
  }

  const std::string word = args.front();
  args = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  checkSeedOption(usage);
  seedRandomSource();
  gServerBaseURL = (gUseTls ? "https://" : "http://") + gServerHost + ":" + gServerPort;
  // The environment can carry the control token, where other users of the
  // machine cannot read it from the process list.
  if (const char* token = std::getenv("QUORVEL_CONTROL_TOKEN"); gControlToken.empty() && token)
    gControlToken = token;

  const Command* command = findCommand(word);
  if (!command) {
    usage();
    return 0;
  }
  command->run(args);
  return 0;
}
