#include "server/cli/commands.h"

#include "server/cli/client.h"
#include "server/cli/help_texts.h"
#include "server/cli/start.h"

namespace quorvel {
namespace {

// Commands whose functions are still nullptr end with a "not available yet"
// error until their implementation lands.
constexpr Command kCommands[] = {
    {"start", StartServer},
    {"stop", RequestStop},
    {"configure", nullptr},
    {"loadconfig", nullptr},  // same as configure
    {"reset", nullptr},
    {"stoken", nullptr},
    {"log", RequestLog},
    {"createdevice", nullptr},
    {"deletedevice", nullptr},
    {"dumpdevices", nullptr},
    {"dumpprofile", nullptr},
    {"license", OutputLicense},
    {"acknowledgments", OutputAcknowledgments},
    {"acknowledgements", OutputAcknowledgments},  // same as acknowledgments
    {"help", Documentation},
    {"documentation", Documentation},  // same as help
};

}  // namespace

const Command* findCommand(std::string_view word) {
  for (const Command& command : kCommands)
    if (command.word == word) return &command;
  return nullptr;
}

}  // namespace quorvel
