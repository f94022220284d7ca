/*
 * Loads the configuration. NewConfiguration gives the built-in defaults, NewConfigurationWithData
 * decodes and checks one JSON document, and parseConfigurationFiles reads each file in turn and
 * merges it over the result with MergeConfiguration. Later files win for each field they give.
 * Checks run on each file before its merge, so a bad file stops the load before it changes the
 * result.
 */
#include "server/config/configuration.h"

#include <mutex>

#include "common/file_io.h"
#include "server/base/debug.h"

namespace quorvel {
void Configuration::MergeConfiguration(const Configuration& other) {
  if (other.Account) {
    if (!Account) Account.emplace();
    Account->MergeAccount(*other.Account);
  }
  if (other.Server_token) Server_token = other.Server_token;
  if (other.Device_insertions) Device_insertions = other.Device_insertions;
  if (other.Device_deletions) Device_deletions = other.Device_deletions;
  for (const ResponseListKey& sequence : kResponseListKeys) {
    // Copies through member pointers, so a list present in other, even [], replaces ours. A new
    // response list is merged only once it has a row in kResponseListKeys.
    if (other.*sequence.list) this->*sequence.list = other.*sequence.list;
  }
  if (other.Latency) Latency = other.Latency;
}

Configuration NewConfiguration() {
  Configuration configuration;
  configuration.Account = NewAccount();
  configuration.Server_token = NewServerToken();
  return configuration;
}

common::Result<Configuration> NewConfigurationWithData(std::string_view bytes) {
  auto configuration = common::json::DecodeAs<Configuration>(bytes);
  if (!configuration) {
    dlog("Failed to parse JSON file");
    dpanic(configuration.error());
    return common::Fail(std::move(configuration.error()));
  }
  // Values the JSON types allow but the simulator cannot use are refused
  // here, where the operator hears of them, rather than by every request
  // that would need them.
  if (configuration->Server_token) {
    // The token is checked first, then the insertion, then the answer shapes, so a file with
    // several faults reports the first of these.
    if (auto checked = checkServerToken(*configuration->Server_token); !checked) {
      dpanic(checked.error());
      return common::Fail(std::move(checked.error()));
    }
  }
  if (configuration->Device_insertions) {
    if (auto checked = checkDeviceInsertion(*configuration->Device_insertions); !checked) {
      dpanic(checked.error());
      return common::Fail(std::move(checked.error()));
    }
  }
  // Runs on the decoded file alone, so each file's lists and latencies are checked before any
  // merge.
  if (auto checked = checkAnswerShapes(*configuration); !checked) {
    dpanic(checked.error());
    return common::Fail(std::move(checked.error()));
  }
  return configuration;
}

common::Result<Configuration> parseConfigurationFiles(const std::vector<std::string>& paths) {
  // Starts from the defaults, so with no paths the result equals NewConfiguration().
  Configuration configuration = NewConfiguration();
  for (const std::string& path : paths) {
    auto bytes = common::ReadWholeFile(path);
    if (!bytes) return common::Fail(std::move(bytes.error()));
    auto loaded = NewConfigurationWithData(*bytes);
    if (!loaded) return common::Fail(std::move(loaded.error()));
    // A later file's account replaces an earlier file's texts, and a key it leaves absent keeps
    // what came before.
    configuration.MergeConfiguration(*loaded);
  }
  return configuration;
}

}  // namespace quorvel
