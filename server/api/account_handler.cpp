#include "server/api/account_handler.h"

#include "server/base/debug.h"
#include "server/core/pipeline.h"

namespace quorvel {

HandlerResult handleAccount(Server& server, Request& request) {
  const std::shared_ptr<Configuration> configuration = server.GetConfiguration();
  if (!configuration || !configuration->Account) return {};
  Account account = *configuration->Account;

  const int64_t version = getServerProtocolVersion(request);
  if (version < 0) {
    dlog("Error parsing protocol version from request headers");
    return {};
  }
  if (version < 2) account.Admin_id.clear();
  if (version < 3) {
    account.Org_type.clear();
    account.Org_version.clear();
    account.URLS.clear();
  }
  return HandlerAnswer{.body = std::move(account)};
}

}  // namespace quorvel
