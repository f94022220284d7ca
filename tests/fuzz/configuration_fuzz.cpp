// Fuzzes configuration decoding (NewConfigurationWithData) and the merges of
// one configuration into another (Configuration::MergeConfiguration,
// Account::MergeAccount), as the start-up files and "/configure" use them.
//
// Input: one JSON document. A document that decodes is merged into an empty
// configuration, into the built-in one and into one of examples/*.json, and
// the target checks what must hold whatever the document says:
//  - its compact JSON decodes again to a configuration with the same JSON;
//  - merged into an empty configuration it gives itself, but for the URL
//    list of its account, which a merge never takes over;
//  - merged into another, every part it gives replaces that part, every part
//    it leaves out stays, and the account keeps the receiver's URL list;
//  - merging it a second time changes nothing;
//  - the scripted sequence a route looks up is the list the configuration
//    holds, and a scheduled action's batches stay inside its device list.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "server/api/api_routes.h"
#include "server/base/debug.h"
#include "server/config/configuration.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using quorvel::Configuration;

constexpr std::size_t kMaxInput = 64 * 1024;

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
std::string json(const T& value) {
  auto text = common::json::Encode(value);
  check(text.has_value());
  return *text;
}

// Every scripted sequence with the route and method that looks it up.
struct Sequence {
  quorvel::ResponseList Configuration::*list;
  std::string_view path;
  std::string_view method;
};
constexpr std::array<Sequence, 10> kSequences = {{
    {&Configuration::Session_responses, "/session", "GET"},
    {&Configuration::Account_responses, "/account", "GET"},
    {&Configuration::Fetch_responses, "/server/devices", "POST"},
    {&Configuration::Sync_responses, "/devices/sync", "POST"},
    {&Configuration::Device_details_responses, "/devices", "POST"},
    {&Configuration::Disown_responses, "/devices/disown", "POST"},
    {&Configuration::Define_profile_responses, "/profile", "POST"},
    {&Configuration::Assign_profile_responses, "/profile/devices", "PUT"},
    {&Configuration::Fetch_profile_responses, "/profile", "GET"},
    {&Configuration::Delete_profile_responses, "/profile/devices", "DELETE"},
}};

// The configurations of examples/*.json, decoded once; the built-in one
// stands in when the directory cannot be read.
const std::vector<Configuration>& examples() {
  static const std::vector<Configuration> loaded = [] {
    std::vector<Configuration> configurations;
    const auto dir =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "examples";
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      auto decoded = quorvel::NewConfigurationWithData(bytes);
      if (decoded) configurations.push_back(std::move(*decoded));
    }
    if (configurations.empty()) configurations.push_back(quorvel::NewConfiguration());
    return configurations;
  }();
  return loaded;
}

// Merges `other` into a copy of `base` and checks the merge rules.
Configuration checkedMerge(const Configuration& base, const Configuration& other) {
  Configuration merged = base;
  merged.MergeConfiguration(other);

  if (other.Account) {
    quorvel::Account expected = *other.Account;
    expected.URLS = base.Account ? base.Account->URLS : std::vector<quorvel::URL>{};
    check(merged.Account && json(*merged.Account) == json(expected));
  } else {
    check(json(merged.Account) == json(base.Account));
  }
  auto replaced = [&](const auto& mine, const auto& given, const auto& before) {
    check(json(mine) == json(given ? given : before));
  };
  replaced(merged.Server_token, other.Server_token, base.Server_token);
  replaced(merged.Device_insertions, other.Device_insertions, base.Device_insertions);
  replaced(merged.Device_deletions, other.Device_deletions, base.Device_deletions);
  for (const Sequence& sequence : kSequences) {
    replaced(merged.*(sequence.list), other.*(sequence.list), base.*(sequence.list));
  }

  Configuration twice = merged;
  twice.MergeConfiguration(other);
  check(json(twice) == json(merged));
  return merged;
}

void checkSequences(Configuration& configuration) {
  for (const Sequence& sequence : kSequences) {
    const auto span =
        quorvel::PredefinedResponseForRequest(configuration, sequence.path, sequence.method);
    const auto& list = configuration.*(sequence.list);
    check(list ? span.data() == list->data() && span.size() == list->size() : span.empty());
  }
  check(quorvel::PredefinedResponseForRequest(configuration, "/profile", "PUT").empty());
  check(quorvel::PredefinedResponseForRequest(configuration, "/other", "GET").empty());
}

void checkAction(quorvel::ConcurrentAction action) {
  const std::size_t n = action.Device_list.size();
  if (action.ActionType() == quorvel::ActionKind::kRandom) {
    check(n == 0 && action.Devices_per_event >= 1 && !action.Device_types.empty());
    return;
  }
  check(action.Devices_per_event >= 1 && static_cast<std::size_t>(action.Devices_per_event) <= n);
  check(action.Max_event_count >= 1);
  // Every event of the run has a batch inside the list; one past the last
  // may be empty only when the limit stopped the run early.
  const int64_t events = std::min<int64_t>(action.Max_event_count, 4096);
  for (int64_t event = 0; event < events; ++event) {
    const quorvel::BatchRange range =
        quorvel::batchRange(n, action.Devices_per_event, action.Max_event_count - 1 - event);
    check(range.begin < range.end && range.end <= n);
  }
  const quorvel::BatchRange past =
      quorvel::batchRange(n, action.Devices_per_event, action.Max_event_count);
  check(past.begin <= past.end && past.end <= n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Off: a refused document is an error value here, not the end of the
  // process (dpanic outside a request).
  static const bool quiet = (quorvel::gDebug = false, true);
  (void)quiet;
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = quorvel::NewConfigurationWithData(input);
  if (!decoded) {
    check(!decoded.error().message.empty());
    return 0;
  }
  const Configuration& given = *decoded;

  // Its own JSON reads back to the same configuration.
  const std::string text = json(given);
  auto again = quorvel::NewConfigurationWithData(text);
  check(again.has_value() && json(*again) == text);

  // Into an empty configuration: itself, without account URLs.
  Configuration alone = given;
  if (alone.Account) alone.Account->URLS.clear();
  check(json(checkedMerge(Configuration{}, given)) == json(alone));

  // Into the built-in one, into an example, and as "/configure" applies it
  // (a body's account over the built-in URL list).
  Configuration merged = checkedMerge(quorvel::NewConfiguration(), given);
  checkSequences(merged);
  const auto& loaded = examples();
  Configuration over_example = checkedMerge(loaded[size % loaded.size()], given);
  checkSequences(over_example);
  Configuration body;
  if (given.Account) {
    body.Account.emplace();
    body.Account->URLS = quorvel::NewAccount().URLS;
  }
  checkedMerge(body, given);

  if (given.Device_insertions) checkAction(*given.Device_insertions);
  if (given.Device_deletions) checkAction(*given.Device_deletions);
  return 0;
}
