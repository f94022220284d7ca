#include "server/cli/client.h"

#include "common/file_io.h"
#include "common/json/record.h"
#include "server/base/debug.h"
#include "server/cli/http_client.h"
#include "server/cli/options.h"
#include "server/store/event_log_records.h"

namespace quorvel {
namespace {

// Writes `text` exactly, with no newline added, to the -output destination:
// standard output for "" and "-", otherwise the file (created or emptied,
// mode 0666 less the creation mask).
void writeToDestination(const std::string& text) {
  if (gOutputPath.empty() || gOutputPath == "-") {
    writeStdout(text);
    return;
  }
  failIf(common::WriteWholeFile(gOutputPath, text, common::WriteMode::kReplace));
}

void printLine(const std::string& line) {
  writeStdout(line + "\n");
}

ClientResponse getOrFail(const std::string& path) {
  auto answer = HttpGet(gServerBaseURL + path);
  if (!answer) {
    printLine("Error connecting to server " + gServerBaseURL);
    failIf(answer.error());
  }
  return std::move(*answer);
}

}  // namespace

void RequestStop(const std::vector<std::string>&) {
  auto answer = HttpPost(gServerBaseURL + "/stop", "");
  if (!answer) {
    writeStdout("Error stopping the server " + gServerBaseURL +
                "\nMake sure the OSKA simulator is running.\n");
    failIf(answer.error());
  }
  printLine("Simulator stopped");
}

void RequestLog(const std::vector<std::string>&) {
  const ClientResponse answer = getOrFail("/internal/log");
  auto log = common::json::DecodeAs<ServerLog>(answer.body);
  failIf(log);
  const std::vector<LogEntry> entries = log->Entries.value_or(std::vector<LogEntry>{});
  // An empty log is written as null, like any absent list.
  auto text = log->Entries ? common::json::Encode(entries, common::json::Layout::kIndented)
                           : common::json::Encode(common::json::Value(nullptr));
  failIf(text);
  writeToDestination(*text);
}

}  // namespace quorvel
