// Fuzzes the docstore shell's argument handling (docstore/tool/commands.h):
// docstore::tool::Run on command lines taken from the input, against a store
// directory of this process's own under /dev/shm that starts empty for every
// input.
//
// Input: up to kMaxRuns command lines separated by three NUL bytes in a row,
// so that one input can create a collection, index it, insert and then read
// or query. In each, the arguments are separated by one NUL byte; two NUL
// bytes in a row end them, and what follows is the run's standard input
// (none: empty). Leading arguments that begin with "-" are the options; the
// store directory is put after them, so the next argument is the command.
//
// Every path the tool opens stays inside the work directory: an argument
// holding "/" or ".." ends the input, the store directory is fixed, and
// dump's destination is made a name inside the work directory (its copies
// are removed after each run).
//
// Checks: the exit status is 0, 1 or 2; a usage error (2) prints the usage
// and nothing else; a store error (1) prints one message; success prints no
// message, and its listings come sorted (query: IDs in ascending numeric
// order; cols and indexes: names in ascending order).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.h"
#include "docstore/log/log.h"
#include "docstore/tool/commands.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/work_dir.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::size_t kMaxRuns = 4;
constexpr std::size_t kMaxArgs = 8;
constexpr std::size_t kMaxArgLength = 256;
constexpr char kDirPrefix[] = "quorvel-shell-fuzz-";

[[noreturn]] void Fail(const std::string& what, const std::vector<std::string>& args) {
  std::string shown;
  for (const std::string& arg : args)
    shown += " [" + arg + "]";
  std::fprintf(stderr, "docstore shell fuzz: %s\nargs:%s\n", what.c_str(), shown.c_str());
  std::abort();
}

// The process's work directory: the store and dump's destinations.
struct WorkDir {
  std::string root;
  std::string store;
  std::string dumps;

  WorkDir() {
    root = fuzz::NewWorkDir(kDirPrefix);
    store = root + "/store";
    dumps = root + "/dumps";
    std::error_code error;
    std::filesystem::create_directories(root);
  }
  ~WorkDir() {
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }

  // An empty store of one partition (one table per index to fill and open
  // keeps each run cheap, and the count does not depend on the machine).
  void Reset() const {
    std::error_code error;
    std::filesystem::remove_all(store, error);
    std::filesystem::remove_all(dumps, error);
    std::filesystem::create_directories(store);
    std::filesystem::create_directories(dumps);
    std::ofstream(store + "/number_of_partitions") << "1\n";
  }
};

const WorkDir& Work() {
  static WorkDir work;
  return work;
}

// One command line of the input.
struct Invocation {
  std::vector<std::string> args;  // as given, without the store directory
  std::string in;
};

// Splits `text` at every `separator`.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// The input's command lines, or nothing when the input is refused (too
// many, too long, or an argument that could name a path outside the work
// directory).
std::optional<std::vector<Invocation>> Parse(std::string_view input) {
  const std::vector<std::string_view> runs = Split(input, std::string_view("\0\0\0", 3));
  if (runs.size() > kMaxRuns) return std::nullopt;
  std::vector<Invocation> invocations;
  for (const std::string_view run : runs) {
    Invocation invocation;
    const std::size_t end = run.find(std::string_view("\0\0", 2));
    const std::string_view argText = run.substr(0, end);
    if (end != std::string_view::npos) invocation.in = std::string(run.substr(end + 2));
    if (!argText.empty()) {
      for (const std::string_view arg : Split(argText, std::string_view("\0", 1))) {
        if (arg.size() > kMaxArgLength) return std::nullopt;
        if (arg.find('/') != std::string_view::npos || arg.find("..") != std::string_view::npos)
          return std::nullopt;
        invocation.args.emplace_back(arg);
      }
    }
    if (invocation.args.size() > kMaxArgs) return std::nullopt;
    invocations.push_back(std::move(invocation));
  }
  return invocations;
}

// The command line Run gets: the options, the store directory, the command
// and its arguments (dump's destination made a name in the work directory).
std::vector<std::string> CommandLine(const std::vector<std::string>& given, const WorkDir& work) {
  std::vector<std::string> args;
  std::size_t next = 0;
  for (; next < given.size() && given[next].starts_with("-"); ++next)
    args.push_back(given[next]);
  args.push_back(work.store);
  if (next < given.size() && given[next] == "dump") {
    args.push_back(given[next++]);
    for (; next < given.size(); ++next)
      args.push_back(work.dumps + "/" + given[next]);
  }
  for (; next < given.size(); ++next)
    args.push_back(given[next]);
  return args;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

// The command word of a command line Run got, or "" when there is none.
std::string CommandOf(const std::vector<std::string>& args, const WorkDir& work) {
  const auto dir = std::find(args.begin(), args.end(), work.store);
  return dir != args.end() && dir + 1 != args.end() ? *(dir + 1) : std::string();
}

void CheckOutcome(int status, const std::vector<std::string>& args, const std::string& out,
                  const std::string& err, const WorkDir& work) {
  switch (status) {
    case docstore::tool::kExitOk:
      if (!err.empty()) Fail("success with a message: " + err, args);
      break;
    case docstore::tool::kExitStoreError:
      if (err.empty() || err.back() != '\n') Fail("a store error without its message", args);
      if (err.find(docstore::tool::kUsage) != std::string::npos)
        Fail("a store error printing the usage", args);
      return;
    case docstore::tool::kExitUsage:
      if (err.find(docstore::tool::kUsage) == std::string::npos)
        Fail("a usage error without the usage", args);
      if (!out.empty()) Fail("a usage error with output", args);
      return;
    default:
      Fail("exit status " + std::to_string(status), args);
  }
  if (args.front() == "--help") {
    if (out != docstore::tool::kUsage) Fail("--help does not print the usage", args);
    return;
  }
  const std::string command = CommandOf(args, work);
  const std::vector<std::string> lines = Lines(out);
  if (command == "query") {
    std::optional<std::int64_t> previous;
    for (const std::string& line : lines) {
      const auto id = common::ParseDecimal(line);
      if (!id) Fail("query prints a line that is no ID: " + line, args);
      if (previous && *previous >= *id) Fail("query prints IDs out of order", args);
      previous = id;
    }
  } else if (command == "cols" || command == "indexes") {
    if (!std::is_sorted(lines.begin(), lines.end())) Fail(command + " prints names unsorted", args);
  } else if (command == "insert") {
    for (const std::string& line : lines) {
      if (!common::ParseDecimal(line)) Fail("insert prints a line that is no ID: " + line, args);
    }
  }
}

}  // namespace

// AFL++'s driver calls this once before the first input; the replay runner
// makes the work directory at its first input instead.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Work();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const auto invocations = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!invocations) return 0;
  const WorkDir& work = Work();
  work.Reset();
  for (const Invocation& invocation : *invocations) {
    const std::vector<std::string> args = CommandLine(invocation.args, work);
    std::istringstream in(invocation.in);
    std::ostringstream out;
    std::ostringstream err;
    const int status = docstore::tool::Run(args, in, out, err);
    // -v switches the store's log on for the process; the next run starts
    // quiet again.
    docstore::log::VerboseLog = false;
    CheckOutcome(status, args, out.str(), err.str(), work);
    std::error_code error;
    std::filesystem::remove_all(work.dumps, error);
    std::filesystem::create_directories(work.dumps, error);
  }
  return 0;
}
