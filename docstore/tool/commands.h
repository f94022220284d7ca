// The `docstore` command-line tool: a shell for inspecting and driving a
// store directory. Each run opens the directory (creating it when missing and
// taking its lock, or with -r for reading only), runs one command, closes the
// database and answers an exit status:
//   0  success (also after --help)
//   1  a store error: the store's own message on standard error
//   2  a usage error: the usage on standard error
//
// Thread safety: Run is meant for the process's main thread; it switches the
// store's verbose log on for -v.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace docstore::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitStoreError = 1;
inline constexpr int kExitUsage = 2;

// The usage text, ending in a newline.
extern const char kUsage[];

// Runs the tool on `args` (the command line without the program name),
// reading documents from `in` and writing results to `out`, messages to
// `err`. Answers the exit status.
int Run(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace docstore::tool
