// `quorvel report`: reads an event log (the running server's, or a saved
// one given with -input) and reports how the client under test behaved: as
// plain text on standard output, or as JSON written to -output ("-" for
// standard output). The analysis itself is report_analysis.h's.
//
// Thread safety: FormatReportText is a pure function; the command runs on
// the main thread.
#pragma once

#include <string>
#include <vector>

#include "server/cli/report_analysis.h"

namespace quorvel {

// The "report" command. Fails (status 1) when the log cannot be had or read,
// or when arguments are given.
void RequestReport(const std::vector<std::string>& args);

// The report as the plain text the command prints, ending with a newline.
std::string FormatReportText(const Report& report);

}  // namespace quorvel
