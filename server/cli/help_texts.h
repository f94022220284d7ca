// The fixed texts and the commands that print them. Every text is written to
// standard output followed by one newline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

namespace texts {
// Embedded at build time from server/cli/texts/ and the project's LICENSE.
std::string_view description();
std::string_view options();
std::string_view license();
std::string_view acknowledgments();
}  // namespace texts

// The description text: what the program does, its synopsis and commands.
void usage();
// The description text followed by the options text (commands "help" and
// "documentation").
void Documentation(const std::vector<std::string>& args);
void OutputLicense(const std::vector<std::string>& args);
void OutputAcknowledgments(const std::vector<std::string>& args);

}  // namespace quorvel
