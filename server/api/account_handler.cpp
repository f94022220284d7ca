#include "server/api/account_handler.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "common/json/raw_json.h"
#include "common/json/record.h"
#include "server/base/debug.h"
#include "server/core/pipeline.h"

namespace quorvel {
namespace {

// The protocol versions that see different accounts.
enum AccountVersion { kBeforeVersion2, kVersion2, kFromVersion3, kAccountVersions };

AccountVersion accountVersionOf(int64_t version) {
  if (version < 2) return kBeforeVersion2;
  if (version < 3) return kVersion2;
  return kFromVersion3;
}

Account accountFor(Account account, AccountVersion version) {
  if (version < kVersion2) account.Admin_id.clear();
  if (version < kFromVersion3) {
    account.Org_type.clear();
    account.Org_version.clear();
    account.URLS.clear();
  }
  return account;
}

// The account's answer text in both layouts, as the writer would put it
// there; nothing when it cannot be encoded (the pipeline then reports it).
std::optional<common::json::RawJson> accountText(const Account& account) {
  auto compact = common::json::Encode(account);
  auto indented = common::json::Encode(account, common::json::Layout::kIndented);
  if (!compact || !indented) return std::nullopt;
  return common::json::RawJson{.text = std::move(*compact), .indented = std::move(*indented)};
}

// Each I/O thread encodes the account once for each configuration and
// version instead of once for every request: a running configuration's
// account never changes (a new account comes in a new configuration). The
// configuration is held, so that its address stands for it alone.
struct AccountTexts {
  std::shared_ptr<Configuration> configuration;
  std::array<std::optional<common::json::RawJson>, kAccountVersions> texts;
};

}  // namespace

HandlerResult handleAccount(Server& server, Request& request) {
  std::shared_ptr<Configuration> configuration = server.GetConfiguration();
  if (!configuration || !configuration->Account) return {};

  const int64_t version = getServerProtocolVersion(request);
  if (version < 0) {
    dlog("Error parsing protocol version from request headers");
    return {};
  }
  const AccountVersion shown = accountVersionOf(version);
  thread_local AccountTexts cache;
  if (cache.configuration != configuration) {
    cache = AccountTexts{.configuration = std::move(configuration), .texts = {}};
  }
  std::optional<common::json::RawJson>& text = cache.texts[shown];
  if (!text) {
    Account account = accountFor(*cache.configuration->Account, shown);
    text = accountText(account);
    if (!text) return HandlerAnswer{.body = std::move(account)};
  }
  return HandlerAnswer{.body = *text};
}

}  // namespace quorvel
