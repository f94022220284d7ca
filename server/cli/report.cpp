#include "server/cli/report.h"

namespace quorvel {

void RequestReport(const std::vector<std::string>&) {}

}  // namespace quorvel
