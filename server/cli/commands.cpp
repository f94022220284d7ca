/*
 * Maps each command word to the function that carries it out, through one constant table of words
 * and function pointers that findCommand searches. Aliases such as "loadconfig" and "help" are
 * separate entries pointing at the same function, so the table holds more words than functions.
 */
#include "server/cli/commands.h"

#include "server/cli/cert_command.h"
#include "server/cli/client.h"
#include "server/cli/help_texts.h"
#include "server/cli/report.h"
#include "server/cli/start.h"

namespace quorvel {
namespace {

constexpr Command kCommands[] = {
    {"start", StartServer},
    {"stop", RequestStop},
    {"configure", RequestConfigure},
    {"loadconfig", RequestConfigure},  // same as configure
    {"reset", RequestReset},
    {"stoken", OutputSToken},
    {"log", RequestLog},
    {"createdevice", RequestCreateDevices},
    {"deletedevice", RequestDeleteDevices},
    {"dumpdevices", RequestDumpDevices},
    {"dumpprofile", RequestDumpProfile},
    {"report", RequestReport},
    {"clock", RequestClock},
    {"cert", RunCertCommand},
    {"license", OutputLicense},
    {"acknowledgments", OutputAcknowledgments},
    {"acknowledgements", OutputAcknowledgments},  // same as acknowledgments
    {"help", Documentation},
    {"documentation", Documentation},  // same as help
};

}  // namespace

// A linear scan that compares the exact bytes of each word and returns the first match. The
// pointer refers into the static table, so it stays valid for the whole run.
const Command* findCommand(std::string_view word) {
  for (const Command& command : kCommands)
    if (command.word == word) return &command;
  return nullptr;
}

}  // namespace quorvel
